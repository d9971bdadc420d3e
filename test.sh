#!/usr/bin/env bash
# Installs what is missing, builds the test build (Debug, AddressSanitizer + UndefinedBehaviorSanitizer)
# and the fuzz targets (clang, libFuzzer), and runs every test with CTest, each fuzz target for a few
# seconds among them. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}" "${KORVEL_TEST_PACKAGES[@]}"

# Which folder may include which (the table is in the script): fails on a forbidden include.
python3 scripts/check_layering.py

build_dir=build/test
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_FUZZ=ON
cmake --build "$build_dir"
jobs=$(nproc)
[ "$jobs" -lt 2 ] && jobs=2
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs" "$@"
