#!/usr/bin/env bash
# Whole-run comparison on a 300-frame 320 x 240 24-bit series made by the
# project's sample generator:
#   bmp2qmx   the conversion itself
#   floor     reading the same files and nothing else (cat > /dev/null)
#   ffmpeg    converting the series to raw RGB565, where ffmpeg is installed
# Prints the median of several runs of each, the ratios, and bmp2qmx's peak
# resident memory.
#   bench/whole_run.sh [build dir, default build] [runs, default 7] [kind, default flat]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-7}
kind=${3:-flat}
frames=300

cmake --build "$build" --target bmp2qmx make_samples >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/make_samples" "$work" --frames "$frames" --kind "$kind"
rm -f "$work"/pal_*.BMP
files=("$work"/rgb_*.BMP)
cat "${files[@]}" > /dev/null  # into the page cache

source bench/timing.sh

converter=$(median_ms "$build/bmp2qmx" "$work/rgb_" "$work/out.qmx" 0 $((frames - 1)))
floor=$(median_ms cat "${files[@]}")
peak_kib=$(/usr/bin/time -v "$build/bmp2qmx" "$work/rgb_" "$work/out.qmx" 0 $((frames - 1)) 2>&1 >/dev/null |
  awk -F': ' '/Maximum resident set size/ {print $2}')

echo "series: $frames frames of 320 x 240, 24-bit, kind $kind ($(du -sm "$work" | cut -f1) MB)"
echo "bmp2qmx:        $converter ms  (stream $(stat -c %s "$work/out.qmx") bytes)"
echo "read-only floor: $floor ms"
echo "bmp2qmx / floor: $(awk -v a="$converter" -v b="$floor" 'BEGIN {printf "%.2f", a / b}')"
if command -v ffmpeg >/dev/null; then
  ffmpeg_ms=$(median_ms ffmpeg -v error -y -framerate 4 -start_number 0 -i "$work/rgb_%d.BMP" \
    -f rawvideo -pix_fmt rgb565le "$work/out.raw")
  echo "ffmpeg raw RGB565: $ffmpeg_ms ms"
  echo "ffmpeg / bmp2qmx: $(awk -v a="$ffmpeg_ms" -v b="$converter" 'BEGIN {printf "%.2f", a / b}')"
else
  echo "ffmpeg: not installed, no comparison"
fi
echo "bmp2qmx peak resident memory: $peak_kib KiB ($(awk -v k="$peak_kib" 'BEGIN {printf "%.2f", k / 1024}') MiB)"
