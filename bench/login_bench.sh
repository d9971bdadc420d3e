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
runs="${1:-3}"
work="$(mktemp -d /tmp/korvel-login-bench.XXXXXX)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

host_bin="${SEQUENCE_HOST:-}"
if [ -z "$host_bin" ]; then
    cmake -S "$repo" -B "$repo/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_WERROR=OFF >/dev/null
    cmake --build "$repo/build/bench" --target server_sequence_host >/dev/null
    host_bin="$repo/build/bench/app/server_sequence_host"
fi
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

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

vport="$(free_port)"
cat > "$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$vport
background=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
anon_root=$root
seccomp_sandbox=NO
max_clients=0
max_per_ip=0
xferlog_enable=NO
dirmessage_enable=NO
secure_chroot_dir=/var/run/vsftpd/empty
pam_service_name=vsftpd
CONF
mkdir -p /var/run/vsftpd/empty
vsftpd "$work/vsftpd.conf" &
vpid=$!
pids+=("$vpid")

"$host_bin" "$data" > "$work/host.log" &
hpid=$!
pids+=("$hpid")
for _ in $(seq 100); do grep -q '^PORT' "$work/host.log" && break; sleep 0.05; done
hport="$(sed -n 's/^PORT //p' "$work/host.log")"

for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/"$vport") 2>/dev/null && break
    sleep 0.1
done
echo "korvel pid $hpid port $hport; vsftpd pid $vpid port $vport; $(nproc) cores"
python3 "$repo/bench/login_bench.py" --runs "$runs" \
    --server "vsftpd anonymous,$vport,anonymous,x" \
    --server "korvel hashed,$hport,bob,secret" \
    --server "korvel Anonymous,$hport,anonymous,x"
