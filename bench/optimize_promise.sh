#!/usr/bin/env bash
# Whether -O keeps its promise frame by frame: every clip of
# bench/make_clips.sh converted with and without -O at each tolerance, and
# each -O frame compared with the same frame of the default run: its record
# bytes (from qmx2bmp --info) and its PSNR against the 24-bit source (in RGB,
# as bench/psnr.sh measures it). Prints per clip and tolerance the two
# totals, how many frames of -O are larger than the default run's, how many
# are more than 0.3 dB below it, the largest excess in bytes and the largest
# shortfall in dB. ffmpeg prints each frame's error to two decimals, which
# moves a PSNR by up to a few thousandths of a dB: a frame counts as more
# than 0.3 dB below beyond 0.305.
#   bench/optimize_promise.sh [build dir, default build] [clips dir, default <build dir>/clips]
# CLIPS="slideshow rocket_pan" measures only those, TS changes the
# tolerances (default 1 2 3 6); the clips are made (cached) by
# bench/make_clips.sh with FRAMES frames (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
clips=${2:-$build/clips}
tolerances=${TS:-1 2 3 6}
command -v ffmpeg >/dev/null || { echo "optimize_promise.sh needs ffmpeg (Debian: ffmpeg)" >&2; exit 1; }
cmake --build "$build" --target bmp2qmx qmx2bmp make_samples >/dev/null
bench/make_clips.sh "$clips" "${FRAMES:-60}" >&2 || true
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# frame_figures STREAM PREFIX: one line per frame, "bytes mse" (the mean
# squared error over the three components, in RGB).
frame_figures() {
  "$build/qmx2bmp" "$1" - |
    ffmpeg -nostats -v error -f image2pipe -c:v bmp -i - -start_number 0 -i "${2}%d.BMP" \
      -lavfi "[0:v]format=gbrp[coded];[1:v]format=gbrp[source];[coded][source]psnr=stats_file=$work/stats" \
      -f null -
  paste -d' ' <("$build/qmx2bmp" --info "$1" | awk '$1 ~ /^[0-9]+$/ && NF == 5 {print $3}') \
    <(grep -o 'mse_avg:[^ ]*' "$work/stats" | cut -d: -f2)
}

printf '%-17s %2s %10s %10s %7s %7s %8s %7s %8s\n' clip t default -O saving larger "bytes+" "-0.3dB" "worst dB"
for folder in "$clips"/*/; do
  name=$(basename "$folder")
  prefix=$folder${name}_
  [ -f "${prefix}0.BMP" ] || continue
  if [ -n "${CLIPS:-}" ] && ! [[ " $CLIPS " == *" $name "* ]]; then continue; fi
  frames=0
  while [ -f "$prefix$frames.BMP" ]; do frames=$((frames + 1)); done
  for t in $tolerances; do
    "$build/bmp2qmx" "-t$t" "$prefix" "$work/plain.qmx" 0 $((frames - 1)) > /dev/null
    "$build/bmp2qmx" -O "-t$t" "$prefix" "$work/opt.qmx" 0 $((frames - 1)) > /dev/null
    frame_figures "$work/plain.qmx" "$prefix" > "$work/plain.txt"
    frame_figures "$work/opt.qmx" "$prefix" > "$work/opt.txt"
    paste -d' ' "$work/plain.txt" "$work/opt.txt" |
      awk -v name="$name" -v t="$t" -v a="$(stat -c %s "$work/plain.qmx")" -v b="$(stat -c %s "$work/opt.qmx")" '
        function db(mse) { return mse == 0 ? 99 : 10 * log(255 * 255 / mse) / log(10) }
        { if ($3 > $1) { larger++; if ($3 - $1 > excess) excess = $3 - $1 }
          short = db($2) - db($4); if (short > 0.3 + 0.005) below++; if (NR == 1 || short > worst) worst = short }
        END { printf "%-17s %2s %10d %10d %6.2f%% %7d %8d %7d %8.2f\n", name, t, a, b, 100 * (a - b) / a,
                     larger, excess, below, worst }'
  done
done
