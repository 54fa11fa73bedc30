#!/usr/bin/env bash
# Picture quality against bytes, per clip: every clip of bench/make_clips.sh
# converted at a sweep of settings, each stream unpacked and compared with
# its 24-bit source frames.
#   bench/quality_curve.sh [build dir, default build] [clips dir, default <build dir>/clips]
# (both relative to the checkout, as in the other bench scripts).
# The sweeps: the default coder at -t0 ... -t6, -O at -t0 ... -t6, and, once
# `bmp2qmx --help` lists -q, a -q sweep (-q30 -q32 ... -q44). For each stream:
# its bytes, the percentage of the raw 16-bit frames, the PSNR against the
# source (of the mean squared error over all frames, in RGB, as quality.md
# defines it), the worst frame's PSNR, and the wall time of one conversion
# (one run: a rough figure on a busy machine). Then per clip the BD-rate of
# -O and of -q against the default -t sweep (piecewise-linear, and the cubic
# fit beside it), and the mean BD-rate and the worst clip, over all clips
# and over the footage that no one on the project made (every clip but the
# sample generator's).
#
# The PSNR is ffmpeg's psnr filter on both inputs converted to planar RGB
# (format=gbrp); its "average" is the PSNR of the frames' mean MSE (checked
# against the per-frame MSEs of its stats file: 29.7962 dB against 29.7963
# from the rounded MSEs on a 60-frame pan; the mean of the per-frame PSNRs
# would give 29.80), and its "min" is the worst frame's.
#
# Every figure goes into OUT/quality.csv (OUT defaults to <build dir>/quality)
# as soon as it is measured, with a fingerprint of the bmp2qmx binary: a run
# that is stopped and started again measures only what is missing, and a
# rebuilt bmp2qmx is measured afresh. The report is printed to standard
# output and kept in OUT/report.txt; the curves given to bd_rate are in
# OUT/curves/. A -q stream more than 0.3 dB short of its target is shown,
# marked "short", and left out of the -q curve. The clips are made (cached)
# by bench/make_clips.sh with FRAMES frames (default 60).
# CLIPS="coffee_pan mandelbrot" measures only those; TS and QS change the
# tolerances and the -q targets.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
clips=${2:-$build/clips}
out=${OUT:-$build/quality}
tolerances=${TS:-0 1 2 3 4 5 6}
targets=${QS:-30 32 34 36 38 40 42 44}
command -v ffmpeg >/dev/null || { echo "quality_curve.sh needs ffmpeg (Debian: ffmpeg)" >&2; exit 1; }
cmake --build "$build" --target bmp2qmx qmx2bmp bd_rate make_samples >/dev/null
bench/make_clips.sh "$clips" "${FRAMES:-60}" >&2 || true
mkdir -p "$out/curves"
csv=$out/quality.csv
[ -f "$csv" ] || echo "clip,sweep,setting,frames,bytes,raw_percent,psnr,worst_psnr,seconds,build" > "$csv"
fingerprint=$(sha256sum "$build/bmp2qmx" | cut -c1-12)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source bench/psnr.sh

has_q=no
if "$build/bmp2qmx" --help 2>&1 | grep -qE '(^|[[:space:]])-q'; then has_q=yes; fi

# The settings: "sweep|options" with the options as bmp2qmx takes them.
settings=()
for t in $tolerances; do settings+=("t|-t$t"); done
for t in $tolerances; do settings+=("O|-O -t$t"); done
if [ "$has_q" = yes ]; then
  for q in $targets; do settings+=("q|-q$q"); done
fi

# What is measured already with this binary: "clip|setting" -> CSV row.
declare -A measured
while IFS=, read -r clip sweep setting rest; do
  [ "${rest##*,}" = "$fingerprint" ] && measured["$clip|$setting"]="$clip,$sweep,$setting,$rest"
done < <(tail -n +2 "$csv")

# The clips: the folders of clips that hold a first frame.
names=()
for folder in "$clips"/*/; do
  name=$(basename "$folder")
  [ -f "$folder/${name}_0.BMP" ] || continue
  if [ -n "${CLIPS:-}" ] && ! [[ " $CLIPS " == *" $name "* ]]; then continue; fi
  names+=("$name")
done
[ ${#names[@]} -gt 0 ] || { echo "no clips in $clips" >&2; exit 1; }

for name in "${names[@]}"; do
  prefix=$clips/$name/${name}_
  frames=0
  while [ -f "$prefix$frames.BMP" ]; do frames=$((frames + 1)); done
  read -r width height < <(od -An -t d4 -j18 -N8 "${prefix}0.BMP")
  raw=$((frames * width * ${height#-} * 2))
  for entry in "${settings[@]}"; do
    sweep=${entry%%|*}
    setting=${entry#*|}
    [ -z "${measured["$name|$setting"]:-}" ] || continue
    read -ra options <<< "$setting"
    start=$EPOCHREALTIME
    if ! "$build/bmp2qmx" "${options[@]}" -r15 "$prefix" "$work/out.qmx" 0 $((frames - 1)) > /dev/null 2> "$work/err"; then
      echo "$name $setting: bmp2qmx failed: $(head -1 "$work/err")" >&2
      continue
    fi
    seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.3f", b - a}')
    [ -s "$work/err" ] && echo "$name $setting: $(head -1 "$work/err")" >&2
    bytes=$(stat -c %s "$work/out.qmx")
    read -r psnr worst compared < <(stream_psnr "$build/qmx2bmp" "$work/out.qmx" "$prefix")
    if [ "$compared" != "$frames" ]; then
      echo "$name $setting: compared $compared frames, not $frames" >&2
      exit 1
    fi
    row="$name,$sweep,$setting,$frames,$bytes,$(awk -v b="$bytes" -v r="$raw" 'BEGIN {printf "%.2f", 100 * b / r}'),$psnr,$worst,$seconds,$fingerprint"
    echo "$row" >> "$csv"
    measured["$name|$setting"]=$row
    echo "$name $setting: $bytes bytes, $psnr dB, $seconds s" >&2
  done
done

# The curve of one sweep of a clip, as bd_rate reads it.
curve() {
  local name=$1 sweep=$2 file=$out/curves/${1}_$2.txt
  echo "# $name, sweep $sweep: bytes psnr" > "$file"
  for entry in "${settings[@]}"; do
    [ "${entry%%|*}" = "$sweep" ] || continue
    local row=${measured["$name|${entry#*|}"]:-}
    [ -n "$row" ] || continue
    IFS=, read -r _ _ setting _ bytes _ psnr _ <<< "$row"
    [ "$psnr" = inf ] && continue
    [ "$sweep" = q ] && short "$setting" "$psnr" && continue
    echo "$bytes $psnr" >> "$file"
  done
  echo "$file"
}

# Whether a -q stream fell more than 0.3 dB short of its target.
short() {
  awk -v target="${1#-q}" -v psnr="$2" 'BEGIN {exit !(psnr != "inf" && psnr < target - 0.3)}'
}

# "linear cubic range" of one sweep against the -t sweep, "-" where there is none.
bd_figures() {
  local name=$1 sweep=$2 base against linear cubic
  base=$(curve "$name" t)
  against=$(curve "$name" "$sweep")
  linear=$("$build/bd_rate" "$base" "$against" 2> "$work/bd_err") || { echo "- - $(cat "$work/bd_err")"; return; }
  cubic=$("$build/bd_rate" --cubic "$base" "$against" 2> /dev/null | awk '{print $2}') || cubic=-
  echo "$(awk '{print $2}' <<< "$linear") $cubic $(sed 's/^BD-rate [^ ]* //; s/ (piecewise-linear)$//' <<< "$linear")"
}

report() {
  local sweeps=(O)
  [ "$has_q" = yes ] && sweeps+=(q)
  declare -A bd
  for name in "${names[@]}"; do
    echo "== $name"
    printf '%-10s %11s %8s %9s %9s %8s\n' setting bytes "of raw" PSNR worst seconds
    for entry in "${settings[@]}"; do
      local row=${measured["$name|${entry#*|}"]:-}
      [ -n "$row" ] || continue
      IFS=, read -r _ sweep setting _ bytes percent psnr worst seconds _ <<< "$row"
      local mark=""
      [ "$sweep" = q ] && short "$setting" "$psnr" && mark="  short"
      printf '%-10s %11s %7s%% %9s %9s %8s%s\n' "$setting" "$bytes" "$percent" \
        "$(awk -v p="$psnr" 'BEGIN {printf (p == "inf" ? "inf" : "%.2f"), p}')" \
        "$(awk -v p="$worst" 'BEGIN {printf (p == "inf" ? "inf" : "%.2f"), p}')" "$seconds" "$mark"
    done
    for sweep in "${sweeps[@]}"; do
      local figures
      figures=$(bd_figures "$name" "$sweep")
      read -r linear cubic range <<< "$figures"
      bd["$name|$sweep"]=$linear
      echo "BD-rate of -$sweep against -t: $linear (cubic fit $cubic) $range"
    done
  done
  echo "== summary: BD-rate against the default -t sweep (piecewise-linear)"
  for sweep in "${sweeps[@]}"; do
    for group in all real; do
      local values=""
      for name in "${names[@]}"; do
        [ "$group" = real ] && [[ "$name" == sample_* ]] && continue
        local value=${bd["$name|$sweep"]:-}
        [[ "$value" == *% ]] && values+="$name ${value%\%}"$'\n'
      done
      [ -n "$values" ] || continue
      awk -v sweep="$sweep" -v group="$group" 'NF == 2 {
          sum += $2; n++
          if (n == 1 || $2 > worst) {worst = $2; worst_clip = $1}
        }
        END {printf "-%s, %s clips (%d): mean %+.2f%%, worst %s %+.2f%%\n", sweep,
             group == "all" ? "all" : "real footage", n, sum / n, worst_clip, worst}' <<< "$values"
    done
  done
  [ "$has_q" = yes ] || echo "(no -q sweep: this bmp2qmx has no -q)"
}

report | tee "$out/report.txt"
