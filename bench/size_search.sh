#!/usr/bin/env bash
# --size on every clip, this build beside another bmp2qmx, in one run: the
# size asked is what the other binary's -q35 gives for the clip. For each:
# the passes (this build prints them; the other's are counted as the opens
# of the clip's first frame under strace, its writing pass included), the
# median wall time of several runs, the stream's bytes as a share of the
# size, and its PSNR from the --stats line; and this build's --size time
# against its own -q35 on the same frames.
#   bench/size_search.sh [build dir, default build] [other bmp2qmx] [clips dir] [runs, default 3]
# Clips: folders <clip>/<clip>_N.BMP, N from 0; the default clips dir is
# /work/clips, the default other binary /work/baseline-build/bmp2qmx.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
other=${2:-/work/baseline-build/bmp2qmx}
clips=${3:-/work/clips}
runs=${4:-3}
new=$build/bmp2qmx

cmake --build "$build" --target bmp2qmx >/dev/null
command -v strace >/dev/null || { echo "needs strace to count the other binary's passes"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source bench/timing.sh

# psnr_and_bytes STDERR-FILE: "<bytes> <PSNR>" from the --stats line.
stats_of() { sed -n 's/^stats: [0-9]* frames, \([0-9]*\) bytes.* PSNR \([0-9.]*\) dB overall.*/\1 \2/p' "$1"; }

printf '%-18s %9s | %6s %8s %7s %7s %7s | %6s %8s %7s %7s | %7s\n' clip size \
  passes "s" fill PSNR "/-q35" passes "s" fill PSNR speed-up
printf '%-18s %9s | %-38s | %-30s |\n' "" "(-q35)" "this build" "other binary"
total_new=0
total_other=0
for dir in "$clips"/*/; do
  clip=$(basename "$dir")
  first=0
  last=$(($(ls "$dir" | grep -c "^${clip}_[0-9]*\.BMP$") - 1))
  prefix=$dir${clip}_
  "$other" -q35 "$prefix" "$work/q.qmx" "$first" "$last" >/dev/null 2>&1
  size=$(stat -c %s "$work/q.qmx")

  "$new" --size="$size" "$prefix" "$work/new.qmx" "$first" "$last" >/dev/null 2>"$work/new.err"
  new_passes=$(sed -n 's/^size: pass [0-9]* kept (lambda [^)]*); \([0-9]*\) passes.*/\1/p' "$work/new.err")
  read -r new_bytes new_psnr < <(stats_of "$work/new.err")
  new_ms=$(median_ms "$new" --size="$size" "$prefix" "$work/new.qmx" "$first" "$last")
  q_ms=$(median_ms "$new" -q35 "$prefix" "$work/newq.qmx" "$first" "$last")

  strace -f -e trace=openat -o "$work/trace" "$other" --size="$size" "$prefix" "$work/other.qmx" "$first" "$last" \
    >/dev/null 2>"$work/other.err"
  other_passes=$(grep -c "${clip}_${first}\.BMP\"" "$work/trace" || true)
  read -r other_bytes other_psnr < <(stats_of "$work/other.err")
  other_ms=$(median_ms "$other" --size="$size" "$prefix" "$work/other.qmx" "$first" "$last")

  fill() { awk -v a="$1" -v b="$size" 'BEGIN {printf "%.1f%%", 100 * a / b}'; }
  printf '%-18s %9d | %6s %8.2f %7s %7s %6.2fx | %6s %8.2f %7s %7s | %6.2fx\n' "$clip" "$size" \
    "$new_passes" "$(awk -v m="$new_ms" 'BEGIN {print m / 1000}')" "$(fill "$new_bytes")" "$new_psnr" \
    "$(awk -v a="$new_ms" -v b="$q_ms" 'BEGIN {print a / b}')" \
    "$other_passes" "$(awk -v m="$other_ms" 'BEGIN {print m / 1000}')" "$(fill "$other_bytes")" "$other_psnr" \
    "$(awk -v a="$other_ms" -v b="$new_ms" 'BEGIN {print a / b}')"
  total_new=$(awk -v a="$total_new" -v b="$new_ms" 'BEGIN {print a + b}')
  total_other=$(awk -v a="$total_other" -v b="$other_ms" 'BEGIN {print a + b}')
done
awk -v a="$total_new" -v b="$total_other" \
  'BEGIN {printf "all clips: %.2f s against %.2f s (%.2fx)\n", a / 1000, b / 1000, b / a}'
