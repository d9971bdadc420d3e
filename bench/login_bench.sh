#!/usr/bin/env bash
# Benchmark of logins and of the per-command cost after a login, against vsftpd (not a test).
#   bench/login_bench.sh [runs]
# Builds the sequence host (start sequence + session policy over a data folder) in Release, gives
# it an account whose password is stored as an argon2id hash (a first run with a plain legacy
# password, stopped with SIGTERM, hashes it), configures vsftpd on a free high port with anonymous
# access, and reports: logins per second with a fresh session per login (1 and 8 clients), the
# first (cold) login, a repeated (warm) login and a wrong password, and the round trip of CWD
# and NOOP after the login.
# Needs: vsftpd, python3; run as root (vsftpd drops to the "ftp" user).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/packages.sh"
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}" "${KORVEL_TEST_PACKAGES[@]}" vsftpd gcc
source "$repo/bench/bench_lib.sh"
runs="${1:-3}"
bench_begin korvel-login-bench

host_bin="${SEQUENCE_HOST:-}"
if [ -z "$host_bin" ]; then
    cmake -S "$repo" -B "$repo/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_WERROR=OFF >/dev/null
    cmake --build "$repo/build/bench" --target server_sequence_host >/dev/null
    host_bin="$repo/build/bench/app/tests/server_sequence_host"
fi

root="$work/root"
data="$work/data"
mkdir -p "$root" "$data"
chmod 755 "$root"
printf '[ftpsettings]\r\nserverport=0\r\nautoban=0\r\nlog_onlyimportant=1\r\n' > "$data/FtpSettings.LST"
printf '[ftpmembers]\r\nftpmembers=2\r\n[ftpmember0]\r\nuser=bob\r\npass=secret\r\nenabled=1\r\nhome=%s/\r\nallow_download=1\r\nallow_changedirectory=1\r\n[ftpmember1]\r\nuser=Anonymous\r\npass=\r\nenabled=1\r\nhome=%s/\r\nallow_download=1\r\nallow_changedirectory=1\r\n' "$root" "$root" > "$data/FtpMembers.LST"

# First run: the plain legacy password is hashed when the accounts are saved at SIGTERM.
"$host_bin" "$data" > "$work/first.log" &
first=$!
for _ in $(seq 100); do grep -q '^PORT' "$work/first.log" && break; sleep 0.05; done
kill -TERM "$first"
wait "$first"
grep -q 'pass=\$argon2id\$' "$data/FtpMembers.LST" || { echo "the password was not hashed"; exit 1; }

start_vsftpd "$root"

"$host_bin" "$data" > "$work/host.log" &
hpid=$!
pids+=("$hpid")
for _ in $(seq 100); do grep -q '^PORT' "$work/host.log" && break; sleep 0.05; done
hport="$(sed -n 's/^PORT //p' "$work/host.log")"

echo "korvel pid $hpid port $hport; vsftpd pid $vpid port $vport; $(machine_load)"
python3 "$repo/bench/login_bench.py" --runs "$runs" \
    --server "vsftpd anonymous,$vport,anonymous,x" \
    --server "korvel hashed,$hport,bob,secret" \
    --server "korvel Anonymous,$hport,anonymous,x"
echo "after: $(machine_load)"
