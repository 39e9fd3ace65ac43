#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs every test through CTest.
#   ./test.sh             everything, normal build
#   ./test.sh --sanitize  the unit tests again under AddressSanitizer and UBSan (build-asan/)
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh

if [ "${1:-}" = "--sanitize" ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARVENDO_SANITIZE=ON >/dev/null
  cmake --build build-asan -j2
  cd build-asan
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -L unit
  exit
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2
cd build
ctest --output-on-failure
