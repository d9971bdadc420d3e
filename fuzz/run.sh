#!/usr/bin/env bash
# Runs the fuzz targets for longer than the smoke tests of ./test.sh (not a test).
#   fuzz/run.sh [seconds] [target...]     default: 600 seconds, every target
# Builds fuzz/ with clang into build/fuzz, then runs the targets side by side (KORVEL_FUZZ_JOBS at
# a time, default half the cores), each for the given seconds, at low priority. Inputs found are
# kept in build/fuzz/corpus/<target> and grow from run to run; the committed seeds in
# fuzz/corpus/<target> are only read. A crash, leak, time-out or broken property leaves its input
# in build/fuzz/artifacts/<target>/ and makes the script exit non-zero. Logs: build/fuzz/logs/.
# An input that runs longer than 300 s counts as a hang and fails the run; one slower than 10 s is
# kept as build/fuzz/artifacts/<target>/slow-unit-* and counted at the end, for a look: a low-priority
# run on a busy machine can stall for many seconds without any input being slow, so re-run it alone
# (build/fuzz/fuzz_<target> <file>) to tell the two apart.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/packages.sh"
ensure_packages cmake ninja-build clang libclang-rt-dev

seconds="${1:-600}"
shift || true
build="$repo/build/fuzz"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$repo/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
cmake --build "$build" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    read -r -a targets < <(sed -n 's/^set(KORVEL_FUZZ_TARGETS \(.*\))$/\1/p' "$repo/fuzz/targets.cmake")
fi
jobs="${KORVEL_FUZZ_JOBS:-$(( $(nproc) / 2 ))}"
[ "$jobs" -lt 1 ] && jobs=1

run_one() {
    local target="$1" seconds="$2" repo="$3" build="$4"
    local dict=()
    [ -f "$repo/fuzz/$target.dict" ] && dict=(-dict="$repo/fuzz/$target.dict")
    mkdir -p "$build/corpus/$target" "$build/artifacts/$target" "$build/logs"
    local started=$SECONDS status=0
    touch "$build/logs/$target.started"
    nice -n 10 "$build/fuzz_$target" -max_total_time="$seconds" -timeout=300 -rss_limit_mb=2048 -max_len=4096 \
        "${dict[@]}" -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" \
        "$build/corpus/$target" "$repo/fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1 || status=$?
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$target.log" | tail -1)
    local slow
    slow=$(find "$build/artifacts/$target" -name 'slow-unit-*' -newer "$build/logs/$target.started" | wc -l)
    if [ "$status" -eq 0 ]; then
        echo "$target: clean for $((SECONDS - started)) s, ${runs:-?} inputs, $slow slow units"
    else
        echo "$target: FAILED after $((SECONDS - started)) s (status $status): see $build/logs/$target.log"
        return 1
    fi
}
export -f run_one

echo "Fuzzing ${targets[*]} for $seconds s each, $jobs at a time"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$repo" "$build"
