#!/usr/bin/env bash
# The gain of the reuse weights: per clip, the BD-rate of the rate-
# distortion coder at fixed lambdas with reuse weights (bench/reuse_curve)
# against today's -q sweep and against the default -t0 ... -t6 sweep of a
# reference bmp2qmx (REF, default: this build's), and against the same
# coder without weights; PSNR against the 8-bit source as --stats prints it.
#   bench/reuse_gain.sh [build dir, default build] [clips dir, default /work/clips]
# CLIPS="a b" limits the clips, LAST the last frame (59), LAMBDAS the
# lambdas, OPTS options for reuse_curve (for example --look-ahead=8).
# Curves go to OUT (default <build>/reuse_gain), the table to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
clips_dir=${2:-/work/clips}
ref=${REF:-$build/bmp2qmx}
out=${OUT:-$build/reuse_gain}
last=${LAST:-59}
lambdas=${LAMBDAS:-2 5 12 30 70 150 300 700 1500 4000}
curve=${CURVE:-$build/bench/reuse_curve}
[ -n "${CURVE:-}" ] || cmake --build "$build" --target bmp2qmx reuse_curve bd_rate >/dev/null
mkdir -p "$out"
clips=${CLIPS:-$(ls "$clips_dir")}

# `bytes psnr` of a reference run, from its --stats line.
stats_point() {
  "$ref" --stats "$@" 2>&1 | sed -n 's/^stats: [0-9]* frames, \([0-9]*\) bytes.*PSNR \([0-9.]*\) dB overall.*/\1 \2/p'
}

curves() {
  local clip=$1 p=$clips_dir/$1/$1_
  [ -s "$out/$clip.t" ] || for t in 0 1 2 3 4 5 6; do stats_point -t$t "$p" "$out/$clip.tmp.qmx" 0 "$last"; done > "$out/$clip.t"
  [ -s "$out/$clip.q" ] || for q in 30 32 34 36 38 40 42 44; do stats_point -q$q "$p" "$out/$clip.tmp.qmx" 0 "$last"; done > "$out/$clip.q"
  [ -s "$out/$clip.plain" ] || "$curve" "$p" 0 "$last" --look-ahead=0 $lambdas > "$out/$clip.plain"
  "$curve" "$p" 0 "$last" ${OPTS:-} $lambdas > "$out/$clip.reuse"
  rm -f "$out/$clip.tmp.qmx"
}
export -f curves stats_point
export ref out last lambdas build clips_dir OPTS curve
printf '%s\n' $clips | xargs -P "${JOBS:-4}" -I{} bash -c 'curves {}'

bd() { "$build/bd_rate" <(cut -d' ' -f1,2 "$1") <(cut -d' ' -f1,2 "$2") 2>/dev/null | sed -n 's/^BD-rate \([-+0-9.]*\)%.*/\1/p'; }
printf '%-18s %9s %9s %9s %8s %8s\n' clip "vs -q" "vs -t" "vs plain" "s/frame" "plain"
for c in $clips; do
  # time per frame at the middle lambda, with and without weights
  tw=$(awk -v f=$((last + 1)) 'NR==5 {printf "%.1f", $3 * 1000 / f}' "$out/$c.reuse")
  tp=$(awk -v f=$((last + 1)) 'NR==5 {printf "%.1f", $3 * 1000 / f}' "$out/$c.plain")
  printf '%-18s %9s %9s %9s %8s %8s\n' "$c" "$(bd "$out/$c.q" "$out/$c.reuse")" "$(bd "$out/$c.t" "$out/$c.reuse")" \
    "$(bd "$out/$c.plain" "$out/$c.reuse")" "${tw}ms" "${tp}ms"
done | tee "$out/table.txt"
awk '{ for (i = 2; i <= 4; ++i) if ($i != "") { s[i] += $i; k[i]++ } }
     END { printf "%-18s %9.2f %9.2f %9.2f\n", "mean", s[2]/k[2], s[3]/k[3], s[4]/k[4] }' "$out/table.txt"
