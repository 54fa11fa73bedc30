#!/usr/bin/env bash
# --size on 1, 2, 4 and 8 threads: wall time (the least of REPEATS runs,
# default 3: shared machines are noisy), CPU time and peak memory of that
# run, per clip, and whether every stream is the one-thread stream. With
# PREV set to another bmp2qmx, it runs beside this one in the same loop.
#   [PREV=path/to/bmp2qmx] bench/threads.sh [CLIP_PREFIX...]
# Default: coffee_pan, motorcycle_grain and slideshow of /work/clips and a
# long clip of LONG_FRAMES (default 1800) sample photo frames, made once in
# $LONG_DIR (default /tmp/threads2/long) by make_samples. Each run aims at
# 20,000 bytes a frame. BUILD: the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
bin=$(realpath "$build/bmp2qmx")
LONG_DIR=${LONG_DIR:-/tmp/threads2/long}
source bench/thread_clips.sh
repeats=${REPEATS:-3}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
clips=("$@")
[ ${#clips[@]} -gt 0 ] || default_clips "$build"
binaries=("$bin")
names=(this)
if [ -n "${PREV:-}" ]; then
  binaries+=("$(realpath "$PREV")")
  names+=(prev)
fi
printf '%-18s %-5s %7s %8s %8s %8s %8s %s\n' clip bin threads wall_s cpu_s speedup peak_MiB same
for prefix in "${clips[@]}"; do
  frames=$(ls "$prefix"*.BMP | wc -l)
  size=$((frames * 20000))
  declare -A one=()
  for threads in 1 2 4 8; do
    for b in "${!binaries[@]}"; do
      name=${names[$b]}
      out="$scratch/out_${name}_$threads.qmx"
      best=""
      for ((r = 0; r < repeats; r++)); do
        /usr/bin/time -f "%e %U %S %M" -o "$scratch/time" "${binaries[$b]}" --threads=$threads --size=$size \
          "$prefix" "$out" 0 $((frames - 1)) 1 >/dev/null 2>"$scratch/err" || true
        read -r wall user sys peak < <(tail -1 "$scratch/time")
        if [ -z "$best" ] || [ "$(echo "$wall < ${best%% *}" | bc)" = 1 ]; then best="$wall $user $sys $peak"; fi
      done
      read -r wall user sys peak <<<"$best"
      [ -n "${one[$name]:-}" ] || one[$name]=$wall
      same=yes
      cmp -s "$out" "$scratch/out_this_1.qmx" || same=no
      printf '%-18s %-5s %7s %8.2f %8.2f %8.2f %8.1f %s\n' "$(basename "$prefix")" "$name" "$threads" "$wall" \
        "$(echo "$user + $sys" | bc)" "$(echo "scale=2; ${one[$name]} / $wall" | bc)" \
        "$(echo "scale=1; $peak / 1024" | bc)" "$same"
    done
  done
  unset one
done
