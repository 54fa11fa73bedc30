#!/usr/bin/env bash
# -q of this build against another bmp2qmx (today's), side by side in one
# run, on every clip of a folder of clips (one folder of NAME_0.BMP ... per
# clip) and on two scene-cut clips made here (still frames of one
# photograph, then a cut to a pan over another, or to another still):
#   bench/quality_control.sh BASELINE [build dir, default build] [clips dir, default /work/clips]
# For each clip and target (QS, default "30 33 35 38 40") and each binary:
# the stream's bytes, its PSNR and worst frame from --stats (against the
# 8-bit source, as ffmpeg's psnr in RGB gives it), its SSIM (ffmpeg's ssim
# in planar RGB, the mean over frames and components), the wall time and
# the peak resident memory. Then per clip: the BD-rate of this build's -q
# against the baseline's (piecewise-linear, tools/bd_rate) by PSNR and by
# SSIM (as dB: -10 log10(1 - SSIM)), the time of the slower -q run against
# the default coder's, and whether a lower target ever gave a larger
# stream; at the end the mean BD-rates over the folder's clips. PREV=BINARY
# adds a third bmp2qmx (an earlier build), measured the same way, with its
# BD-rates against the baseline beside this build's. Up to JOBS (default 4)
# clips at once; the binaries of one setting run one after the other in
# one job, so that they see the same load. Scratch files in WORK (default
# /tmp/qcontrol/bench), the report also in WORK/report.txt; REPORT_ONLY=1
# prints the report of the last measurements again.
set -euo pipefail
cd "$(dirname "$0")/.."
baseline=${1:?usage: bench/quality_control.sh BASELINE [build dir] [clips dir]}
build=${2:-build}
clips=${3:-/work/clips}
targets=${QS:-30 33 35 38 40}
jobs=${JOBS:-4}
work=${WORK:-/tmp/qcontrol/bench}
prev=${PREV:-}
command -v ffmpeg >/dev/null || { echo "quality_control.sh needs ffmpeg (Debian: ffmpeg)" >&2; exit 1; }
# shellcheck source=bench/psnr.sh
. bench/psnr.sh
cmake --build "$build" --target bmp2qmx qmx2bmp bd_rate >/dev/null
mkdir -p "$work/runs" "$work/curves" "$work/cut_pan" "$work/cut_still"

# The scene cuts: 20 still frames of coffee, then 40 of the rocket pan, or
# 40 still frames of the astronaut.
first() { echo "$clips/$1/${1}_0.BMP"; }
for i in $(seq 0 19); do
  cp "$(first coffee_pan)" "$work/cut_pan/cut_pan_$i.BMP"
  cp "$(first coffee_pan)" "$work/cut_still/cut_still_$i.BMP"
done
for i in $(seq 0 39); do
  cp "$clips/rocket_pan/rocket_pan_$i.BMP" "$work/cut_pan/cut_pan_$((i + 20)).BMP"
  cp "$(first astronaut_zoom)" "$work/cut_still/cut_still_$((i + 20)).BMP"
done

folders=()
for folder in "$clips"/*/ "$work/cut_pan/" "$work/cut_still/"; do
  name=$(basename "$folder")
  [ -f "$folder/${name}_0.BMP" ] && folders+=("${folder%/}")
done

# One conversion: "bytes psnr worst seconds peak_kib ssim", from --stats,
# time and ffmpeg.
convert() {
  local binary=$1 folder=$2 out=$3
  shift 3
  local name frames
  name=$(basename "$folder")
  frames=0
  while [ -f "$folder/${name}_$frames.BMP" ]; do frames=$((frames + 1)); done
  /usr/bin/time -f "time %e %M" "$binary" "$@" --stats "$folder/${name}_" "$out.qmx" 0 $((frames - 1)) \
    > /dev/null 2> "$out.err"
  local bytes psnr worst seconds peak
  bytes=$(stat -c %s "$out.qmx")
  psnr=$(sed -n 's/.*PSNR \([0-9.inf]*\) dB overall.*/\1/p' "$out.err")
  worst=$(sed -n 's/.*, \([0-9.inf]*\) dB worst frame.*/\1/p' "$out.err")
  read -r seconds peak < <(awk '/^time / {print $2, $3}' "$out.err")
  local ssim=-  # the default coder's runs only time it
  [[ $out == *_default ]] || ssim=$(stream_ssim "$build/qmx2bmp" "$out.qmx" "$folder/${name}_")
  echo "$bytes $psnr $worst $seconds $peak $ssim"
}

# Every setting of a clip: the default coder (timed three times, the least
# kept) and each target by both binaries.
measure_clip() {
  local folder=$1 name
  name=$(basename "$folder")
  local best=""
  for _ in 1 2 3; do
    read -r _ _ _ seconds _ < <(convert "$build/bmp2qmx" "$folder" "$work/runs/${name}_default")
    if [ -z "$best" ] || awk -v a="$seconds" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$seconds; fi
  done
  echo "$name default $best" > "$work/runs/$name.txt"
  for q in $targets; do
    echo "$name new $q $(convert "$build/bmp2qmx" "$folder" "$work/runs/${name}_new_$q" "-q$q")" >> "$work/runs/$name.txt"
    echo "$name old $q $(convert "$baseline" "$folder" "$work/runs/${name}_old_$q" "-q$q")" >> "$work/runs/$name.txt"
    if [ -n "$prev" ]; then
      echo "$name prev $q $(convert "$prev" "$folder" "$work/runs/${name}_prev_$q" "-q$q")" >> "$work/runs/$name.txt"
    fi
    # Anything but the stats line (notes) is kept for the report.
    grep -v '^stats:\|^time ' "$work/runs/${name}_new_$q.err" | sed "s/^/$name -q$q: /" >> "$work/runs/$name.notes" || true
  done
}

if [ -z "${REPORT_ONLY:-}" ]; then
  rm -f "$work"/runs/*.notes
  for folder in "${folders[@]}"; do
    measure_clip "$folder" &
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  done
  wait
fi

report() {
  for folder in "${folders[@]}"; do
    local name
    name=$(basename "$folder")
    local file=$work/runs/$name.txt
    local default
    default=$(awk '$2 == "default" {print $3}' "$file")
    echo "== $name (default coder $default s)"
    printf '%-5s %11s %11s %8s %8s %8s %8s %7s %7s %7s %7s %7s %7s %9s' -q "bytes new" "bytes old" "new/old" \
      "PSNR new" "PSNR old" "worst n" "worst o" "SSIM n" "SSIM o" "s new" "s old" "x dflt" "peak KiB"
    [ -z "$prev" ] || printf ' %11s %8s %7s %7s' "bytes prev" "PSNR prv" "SSIM p" "s prev"
    echo
    awk -v d="$default" '
      $2 == "new" {nb[$3] = $4; np[$3] = $5; nw[$3] = $6; ns[$3] = $7; nm[$3] = $8; nq[$3] = $9; order[++k] = $3}
      $2 == "old" {ob[$3] = $4; op[$3] = $5; ow[$3] = $6; os[$3] = $7; om[$3] = $8; oq[$3] = $9}
      $2 == "prev" {pb[$3] = $4; pp[$3] = $5; ps[$3] = $7; pm[$3] = $8; pq[$3] = $9}
      END {
        for (i = 1; i <= k; i++) {
          q = order[i]
          m = nm[q] > om[q] ? nm[q] : om[q]
          if (q in pm && pm[q] > m) m = pm[q]
          printf "%-5s %11d %11d %8.3f %8.2f %8.2f %8.2f %7.2f %7.4f %7.4f %7.2f %7.2f %7.1f %9d", q, nb[q], ob[q],
            nb[q] / ob[q], np[q], op[q], nw[q], ow[q], nq[q], oq[q], ns[q], os[q], ns[q] / d, m
          if (q in pb) printf " %11d %8.2f %7.4f %7.2f", pb[q], pp[q], pq[q], ps[q]
          printf "\n"
        }
      }' "$file"
    local sides=(new old)
    [ -z "$prev" ] || sides+=(prev)
    for side in "${sides[@]}"; do
      awk -v s="$side" '$2 == s && $5 != "inf" {print $4, $5}' "$file" > "$work/curves/${name}_$side.txt"
      awk -v s="$side" '$2 == s && $9 != "-" && $9 < 1 {printf "%d %.4f\n", $4, -10 * log(1 - $9) / log(10)}' "$file" \
        > "$work/curves/${name}_$side.ssim.txt"
    done
    local compared=(new)
    [ -z "$prev" ] || compared+=(prev)
    for side in "${compared[@]}"; do
      local bd bd_ssim
      bd=$("$build/bd_rate" "$work/curves/${name}_old.txt" "$work/curves/${name}_$side.txt" 2>&1 || true)
      bd_ssim=$("$build/bd_rate" "$work/curves/${name}_old.ssim.txt" "$work/curves/${name}_$side.ssim.txt" 2>&1 |
        sed "s/over PSNR/over SSIM/" || true)
      echo "BD-rate of the $side -q against the old: $bd"
      echo "  by SSIM: $bd_ssim"
      echo "$name $side psnr $bd" >> "$work/bd_rates.txt"
      echo "$name $side ssim $bd_ssim" >> "$work/bd_rates.txt"
    done
    # A lower target never a larger stream (new build), in the order of QS.
    sort -k3,3nr "$file" | awk '$2 == "new" {
        if (n++ && $4 > last) bad = bad " -q" $3 " (" $4 " bytes) above -q" lq " (" last ")"
        last = $4; lq = $3
      }
      END {print bad == "" ? "a lower target never gave a larger stream" : "A LOWER TARGET GAVE A LARGER STREAM:" bad}'
    if [ -s "$work/runs/$name.notes" ]; then sed 's/^/  /' "$work/runs/$name.notes"; fi
  done
}
# The mean BD-rates over the clips that gave one (the scene cuts made here
# left out: they repeat clips of the folder), then one line per clip.
mean() {
  local side measure
  for side in new prev; do
    for measure in psnr ssim; do
      grep -v '^cut_' "$work/bd_rates.txt" | awk -v s="$side" -v m="$measure" '$2 == s && $3 == m && /BD-rate [-+]/ {
          v = $0; sub(/.*BD-rate /, "", v); sub(/%.*/, "", v); sum += v; n++
        }
        END {if (n) printf "mean BD-rate of the %s -q against the old by %s over %d clips: %+.2f%%\n", s, m, n, sum / n}'
    done
  done
  echo "BD-rate against the old -q per clip (new PSNR, new SSIM[, prev PSNR, prev SSIM]):"
  awk '{v = "-"; if (match($0, /BD-rate [-+][0-9.]*%/)) v = substr($0, RSTART + 8, RLENGTH - 8)
        if (!($1 in seen)) {seen[$1] = 1; order[++k] = $1}
        row[$1] = row[$1] " " v}
       END {for (i = 1; i <= k; i++) printf "  %-18s%s\n", order[i], row[order[i]]}' "$work/bd_rates.txt"
}
rm -f "$work/bd_rates.txt"
{ report; mean; } | tee "$work/report.txt"
