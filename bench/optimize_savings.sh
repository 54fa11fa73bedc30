#!/usr/bin/env bash
# What -O saves: the same series converted with and without it, for each
# kind of sample content at tolerance 0, 1 and 2. Prints the total stream
# bytes, the saving and the run-time ratio (medians of several runs).
#   bench/optimize_savings.sh [build dir, default build] [frames, default 60] [runs, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
frames=${2:-60}
runs=${3:-3}
cmake --build "$build" --target bmp2qmx make_samples >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source bench/timing.sh

printf '%-8s %3s %12s %12s %8s %10s %10s %6s\n' kind t default -O saving "ms" "ms -O" ratio
for kind in flat smooth noise fractal; do
  mkdir -p "$work/$kind"
  "$build/make_samples" "$work/$kind" --frames "$frames" --kind "$kind"
  for t in 0 1 2; do
    plain_ms=$(median_ms "$build/bmp2qmx" "-t$t" "$work/$kind/rgb_" "$work/plain.qmx" 0 $((frames - 1)))
    opt_ms=$(median_ms "$build/bmp2qmx" -O "-t$t" "$work/$kind/rgb_" "$work/opt.qmx" 0 $((frames - 1)))
    plain=$(stat -c %s "$work/plain.qmx")
    opt=$(stat -c %s "$work/opt.qmx")
    printf '%-8s %3s %12s %12s %7.1f%% %10s %10s %6.2f\n' "$kind" "$t" "$plain" "$opt" \
      "$(awk -v a="$plain" -v b="$opt" 'BEGIN {print 100 * (a - b) / a}')" "$plain_ms" "$opt_ms" \
      "$(awk -v a="$plain_ms" -v b="$opt_ms" 'BEGIN {print b / a}')"
  done
done
