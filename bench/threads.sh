#!/usr/bin/env bash
# --size on 1, 2, 4 and 8 threads: wall time, CPU time and peak memory per
# clip, and whether every stream is the one-thread stream.
#   bench/threads.sh [CLIP_PREFIX...]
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
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
clips=("$@")
[ ${#clips[@]} -gt 0 ] || default_clips "$build"
printf '%-18s %7s %8s %8s %8s %8s %s\n' clip threads wall_s cpu_s speedup peak_MiB same
for prefix in "${clips[@]}"; do
  frames=$(ls "$prefix"*.BMP | wc -l)
  size=$((frames * 20000))
  one=""
  for threads in 1 2 4 8; do
    out="$scratch/out_$threads.qmx"
    /usr/bin/time -f "%e %U %S %M" -o "$scratch/time" "$bin" --threads=$threads --size=$size "$prefix" "$out" \
      0 $((frames - 1)) 1 >/dev/null 2>"$scratch/err" || true
    read -r wall user sys peak < <(tail -1 "$scratch/time")
    [ -n "$one" ] || one=$wall
    same=yes
    cmp -s "$out" "$scratch/out_1.qmx" || same=no
    printf '%-18s %7s %8.2f %8.2f %8.2f %8.1f %s\n' "$(basename "$prefix")" "$threads" "$wall" \
      "$(echo "$user + $sys" | bc)" "$(echo "scale=2; $one / $wall" | bc)" "$(echo "scale=1; $peak / 1024" | bc)" "$same"
  done
done
