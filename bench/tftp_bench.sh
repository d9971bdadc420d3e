#!/usr/bin/env bash
# Benchmark of the TFTP service against tftpd-hpa on loopback, in one run (not a test).
#   bench/tftp_bench.sh [runs]
# Builds the TFTP test host (the server with the program's handlers) in Release (build/bench) and
# runs it twice: on one network loop, and on one loop per core as the program runs it; starts
# tftpd-hpa (in.tftpd, Debian's tftpd-hpa) on a free port over the same folder, and reports medians and ratios
# (ours / tftpd-hpa): a 100 MiB read with blksize 512 and with 1468 (curl), with 1468 and
# windowsize 8 (atftp), and 50 concurrent reads of 10 MiB (curl); beside each figure the CPU seconds
# of the server's process tree.
# Needs: tftpd-hpa, atftp, curl, python3; run as root (in.tftpd drops to an unprivileged user).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/packages.sh"
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}" "${KORVEL_TEST_PACKAGES[@]}" tftpd-hpa
source "$repo/bench/bench_lib.sh"
runs="${1:-3}"
bench_begin korvel-tftp-bench

host_bin="${TFTP_HOST:-}"
if [ -z "$host_bin" ]; then
    cmake -S "$repo" -B "$repo/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_WERROR=OFF >/dev/null
    cmake --build "$repo/build/bench" --target tftp_test_host >/dev/null
    host_bin="$repo/build/bench/tftp/handlers/tests/tftp_test_host"
fi

# One folder served by both, readable by the user tftpd-hpa runs as.
root="$work/root"
mkdir -p "$root" "$work/up"
chmod 755 "$work" "$root"
head -c $((100 << 20)) /dev/urandom > "$root/big.bin"
head -c $((10 << 20)) /dev/urandom > "$root/small.bin"
chmod 644 "$root/big.bin" "$root/small.bin"

# start_host LOOPS: the host on a free port; sets `port` once it listens.
start_host() {
    "$host_bin" "$root" "$work/up" 0 "$1" > "$work/host-$1.out" 2>&1 &
    pids+=("$!")
    for _ in $(seq 100); do
        grep -q '^PORT ' "$work/host-$1.out" 2>/dev/null && break
        sleep 0.1
    done
    port="$(cut -d' ' -f2 "$work/host-$1.out")"
}
start_host 1
oport="$port"
cpu_group "${pids[-1]}" one-loop
ousage="$cpu_usage"
start_host "$(nproc)"
aport="$port"
cpu_group "${pids[-1]}" loops
ausage="$cpu_usage"

# tftpd-hpa in the foreground (-L), chrooted to the folder (-s), on a free loopback port.
hport="$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
in.tftpd -L -a "127.0.0.1:$hport" -s "$root" &
pids+=("$!")
cpu_group "$!" tftpd-hpa
husage="$cpu_usage"
sleep 0.5

echo "ours: port $oport (1 loop), $aport ($(nproc) loops); tftpd-hpa port $hport; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
python3 "$repo/bench/tftp_bench.py" --runs "$runs" \
    --big "big.bin,$((100 << 20))" --small "small.bin,$((10 << 20))" \
    --server "ours-1-loop,$oport,$ousage" --server "ours-$(nproc)-loops,$aport,$ausage" --server "tftpd-hpa,$hport,$husage"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
