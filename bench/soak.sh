#!/usr/bin/env bash
# Soak run: the whole program, headless, built with AddressSanitizer + UndefinedBehaviorSanitizer,
# under 500 client sessions of mixed work for 10 minutes after a minute's warm-up, on loopback
# (not a test; see soak.py).
#   bench/soak.sh [seconds] [sessions]          default: 600 seconds, 500 sessions
# Builds the program in the test build (build/test, as ./test.sh does) unless SOAK_PROGRAM names
# one. The descriptor limit is raised to the hard limit for the run: 500 sessions with their data
# connections need more than the common soft limit of 1024, on the client side too.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/packages.sh"
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}" python3

seconds="${1:-600}"
sessions="${2:-500}"
program="${SOAK_PROGRAM:-}"
if [ -z "$program" ]; then
    cmake -S "$repo" -B "$repo/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON >/dev/null
    cmake --build "$repo/build/test" --target KorvelFtpServer >/dev/null
    program="$repo/build/test/app/KorvelFtpServer"
fi
ulimit -n "$(ulimit -Hn)"
exec python3 "$repo/bench/soak.py" "$program" --seconds "$seconds" --sessions "$sessions"
