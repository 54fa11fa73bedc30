#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs them side by
# side for a bounded time: tools/fuzz.sh [seconds, default 60] [target ...]
# New inputs go to <build>/corpus/; a finding is kept under
# <build>/findings/<target>/ and fails the run, and its bytes are printed
# (base64) with the command that replays it, so that it can be reproduced
# from the log alone (<build>: FUZZ_BUILD_DIR, default build-fuzz). Copy a
# finding into fuzz/regressions/<target>/ once fixed, so that every build
# replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(bmp_reader stream_reader roundtrip frame_stream)

build=${FUZZ_BUILD_DIR:-build-fuzz}
CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBMP2QMX_SANITIZE=ON -DBMP2QMX_FUZZ=ON >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  echo "fuzzing $target for ${seconds}s"
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target/" \
    "$build/corpus/$target" "fuzz/corpus/$target" "fuzz/regressions/$target" \
    > "$build/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if ! wait "${pids[$i]}"; then
    echo "FINDING in $target: see $build/$target.log"
    tail -40 "$build/$target.log"
    for finding in "$build/findings/$target"/*; do
      [ -f "$finding" ] || continue
      echo "replay: $build/fuzz/replay_$target $finding   (or $build/fuzz/fuzz_$target $finding)"
      echo "input, base64 (base64 -d > input to restore):"
      base64 "$finding"
    done
    status=1
  fi
  grep -E '^stat::number_of_executed_units' "$build/$target.log" | sed "s/^/$target: /" || true
done
exit $status
