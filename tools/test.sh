#!/usr/bin/env bash
# Builds and runs every test:
#   1. the release build (g++) and its whole suite, memcheck included;
#   2. the suite again with only the portable code paths (no SSE2/SSSE3),
#      as on processors without them;
#   3. the whole suite built with clang under ASan + UBSan, and the
#      threaded tests alone under ThreadSanitizer;
#   4. every fuzz target side by side for a bounded time (FUZZ_SECONDS,
#      default 60);
#   5. that the build configures without GoogleTest (tests switched off).
# Any failure, sanitizer report or fuzz finding fails the run. Tests that
# could not run here (no BMP suite, no ffmpeg) are listed at the end; under
# CI (CI set) they fail instead.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
skipped=()

# Runs ctest in build dir $1 and notes the tests it skipped.
run_suite() {
  local log="$1/ctest.log"
  ctest --test-dir "$1" --output-on-failure -j "$jobs" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  while IFS= read -r line; do skipped+=("$1: $line"); done < <(grep -E '\(Skipped\)' "$log" | sed 's/^[[:space:]]*//')
  return "$status"
}

echo "== release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBMP2QMX_WERROR=ON
cmake --build build
run_suite build

echo "== portable build (no vector code) and tests"
cmake -S . -B build-portable -G Ninja -DCMAKE_BUILD_TYPE=Release -DBMP2QMX_WERROR=ON -DBMP2QMX_PORTABLE=ON
cmake --build build-portable
run_suite build-portable

echo "== sanitizer build (clang, ASan + UBSan) and tests"
CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBMP2QMX_SANITIZE=ON -DBMP2QMX_FUZZ=ON -DBMP2QMX_WERROR=ON
cmake --build build-asan
run_suite build-asan

echo "== ThreadSanitizer build (clang) of the threaded tests"
CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBMP2QMX_TSAN=ON -DBMP2QMX_WERROR=ON
cmake --build build-tsan --target thread_tests
# A report fails the program that races (exit status 66), and so the test.
TSAN_OPTIONS="halt_on_error=1 exitcode=66" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^Threads\.'

echo "== bounded fuzz runs"
FUZZ_BUILD_DIR=build-asan tools/fuzz.sh "${FUZZ_SECONDS:-60}"

echo "== configuring without GoogleTest"
cmake -S . -B build-no-gtest -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON > build-no-gtest.log
grep -q "GoogleTest not found: the tests are switched off" build-no-gtest.log
echo "configured; the tests are switched off there, as they should be"
rm -rf build-no-gtest build-no-gtest.log

if [ ${#skipped[@]} -gt 0 ]; then
  echo "== SKIPPED TESTS (they did not run here):"
  printf '  %s\n' "${skipped[@]}"
  echo "  The BMP-suite tests need the public BMP suite: configure with -DBMP2QMX_BMPSUITE_DIR=<folder>."
  echo "  The pipeline tests need ffmpeg (Debian: ffmpeg)."
fi
echo "== all tests passed"
