#!/usr/bin/env bash
# Builds both programs and passes every test: unit, in-process and
# end-to-end, first in the normal build, then with address and
# undefined-behaviour sanitizers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/deps.sh"
cd "$root"
jobs="$(nproc)"
cmake -S . -B build -G Ninja -DQD_WERROR=ON -DQD_TESTS=ON -DQD_BENCH=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
cmake -S . -B build-asan -G Ninja -DQD_WERROR=ON -DQD_TESTS=ON -DQD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
