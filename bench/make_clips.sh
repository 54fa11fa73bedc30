#!/usr/bin/env bash
# Makes the clips that the quality benchmarks measure: 320 x 240 24-bit BMP
# series, one folder per clip, DIR/<clip>/<clip>_0.BMP ... (the names
# bmp2qmx reads: prefix DIR/<clip>/<clip>_), FRAMES frames at 15 frames/s.
#   bench/make_clips.sh DIR [FRAMES, default 60]
# Footage that no one on the project made, from the real photographs that
# Debian's python3-skimage ships in its data folder, moved by ffmpeg:
#   coffee_pan        a slow horizontal pan over a still life
#   rocket_pan        a diagonal pan over a launch pad
#   astronaut_zoom    a slow zoom into a face
#   motorcycle_grain  a pan with sensor grain (noise changing every frame)
#   slideshow         three photographs with cross-fades between them
#   chelsea_dark      a pan over a photograph darkened to a dim scene
#   cartoon_pan       a pan over a flat, few-colour (posterized) picture
#   mandelbrot        ffmpeg's fractal zoom source
# and the project's sample generator (make_samples from BUILD, default
# build): sample_photo, sample_fractal, sample_smooth, sample_flat.
# A clip whose folder exists with all its frames is not made again; a clip
# that cannot be made here (no ffmpeg, no photograph) is skipped with one
# line saying so. Each clip is made in a scratch folder and moved into
# place whole, so a stopped run leaves no half clip behind.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: bench/make_clips.sh DIR [FRAMES]" >&2; exit 2; }
mkdir -p "$1"
dir=$(realpath "$1")
frames=${2:-60}
[[ "$frames" =~ ^[1-9][0-9]*$ ]] || { echo "FRAMES must be a whole number above 0, not '$frames'" >&2; exit 2; }
cd "$(dirname "$0")/.."
build=${BUILD:-build}
have_ffmpeg=$(command -v ffmpeg >/dev/null && echo yes || echo no)
photos=$(dpkg -L python3-skimage 2>/dev/null | grep -E '/data/astronaut\.png$' | xargs -r dirname || true)

# ffmpeg's crop and zoompan see the clip length as F.
F=$frames

failed=0
# make_clip CLIP COMMAND...: runs COMMAND with $out set to the scratch
# folder unless the clip is already there.
make_clip() {
  local clip=$1
  shift
  if [ -f "$dir/$clip/${clip}_$((frames - 1)).BMP" ]; then return; fi
  out=$(mktemp -d "$dir/.making-$clip.XXXXXX")
  if "$@"; then
    rm -rf "${dir:?}/$clip"
    mv "$out" "$dir/$clip"
    echo "made $clip"
  else
    rm -rf "$out"
    echo "could not make $clip" >&2
    failed=1
  fi
}

# photo NAME: the path of a photograph of the skimage data folder, or
# nothing with a line saying that it is missing.
photo() {
  if [ "$have_ffmpeg" != yes ]; then
    echo "skipping a clip of $1: ffmpeg is not installed (Debian: ffmpeg)" >&2
    return 1
  fi
  if [ -z "$photos" ] || [ ! -f "$photos/$1" ]; then
    echo "skipping a clip of $1: no such photograph (Debian: python3-skimage)" >&2
    return 1
  fi
  echo "$photos/$1"
}

# still CLIP PICTURE FILTERS: FRAMES frames of one picture moved by a filter chain.
still() {
  ffmpeg -v error -loop 1 -framerate 15 -i "$2" -vf "$3" -frames:v "$frames" \
    -start_number 0 -pix_fmt bgr24 "$out/${1}_%d.BMP"
}

# The pan goes once across the free width, easing in and out as a camera does.
ease_x="(iw-ow)/2*(1-cos(PI*n/$F))"

if p=$(photo coffee.png); then
  make_clip coffee_pan still coffee_pan "$p" "scale=-2:300,crop=320:240:$ease_x:(ih-oh)/2"
fi
if p=$(photo rocket.jpg); then
  make_clip rocket_pan still rocket_pan "$p" "scale=-2:320,crop=320:240:(iw-ow)*n/$F:(ih-oh)*n/$F"
fi
if p=$(photo astronaut.png); then
  # The face is near (225, 110) of the 512 x 512 photograph; zoompan works
  # in whole pixels, so it zooms in a four-times enlargement to move smoothly.
  make_clip astronaut_zoom still astronaut_zoom "$p" \
    "crop=512:384:0:0,scale=2048:1536,zoompan=z='1+0.8*on/$F':d=1:s=320x240:fps=15:x='max(0,min(iw-iw/zoom,900-iw/zoom/2))':y='max(0,min(ih-ih/zoom,440-ih/zoom/2))'"
fi
if p=$(photo motorcycle_left.png); then
  make_clip motorcycle_grain still motorcycle_grain "$p" \
    "scale=-2:300,crop=320:240:$ease_x:(ih-oh)/2,noise=alls=6:allf=t"
fi
if a=$(photo chelsea.png) && b=$(photo coffee.png) && c=$(photo astronaut.png); then
  fit="scale=320:240:force_original_aspect_ratio=increase,crop=320:240,setsar=1,format=rgb24"
  slideshow() {
    ffmpeg -v error -loop 1 -framerate 15 -i "$a" -loop 1 -framerate 15 -i "$b" -loop 1 -framerate 15 -i "$c" \
      -filter_complex "[0:v]${fit}[a];[1:v]${fit}[b];[2:v]${fit}[c];[a][b]xfade=duration=0.5:offset=1[ab];[ab][c]xfade=duration=0.5:offset=2.5" \
      -frames:v "$frames" -start_number 0 -pix_fmt bgr24 "$out/slideshow_%d.BMP"
  }
  make_clip slideshow slideshow
fi
if p=$(photo chelsea.png); then
  make_clip chelsea_dark still chelsea_dark "$p" \
    "crop=320:240:$ease_x:(ih-oh)/2,lutrgb=r='val*0.25':g='val*0.25':b='val*0.25'"
fi
if p=$(photo coffee.png); then
  # Posterized once (smoothed, then eight colours without dithering) and
  # then panned, so that the flat areas move unchanged from frame to frame.
  cartoon() {
    ffmpeg -v error -i "$p" -filter_complex \
      "scale=-2:300,median=radius=3,split[a][b];[a]palettegen=max_colors=8:reserve_transparent=0[pal];[b][pal]paletteuse=dither=none" \
      -pix_fmt rgb24 "$out/poster.png"
    still cartoon_pan "$out/poster.png" "crop=320:240:$ease_x:(ih-oh)/2" && rm "$out/poster.png"
  }
  make_clip cartoon_pan cartoon
fi
if [ "$have_ffmpeg" = yes ]; then
  mandelbrot() {
    ffmpeg -v error -f lavfi -i mandelbrot=size=320x240:rate=15 -frames:v "$frames" -start_number 0 \
      -pix_fmt bgr24 "$out/mandelbrot_%d.BMP"
  }
  make_clip mandelbrot mandelbrot
else
  echo "skipping mandelbrot: ffmpeg is not installed (Debian: ffmpeg)" >&2
fi

samples() {
  local kind=$1
  "$build/make_samples" "$out" --frames "$frames" --kind "$kind"
  rm -f "$out"/pal_*.BMP
  for ((i = 0; i < frames; i++)); do mv "$out/rgb_$i.BMP" "$out/sample_${kind}_$i.BMP"; done
}
cmake --build "$build" --target make_samples >/dev/null
for kind in photo fractal smooth flat; do
  make_clip "sample_$kind" samples "$kind"
done
exit "$failed"
