#!/usr/bin/env bash
# Installs what is missing, builds the test build (Debug, AddressSanitizer + UndefinedBehaviorSanitizer)
# and the fuzz targets (clang, libFuzzer), and runs every test with CTest, each fuzz target for a few
# seconds among them. Then builds the programs and test hosts in Release with every warning an error,
# and runs the engine's and the policy's tests under ThreadSanitizer. Exits non-zero on any failure.
# Arguments go to CTest (./test.sh -R <regex> runs the matching tests, in both test builds).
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

# The optimiser sees what a Debug build cannot (uninitialised values, overflowing copies): the
# shipped programs and the hosts of the benchmarks, in Release, warnings as errors.
release_dir=build/release-check
cmake -S . -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_WERROR=ON
cmake --build "$release_dir" --target KorvelFtpServer KRVLControl ftp_engine_test_host ftp_listing_host \
    server_sequence_host tftp_test_host

# Data races: the engine's and the policy's tests (the network loops, the worker pool, hooks that
# wait) under ThreadSanitizer; a race fails the test.
# Warnings are the Release build's business: instrumented -O1 code brings false "may be used
# uninitialized" ones.
tsan_dir=build/tsan
tsan_tests=(ftp_engine_tests ftp_listing_tests ftp_policy_tests)
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_TSAN=ON -DKORVEL_WITH_QT=OFF -DKORVEL_WERROR=OFF
cmake --build "$tsan_dir" --target "${tsan_tests[@]}"
labels="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
no_tests=error
[ $# -gt 0 ] && no_tests=ignore  # a -R for other tests finds none here
TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$tsan_dir" --output-on-failure --no-tests=$no_tests -j "$jobs" -L "$labels" "$@"
