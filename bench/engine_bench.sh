#!/usr/bin/env bash
# Benchmark of the FTP engine against vsftpd on loopback, in one run (not a test).
#   bench/engine_bench.sh [runs]
# Builds the engine's test host in Release (build/bench), configures vsftpd on a free high port
# with anonymous access to the same folder, and reports medians and ratios (engine / vsftpd):
# single-stream RETR and STOR of a 1 GiB file (passive, curl), 200 concurrent sessions each doing
# login + 20 downloads of 64 KiB, the NOOP round trip against a do-nothing responder's floor,
# and proportional memory (PSS) with 200 idle logged-in sessions.
# Needs: vsftpd, curl, python3, a C compiler; run as root (vsftpd drops to the "ftp" user).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/packages.sh"
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}" "${KORVEL_TEST_PACKAGES[@]}" vsftpd gcc
source "$repo/bench/bench_lib.sh"
runs="${1:-3}"
bench_begin korvel-bench

host_bin="${ENGINE_HOST:-}"
if [ -z "$host_bin" ]; then
    cmake -S "$repo" -B "$repo/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_WERROR=OFF >/dev/null
    cmake --build "$repo/build/bench" --target ftp_engine_test_host >/dev/null
    host_bin="$repo/build/bench/ftp/engine/tests/ftp_engine_test_host"
fi
cc -O2 -o "$work/noop_floor" "$repo/bench/noop_floor.c"

# One folder served by both: read-only root (vsftpd refuses a writable chroot), "pub" for uploads.
root="$work/root"
mkdir -p "$root/pub"
chmod 755 "$root"
chmod 777 "$root/pub"
head -c $((1 << 30)) /dev/urandom > "$work/big.bin"
cp "$work/big.bin" "$root/big.bin"
head -c 65536 /dev/urandom > "$root/small.bin"
chmod 644 "$root/big.bin" "$root/small.bin"

start_vsftpd "$root" write_enable=YES anon_upload_enable=YES anon_other_write_enable=YES anon_umask=022 \
    allow_writeable_chroot=YES pasv_enable=YES idle_session_timeout=600

coproc ENGINE { exec "$host_bin" --home "$root"; }
epid=$ENGINE_PID
pids+=("$epid")
read -r _ eport <&"${ENGINE[0]}"

coproc FLOOR { exec "$work/noop_floor" 0; }
pids+=("$FLOOR_PID")
read -r _ fport <&"${FLOOR[0]}"

echo "engine pid $epid port $eport; vsftpd pid $vpid port $vport; $(nproc) cores"
python3 "$repo/bench/engine_bench.py" --runs "$runs" --floor-port "$fport" --big "$work/big.bin" --root "$root" \
    --server "vsftpd,$vport,$vpid,anonymous,x,pub" \
    --server "engine,$eport,$epid,anna,secret,pub"
