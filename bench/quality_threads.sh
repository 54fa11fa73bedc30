#!/usr/bin/env bash
# -q on 1, 2, 4 and 8 threads beside another bmp2qmx (the one before -q
# ran on threads), in one run: wall time (the least of REPEATS, default 3,
# on a shared machine), CPU time and peak memory of that run, the stream's
# bytes and PSNR, and whether every stream is this build's one-thread
# stream.
#   bench/quality_threads.sh BASELINE [CLIP_PREFIX...]
# Default clips: coffee_pan, motorcycle_grain and slideshow of /work/clips
# and a long clip of LONG_FRAMES (default 1800) sample photo frames, made
# once in LONG_DIR (default /tmp/qthreads/long) by make_samples. Targets:
# QS (default "35 40"). BUILD: the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
baseline=$(realpath "${1:?usage: bench/quality_threads.sh BASELINE [CLIP_PREFIX...]}")
shift
build=${BUILD:-build}
bin=$(realpath "$build/bmp2qmx")
repeats=${REPEATS:-3}
targets=${QS:-35 40}
LONG_DIR=${LONG_DIR:-/tmp/qthreads/long}
source bench/thread_clips.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
clips=("$@")
[ ${#clips[@]} -gt 0 ] || default_clips "$build"

# The least wall time of `repeats` runs, with that run's CPU time (user +
# system) and peak memory: "wall cpu peak_MiB".
timed() {
  local best="" line
  for ((r = 0; r < repeats; r++)); do
    /usr/bin/time -f "%e %U %S %M" -o "$scratch/time" "$@" >/dev/null 2>"$scratch/err"
    read -r wall user sys peak < <(tail -1 "$scratch/time")
    line=$(awk -v w="$wall" -v u="$user" -v s="$sys" -v p="$peak" 'BEGIN {printf "%.2f %.2f %.0f", w, u + s, p / 1024}')
    if [ -z "$best" ] || awk -v a="$wall" -v b="${best%% *}" 'BEGIN {exit !(a < b)}'; then best=$line; fi
  done
  echo "$best"
}

# vs_base: the baseline's wall time over this one's; vs_one: this build's
# one-thread wall time over this one's.
printf '%-18s %4s %-8s %7s %7s %7s %7s %7s %9s %11s %6s %s\n' clip -q binary threads wall_s cpu_s vs_base vs_one \
  peak_MiB bytes PSNR same
for prefix in "${clips[@]}"; do
  frames=$(ls "$prefix"*.BMP | wc -l)
  name=$(basename "$prefix")
  for q in $targets; do
    read -r base_wall base_cpu base_peak < <(timed "$baseline" "-q$q" --stats "$prefix" "$scratch/base.qmx" 0 $((frames - 1)))
    base_psnr=$(sed -n 's/.*PSNR \([0-9.]*\) dB overall.*/\1/p' "$scratch/err")
    printf '%-18s %4s %-8s %7s %7s %7s %7s %7s %9s %11s %6s %s\n' "${name%_}" "$q" baseline 1 "$base_wall" "$base_cpu" 1.00 \
      - "$base_peak" "$(stat -c %s "$scratch/base.qmx")" "$base_psnr" -
    for threads in 1 2 4 8; do
      out="$scratch/out_$threads.qmx"
      read -r wall cpu peak < <(timed "$bin" "-q$q" --stats --threads=$threads "$prefix" "$out" 0 $((frames - 1)))
      psnr=$(sed -n 's/.*PSNR \([0-9.]*\) dB overall.*/\1/p' "$scratch/err")
      same=yes
      cmp -s "$out" "$scratch/out_1.qmx" || same=NO
      [ "$threads" -ne 1 ] || one_wall=$wall
      vs_base=$(awk -v a="$base_wall" -v b="$wall" 'BEGIN {printf "%.2f", a / b}')
      vs_one=$(awk -v a="$one_wall" -v b="$wall" 'BEGIN {printf "%.2f", a / b}')
      printf '%-18s %4s %-8s %7s %7s %7s %7s %7s %9s %11s %6s %s\n' "${name%_}" "$q" new "$threads" "$wall" "$cpu" "$vs_base" \
        "$vs_one" "$peak" "$(stat -c %s "$out")" "$psnr" "$same"
    done
  done
done
