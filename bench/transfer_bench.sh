#!/usr/bin/env bash
# Benchmark of the transfer policy (not a test), in one run on loopback:
#   bench/transfer_bench.sh [runs]        (default 3)
# Builds the program and the engine's test host in Release (build/bench), then serves one folder
# with vsftpd, pure-ftpd, the bare engine host, and the program headless twice (safe uploads off,
# on), and reports medians and ratios: RETR and STOR of a 1 GiB file (curl), speed and the
# server's CPU time; the accuracy of the program's 1 MB/s and 50 MB/s download limits and its
# 1 MB/s upload limit over 30 s; XMD5 of the 1 GiB file computed and answered from the checksum
# cache. The load of the machine (uptime) is printed before and after.
# Needs: vsftpd, curl, python3 (installed when missing) and pure-ftpd (unpacked, see bench_lib.sh);
# run as root.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/packages.sh"
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}" "${KORVEL_TEST_PACKAGES[@]}" vsftpd
source "$repo/bench/bench_lib.sh"
runs="${1:-3}"
bench_begin korvel-transfer-bench

build="$repo/build/bench"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_WERROR=OFF >/dev/null
cmake --build "$build" --target KorvelFtpServer ftp_engine_test_host >/dev/null

# One folder served by all: a read-only root (vsftpd refuses a writable chroot), "pub" for uploads;
# "endless.bin" is sparse, long enough for 30 s at 50 MB/s.
root="$work/root"
mkdir -p "$root/pub"
chmod 755 "$root"
chmod 777 "$root/pub"
head -c $((1 << 30)) /dev/urandom > "$work/big.bin"
cp "$work/big.bin" "$root/big.bin"
truncate -s 4G "$root/endless.bin"
chmod 644 "$root/big.bin" "$root/endless.bin"

start_vsftpd "$root" write_enable=YES anon_upload_enable=YES anon_other_write_enable=YES anon_umask=022 \
    allow_writeable_chroot=YES pasv_enable=YES idle_session_timeout=600

start_pureftpd "$root"

coproc ENGINE { exec "$build/ftp/engine/tests/ftp_engine_test_host" --home "$root"; }
epid=$ENGINE_PID
pids+=("$epid")
read -r _ eport <&"${ENGINE[0]}"

# start_program NAME SAFE: the program headless on a data folder of its own (settings, accounts:
# "bench" without limits, "limit1" and "limit50" with their limits in bytes per second); sets
# `pport` and `ppid` once the FTP port accepts connections.
start_program() {
    local name="$1" safe="$2" data="$work/$1"
    mkdir -p "$data/data" "$data/home" "$data/run"
    pport="$(free_port)"
    printf '[ftpsettings]\r\nserverport=%s\r\nstartonstartup=1\r\ndisableupdatecheck=1\r\nlogtofile=0\r\ntimeout_idle=600\r\nsafefiletransfer=%s\r\n' \
        "$pport" "$safe" > "$data/data/FtpSettings.LST"
    {
        printf '[ftpmembers]\r\nftpmembers=3\r\n'
        local i=0 user limit
        for user in bench:0 limit1:1000000 limit50:50000000; do
            limit="${user#*:}"
            printf '[ftpmember%s]\r\nuser=%s\r\npass=secret\r\nenabled=1\r\nhome=%s/\r\nallow_download=1\r\n' \
                "$i" "${user%%:*}" "$root"
            printf 'allow_upload=1\r\nallow_changedirectory=1\r\nallow_rename=1\r\nallow_deletefile=1\r\n'
            printf 'download=%s\r\nupload=%s\r\n' "$limit" "$limit"
            i=$((i + 1))
        done
    } > "$data/data/FtpMembers.LST"
    env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME HOME="$data/home" XDG_RUNTIME_DIR="$data/run" \
        KORVEL_DATA_HOME="$data/home" KORVEL_COMMAND_PORT="$(free_port)" \
        "$build/app/KorvelFtpServer" "$data/data" >/dev/null 2>&1 &
    ppid=$!
    pids+=("$ppid")
    for _ in $(seq 100); do
        (exec 3<>/dev/tcp/127.0.0.1/"$pport") 2>/dev/null && return
        sleep 0.1
    done
    echo "the program ($name) did not start" >&2
    exit 1
}
start_program program-plain 0
plain_port="$pport" plain_pid="$ppid"
start_program program-safe 1
safe_port="$pport" safe_pid="$ppid"

uptime
echo "vsftpd port $vport; pure-ftpd port $pfport; engine host port $eport; program ports $plain_port (safe uploads off), $safe_port (on); $(nproc) cores"
python3 "$repo/bench/transfer_bench.py" --runs "$runs" --big "$work/big.bin" --root "$root" --limits "$plain_port" \
    --server "engine host,$eport,$epid,anna,secret,pub" \
    --server "vsftpd,$vport,$vpid,anonymous,x,pub" \
    --server "pure-ftpd,$pfport,$pfpid,bench,secret,pub" \
    --server "program,$plain_port,$plain_pid,bench,secret,pub" \
    --server "program safe uploads,$safe_port,$safe_pid,bench,secret,pub"
uptime
