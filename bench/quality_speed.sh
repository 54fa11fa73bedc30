#!/usr/bin/env bash
# The speed of -q and --size against the default coder, this build beside
# another bmp2qmx, in one run, on every clip of a folder of clips (one
# folder of NAME_0.BMP ... per clip). Per clip: the default coder's time,
# this build's -q35 time and its ratio to the default, the other binary's
# -q35 time, this build's --size time (the size asked: this build's -q35
# stream) and its ratio to -q35, and the peak resident memory of -q35 and
# --size (one thread). Times are medians of several runs, wall clock.
#   bench/quality_speed.sh [build dir, default build] [other bmp2qmx] [clips dir] [runs, default 5]
# Defaults: the other binary /work/prev-build/bmp2qmx, clips /work/clips.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
other=${2:-/work/prev-build/bmp2qmx}
clips=${3:-/work/clips}
runs=${4:-5}
new=$build/bmp2qmx

cmake --build "$build" --target bmp2qmx >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source bench/timing.sh
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", a / b}'; }
peak_mib() {
  /usr/bin/time -o "$work/time" -f %M "$@" >/dev/null 2>&1 || true
  awk '{printf "%.1f", $1 / 1024}' "$work/time"
}

printf '%-18s %8s | %8s %6s | %8s %6s | %8s %6s | %7s %7s\n' clip default -q35 /def "other" new/oth \
  --size /-q35 "MiB -q" "MiB -s"
for dir in "$clips"/*/; do
  clip=$(basename "$dir")
  last=$(($(ls "$dir" | grep -c "^${clip}_[0-9]*\.BMP$") - 1))
  prefix=$dir${clip}_
  cat "$dir"/*.BMP > /dev/null  # into the page cache
  default_ms=$(median_ms "$new" "$prefix" "$work/d.qmx" 0 "$last")
  q_ms=$(median_ms "$new" -q35 "$prefix" "$work/q.qmx" 0 "$last")
  other_ms=$(median_ms "$other" -q35 "$prefix" "$work/o.qmx" 0 "$last")
  size=$(stat -c %s "$work/q.qmx")
  if ! "$new" --threads=1 --size="$size" "$prefix" "$work/s.qmx" 0 "$last" >/dev/null 2>"$work/size.err"; then
    echo "$clip: --size=$size failed:"; tail -3 "$work/size.err"
  fi
  size_ms=$(median_ms "$new" --threads=1 --size="$size" "$prefix" "$work/s.qmx" 0 "$last")
  q_peak=$(peak_mib "$new" -q35 "$prefix" "$work/q.qmx" 0 "$last")
  size_peak=$(peak_mib "$new" --threads=1 --size="$size" "$prefix" "$work/s.qmx" 0 "$last")
  printf '%-18s %8.1f | %8.1f %6s | %8.1f %6s | %8.1f %6s | %7s %7s\n' "$clip" "$default_ms" "$q_ms" \
    "$(ratio "$q_ms" "$default_ms")" "$other_ms" "$(ratio "$q_ms" "$other_ms")" "$size_ms" \
    "$(ratio "$size_ms" "$q_ms")" "$q_peak" "$size_peak"
done
echo "times in ms, medians of $runs runs; /def: -q35 / default, new/oth: -q35 / the other's -q35,"
echo "/-q35: --size (at this build's -q35 bytes, one thread) / -q35; peak resident memory in MiB"
