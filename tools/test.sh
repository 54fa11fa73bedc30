#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBMP2QMX_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure
