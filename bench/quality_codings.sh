#!/usr/bin/env bash
# How many times -q codes a frame (the rate-distortion coder's calls, a
# breakpoint on encode_frame_rd counted by gdb, one thread), this build
# beside another bmp2qmx, on every clip of a folder of clips (one folder of
# NAME_0.BMP ... per clip), at each target of QS (default "30 33 35 38
# 40"); then the -q35 wall time of both at one thread (median of RUNS,
# default 3). Re-codings lie on the threaded path's critical path: fewer
# codings a frame is a faster -q on threads as well.
#   bench/quality_codings.sh [build dir, default build] [other bmp2qmx] [clips dir]
# Defaults: the other binary /work/s3-prev/bmp2qmx, clips /work/clips. Up
# to JOBS (default 4) runs at once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
other=${2:-/work/s3-prev/bmp2qmx}
clips=${3:-/work/clips}
targets=${QS:-30 33 35 38 40}
runs=${RUNS:-3}
jobs=${JOBS:-4}
new=$build/bmp2qmx
command -v gdb >/dev/null || { echo "quality_codings.sh needs gdb (Debian: gdb)" >&2; exit 1; }

cmake --build "$build" --target bmp2qmx >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source bench/timing.sh

# codings BINARY PREFIX LAST TARGET OUT: the calls of one run.
codings() {
  gdb -batch -ex "break qmx::encode_frame_rd" -ex "ignore 1 1000000000" -ex run -ex "info breakpoints" \
    --args "$1" "-q$4" --threads=1 "$2" "$5.qmx" 0 "$3" 2>/dev/null |
    sed -n 's/.*already hit \([0-9]*\) time.*/\1/p' > "$5.count"
  rm -f "$5.qmx"
}

names=()
for dir in "$clips"/*/; do
  clip=$(basename "$dir")
  last=$(($(ls "$dir" | grep -c "^${clip}_[0-9]*\.BMP$") - 1))
  names+=("$clip")
  echo "$((last + 1))" > "$work/$clip.frames"
  for q in $targets; do
    for side in new other; do
      binary=$new
      [ "$side" = new ] || binary=$other
      codings "$binary" "$dir${clip}_" "$last" "$q" "$work/${clip}_${side}_$q" &
      while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    done
  done
done
wait

printf '%-18s' clip
for q in $targets; do printf ' %11s' "-q$q n/o"; done
printf ' %9s %9s\n' "ms -q35 n" "ms o"
total_new=0 total_other=0 total_frames=0
for clip in "${names[@]}"; do
  frames=$(cat "$work/$clip.frames")
  printf '%-18s' "$clip"
  for q in $targets; do
    n=$(cat "$work/${clip}_new_$q.count")
    o=$(cat "$work/${clip}_other_$q.count")
    total_new=$((total_new + n)) total_other=$((total_other + o)) total_frames=$((total_frames + frames))
    printf ' %5s %5s' "$(awk -v a="$n" -v f="$frames" 'BEGIN {printf "%.2f", a / f}')" \
      "$(awk -v a="$o" -v f="$frames" 'BEGIN {printf "%.2f", a / f}')"
  done
  prefix=$clips/$clip/${clip}_
  cat "$clips/$clip"/*.BMP > /dev/null  # into the page cache
  printf ' %9.1f %9.1f\n' "$(median_ms "$new" -q35 --threads=1 "$prefix" "$work/n.qmx" 0 $((frames - 1)))" \
    "$(median_ms "$other" -q35 --threads=1 "$prefix" "$work/o.qmx" 0 $((frames - 1)))"
done
echo "codings a frame, this build (n) and the other (o); all: $(awk -v a="$total_new" -v f="$total_frames" \
  'BEGIN {printf "%.3f", a / f}') against $(awk -v a="$total_other" -v f="$total_frames" 'BEGIN {printf "%.3f", a / f}')"
echo "ms -q35: wall time of -q35 at one thread, median of $runs runs"
