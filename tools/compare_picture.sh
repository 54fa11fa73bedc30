#!/usr/bin/env bash
# Makes the README's comparison picture from the sample generator's
# photograph-like pan: one frame as the source has it | as a -t stream shows
# it | as a --size stream of that -t stream's bytes shows it, side by side,
# each enlarged twice with point scaling so that single pixels stay sharp.
#   tools/compare_picture.sh [build dir, default build] [output PNG, default <build dir>/compare.png]
# T (default 3) is the tolerance of the -t stream, FRAME (default 30) the
# frame shown, FRAMES (default 60) the length of the pan. It prints the
# bytes and the PSNR against the source of both streams. It needs ffmpeg and
# a bmp2qmx that lists --size in its --help; without them it stops with a
# line saying so.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
output=${2:-$build/compare.png}
tolerance=${T:-3}
frame=${FRAME:-30}
frames=${FRAMES:-60}
[ "$frame" -lt "$frames" ] || { echo "FRAME $frame is not within the $frames frames" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "compare_picture.sh needs ffmpeg (Debian: ffmpeg)" >&2; exit 1; }
cmake --build "$build" --target bmp2qmx qmx2bmp make_samples >/dev/null
if ! "$build/bmp2qmx" --help 2>&1 | grep -q -- '--size'; then
  echo "compare_picture.sh: $build/bmp2qmx has no --size option yet (not in its --help): build one that has it" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source bench/psnr.sh

"$build/make_samples" "$work" --frames "$frames" --kind photo
"$build/bmp2qmx" "-t$tolerance" -r15 "$work/rgb_" "$work/tolerance.qmx" 0 $((frames - 1)) > /dev/null
bytes=$(stat -c %s "$work/tolerance.qmx")
"$build/bmp2qmx" "--size=$bytes" -r15 "$work/rgb_" "$work/size.qmx" 0 $((frames - 1)) > /dev/null
for stream in tolerance size; do
  mkdir "$work/$stream"
  "$build/qmx2bmp" "$work/$stream.qmx" "$work/$stream/frame_" > /dev/null
done

ffmpeg -v error -y -i "$work/rgb_$frame.BMP" -i "$work/tolerance/frame_$frame.BMP" -i "$work/size/frame_$frame.BMP" \
  -filter_complex "[0:v]scale=iw*2:ih*2:flags=neighbor[a];[1:v]scale=iw*2:ih*2:flags=neighbor[b];[2:v]scale=iw*2:ih*2:flags=neighbor[c];[a][b][c]hstack=3,format=rgb24" \
  -frames:v 1 "$output"

describe() {
  local psnr worst
  read -r psnr worst _ < <(stream_psnr "$build/qmx2bmp" "$work/$1.qmx" "$work/rgb_")
  printf '%s bytes, PSNR %.2f dB (worst frame %.2f dB)' "$(stat -c %s "$work/$1.qmx")" "$psnr" "$worst"
}
echo "wrote $output: frame $frame of the sample photograph pan ($frames frames)"
echo "  source | -t$tolerance: $(describe tolerance) | --size=$bytes: $(describe size)"
