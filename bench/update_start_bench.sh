#!/usr/bin/env bash
# The program's start with the update check on and an update host that never answers (a blackholed
# port, a silent server, an unroutable address, a name whose name server stays silent), against the
# start with the check off and against vsftpd's start, in one run (not a test).
#   bench/update_start_bench.sh [runs]
# Builds the program in Release (build/bench) and prints, per case, the median time from the process
# start to the FTP greeting, its ratios to the check-off start and to vsftpd's, and the median time
# SIGTERM takes to end the program. Run as root (vsftpd drops to the "ftp" user).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/packages.sh"
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}" python3 vsftpd
mkdir -p /var/run/vsftpd/empty
runs="${1:-5}"
program="${KORVEL_PROGRAM:-}"
if [ -z "$program" ]; then
    cmake -S "$repo" -B "$repo/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_WERROR=OFF >/dev/null
    cmake --build "$repo/build/bench" --target KorvelFtpServer >/dev/null
    program="$repo/build/bench/app/KorvelFtpServer"
fi
source "$repo/bench/bench_lib.sh"
echo "before: $(machine_load)"
python3 "$repo/bench/update_start_bench.py" "$program" "$runs" "$(command -v vsftpd)"
echo "after: $(machine_load)"
