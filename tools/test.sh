#!/usr/bin/env bash
# Builds and runs every test:
#   1. the release build (g++) and its whole suite, memcheck included;
#   2. the whole suite again built with clang under ASan + UBSan;
#   3. every fuzz target for a bounded time (FUZZ_SECONDS, default 60 each).
# Any failure, sanitizer report or fuzz finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBMP2QMX_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"

echo "== sanitizer build (clang, ASan + UBSan) and tests"
CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBMP2QMX_SANITIZE=ON -DBMP2QMX_FUZZ=ON -DBMP2QMX_WERROR=ON
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

echo "== bounded fuzz runs"
FUZZ_BUILD_DIR=build-asan tools/fuzz.sh "${FUZZ_SECONDS:-60}"
