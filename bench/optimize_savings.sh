#!/usr/bin/env bash
# What -O saves: the same series converted with and without it, for each
# kind of content, at each tolerance. Prints the total stream bytes, the
# saving, the PSNR of the unpacked frames against the source frames (with
# ffmpeg's psnr filter, where ffmpeg is installed) and the run-time ratio
# (medians of several runs).
#   bench/optimize_savings.sh [build dir, default build] [frames, default 60] [runs, default 3]
# KINDS and TOLERANCES change what is measured ("mandelbrot" is ffmpeg's
# fractal zoom source).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
frames=${2:-60}
runs=${3:-3}
kinds=${KINDS:-flat smooth noise fractal photo mandelbrot}
tolerances=${TOLERANCES:-0 1 2}
cmake --build "$build" --target bmp2qmx qmx2bmp make_samples >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
have_ffmpeg=$(command -v ffmpeg >/dev/null && echo yes || echo no)

source bench/timing.sh

# PSNR of a stream's frames against the series it was made from.
psnr() {
  [ "$have_ffmpeg" = yes ] || { echo "-"; return; }
  "$build/qmx2bmp" "$1" - | ffmpeg -nostats -f image2pipe -c:v bmp -i - -start_number 0 -i "$2/rgb_%d.BMP" \
    -lavfi "[0:v][1:v]psnr" -f null - 2>&1 | grep -o 'average:[0-9.inf]*' | cut -d: -f2
}

printf '%-10s %3s %11s %11s %7s %8s %8s %9s %9s %6s\n' kind t default -O saving "PSNR" "PSNR -O" "ms" "ms -O" ratio
for kind in $kinds; do
  mkdir -p "$work/$kind"
  if [ "$kind" = mandelbrot ]; then
    [ "$have_ffmpeg" = yes ] || continue
    ffmpeg -v error -f lavfi -i mandelbrot=size=320x240:rate=15 -frames:v "$frames" -start_number 0 \
      -pix_fmt bgr24 "$work/$kind/rgb_%d.BMP"
  else
    "$build/make_samples" "$work/$kind" --frames "$frames" --kind "$kind"
  fi
  for t in $tolerances; do
    plain_ms=$(median_ms "$build/bmp2qmx" "-t$t" "$work/$kind/rgb_" "$work/plain.qmx" 0 $((frames - 1)))
    opt_ms=$(median_ms "$build/bmp2qmx" -O "-t$t" "$work/$kind/rgb_" "$work/opt.qmx" 0 $((frames - 1)))
    plain=$(stat -c %s "$work/plain.qmx")
    opt=$(stat -c %s "$work/opt.qmx")
    printf '%-10s %3s %11s %11s %6.1f%% %8s %8s %9s %9s %6.2f\n' "$kind" "$t" "$plain" "$opt" \
      "$(awk -v a="$plain" -v b="$opt" 'BEGIN {print 100 * (a - b) / a}')" \
      "$(psnr "$work/plain.qmx" "$work/$kind")" "$(psnr "$work/opt.qmx" "$work/$kind")" "$plain_ms" "$opt_ms" \
      "$(awk -v a="$plain_ms" -v b="$opt_ms" 'BEGIN {print b / a}')"
  done
done
