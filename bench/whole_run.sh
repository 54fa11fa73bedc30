#!/usr/bin/env bash
# Whole-run comparison on 300-frame 320 x 240 24-bit series made by the
# project's sample generator, one kind of content after another:
#   bmp2qmx          the conversion of the numbered files
#   floor            reading the same files and nothing else (cat > /dev/null)
#   --stdin BMP      the same files piped in back to back (cat | bmp2qmx --stdin)
#   --stdin Y4M      the series as 4:2:0 Y4M piped in, against cat of that Y4M
#   ffmpeg           converting the series to raw RGB565, where ffmpeg is installed
# Prints the median of several runs of each, the ratios, and bmp2qmx's peak
# resident memory.
#   bench/whole_run.sh [build dir, default build] [runs, default 7] [kinds, default "flat fractal noise photo"]
# "mandelbrot" as a kind is ffmpeg's fractal zoom source, written as BMP
# files by ffmpeg. TOLERANCES="0 1" times the conversion at each tolerance
# (default: 1); BASELINE=path/to/another/bmp2qmx times that binary beside
# this one on the same files and prints the speed-up.
# HOUR=1 also pipes one hour of 15 frames/s video (54000 frames) from ffmpeg
# into bmp2qmx --stdin and prints its peak resident memory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-7}
kinds=${3:-flat fractal noise photo}
frames=300

cmake --build "$build" --target bmp2qmx make_samples >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source bench/timing.sh
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
peak_kib() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }
have_ffmpeg=$(command -v ffmpeg >/dev/null && echo yes || echo no)

for kind in $kinds; do
  rm -f "$work"/*
  if [ "$kind" = mandelbrot ]; then
    [ "$have_ffmpeg" = yes ] || { echo "== mandelbrot: needs ffmpeg"; continue; }
    ffmpeg -v error -f lavfi -i mandelbrot=size=320x240:rate=15 -frames:v "$frames" -start_number 0 \
      -pix_fmt bgr24 "$work/rgb_%d.BMP"
  else
    "$build/make_samples" "$work" --frames "$frames" --kind "$kind"
    rm -f "$work"/pal_*.BMP
  fi
  files=("$work"/rgb_*.BMP)
  # In numeric order for the pipe, as the converter reads them.
  ordered=()
  for ((i = 0; i < frames; i++)); do ordered+=("$work/rgb_$i.BMP"); done
  cat "${files[@]}" > /dev/null  # into the page cache

  converter=$(median_ms "$build/bmp2qmx" "$work/rgb_" "$work/out.qmx" 0 $((frames - 1)))
  floor=$(median_ms cat "${files[@]}")
  piped=$(median_ms sh -c 'cat "$@" | "$0" --stdin "$1.qmx"' "$build/bmp2qmx" "${ordered[@]}")
  peak=$(peak_kib "$build/bmp2qmx" "$work/rgb_" "$work/out.qmx" 0 $((frames - 1)))

  echo "== $kind: $frames frames of 320 x 240, 24-bit ($(du -sm "$work" | cut -f1) MB)"
  echo "bmp2qmx:          $converter ms  (stream $(stat -c %s "$work/out.qmx") bytes)"
  echo "read-only floor:  $floor ms"
  echo "bmp2qmx / floor:  $(ratio "$converter" "$floor")"
  echo "--stdin BMP pipe: $piped ms  (/ files $(ratio "$piped" "$converter"))"
  if [ "$have_ffmpeg" = yes ]; then
    ffmpeg -v error -y -framerate 15 -start_number 0 -i "$work/rgb_%d.BMP" -pix_fmt yuv420p \
      -f yuv4mpegpipe "$work/in.y4m"
    y4m=$(median_ms sh -c '"$0" --stdin "$1" < "$2"' "$build/bmp2qmx" "$work/y4m.qmx" "$work/in.y4m")
    y4m_floor=$(median_ms cat "$work/in.y4m")
    echo "--stdin Y4M pipe: $y4m ms  (cat of the Y4M $y4m_floor ms; / files $(ratio "$y4m" "$converter"))"
    ffmpeg_ms=$(median_ms ffmpeg -v error -y -framerate 4 -start_number 0 -i "$work/rgb_%d.BMP" \
      -f rawvideo -pix_fmt rgb565le "$work/out.raw")
    echo "ffmpeg raw RGB565: $ffmpeg_ms ms  (ffmpeg / bmp2qmx $(ratio "$ffmpeg_ms" "$converter"))"
    rm -f "$work/in.y4m" "$work/out.raw"
  else
    echo "ffmpeg: not installed, no Y4M pipe and no comparison"
  fi
  echo "bmp2qmx peak resident memory: $peak KiB ($(awk -v k="$peak" 'BEGIN {printf "%.2f", k / 1024}') MiB)"
  for t in ${TOLERANCES:-1}; do
    ours=$(median_ms "$build/bmp2qmx" -t"$t" "$work/rgb_" "$work/t.qmx" 0 $((frames - 1)))
    line="-t$t: bmp2qmx $ours ms (/ floor $(ratio "$ours" "$floor"))"
    if [ -n "${BASELINE:-}" ]; then
      theirs=$(median_ms "$BASELINE" -t"$t" "$work/rgb_" "$work/b.qmx" 0 $((frames - 1)))
      same=$(cmp -s "$work/t.qmx" "$work/b.qmx" && echo "same stream" || echo "STREAMS DIFFER")
      line="$line, baseline $theirs ms: $(ratio "$theirs" "$ours")x faster, $same"
    fi
    echo "$line"
  done
done

if [ "${HOUR:-0}" = 1 ] && [ "$have_ffmpeg" = yes ]; then
  start=$EPOCHREALTIME
  peak=$(ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=15 -t 3600 -pix_fmt yuv420p -f yuv4mpegpipe - |
    /usr/bin/time -v "$build/bmp2qmx" --stdin "$work/hour.qmx" 2>&1 >/dev/null |
    awk -F': ' '/Maximum resident set size/ {print $2}')
  echo "== one hour of video (54000 frames) through --stdin: peak resident memory $peak KiB," \
    "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}') s," \
    "stream $(stat -c %s "$work/hour.qmx") bytes"
fi
