#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a
# bounded time: tools/fuzz.sh [seconds per target, default 60] [target ...]
# New inputs go to <build>/corpus/; a finding is saved under
# <build>/findings/ and fails the run (<build>: FUZZ_BUILD_DIR, default
# build-fuzz). Copy a finding into
# fuzz/regressions/<target>/ once fixed, so that every build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(bmp_reader stream_reader roundtrip)

build=${FUZZ_BUILD_DIR:-build-fuzz}
CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBMP2QMX_SANITIZE=ON -DBMP2QMX_FUZZ=ON >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

status=0
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  echo "fuzzing $target for ${seconds}s"
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$target/" \
      "$build/corpus/$target" "fuzz/corpus/$target" "fuzz/regressions/$target" \
      > "$build/$target.log" 2>&1; then
    echo "FINDING in $target: see $build/$target.log and $build/findings/$target/"
    tail -40 "$build/$target.log"
    status=1
  fi
  grep -E '^stat::number_of_executed_units' "$build/$target.log" || true
done
exit $status
