#!/usr/bin/env bash
# Benchmark of FTP over TLS (not a test), in one run on loopback:
#   bench/ftps_bench.sh [runs] [MiB]  (default 3 runs of a 1024 MiB file)
# Builds the program and the engine's test host in Release (build/bench), serves one folder over
# FTPS with the program (explicit TLS; a second instance with implicit TLS for the handshake
# rate), the bare engine host, vsftpd (explicit, and a second one implicit) and pure-ftpd
# (explicit), and reports medians and ratios: RETR and STOR of a 1 GiB file with PROT P over
# TLS 1.3 with AES-256-GCM, with curl and with lftp, the server's CPU time, new TLS sessions per
# second with resumption off and on, and OpenSSL's own AES-256-GCM speed as the ceiling. The load
# of the machine (uptime) is printed before and after: other work on it shows in the figures.
# Needs: vsftpd, curl, lftp, openssl, python3 (installed when missing) and pure-ftpd (unpacked,
# see bench_lib.sh); run as root.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/packages.sh"
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}" "${KORVEL_TEST_PACKAGES[@]}" vsftpd
source "$repo/bench/bench_lib.sh"
runs="${1:-3}"
mib="${2:-1024}"
bench_begin korvel-ftps-bench
chmod 755 "$work"  # the peers write uploads after dropping their rights: they must reach pub/

build="$repo/build/bench"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_WERROR=OFF >/dev/null
cmake --build "$build" --target KorvelFtpServer ftp_engine_test_host >/dev/null

# One folder served by all: a read-only root (vsftpd refuses a writable chroot), "pub" for uploads.
root="$work/root"
mkdir -p "$root/pub"
chmod 755 "$root"
chmod 777 "$root/pub"
head -c $((mib << 20)) /dev/urandom > "$work/big.bin"
cp "$work/big.bin" "$root/big.bin"
chmod 644 "$root/big.bin"
# One certificate for all (EC P-256, as a current certificate authority would issue).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=localhost" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/key.pem"  # vsftpd reads it after dropping its rights

vsftpd_tls=(write_enable=YES anon_upload_enable=YES anon_other_write_enable=YES anon_umask=022
    allow_writeable_chroot=YES pasv_enable=YES idle_session_timeout=600 ssl_enable=YES allow_anon_ssl=YES
    force_anon_logins_ssl=YES force_anon_data_ssl=YES require_ssl_reuse=NO ssl_ciphers=HIGH
    "rsa_cert_file=$work/cert.pem" "rsa_private_key_file=$work/key.pem")
start_vsftpd "$root" "${vsftpd_tls[@]}"
vsftpd_port=$vport vsftpd_pid=$vpid
start_vsftpd "$root" "${vsftpd_tls[@]}" implicit_ssl=YES
vsftpd_implicit=$vport

start_pureftpd "$root" -Y 2 -2 "$work/cert.pem,$work/key.pem"

coproc ENGINE { exec "$build/ftp/engine/tests/ftp_engine_test_host" --home "$root" --tls explicit; }
epid=$ENGINE_PID
pids+=("$epid")
read -r _ eport <&"${ENGINE[0]}"

# start_program NAME IMPLICIT: the program headless on a data folder of its own, TLS on a port of
# its own (explicit AUTH TLS, or implicit), account "bench" without limits; sets `tport` (TLS) and
# `ppid` once the TLS port accepts connections.
start_program() {
    local name="$1" implicit="$2" data="$work/$1" auth=1
    [ "$implicit" = 1 ] && auth=0
    mkdir -p "$data/data" "$data/home" "$data/run"
    tport="$(free_port)"
    printf '[ftpsettings]\r\nserverport=%s\r\nstartonstartup=1\r\ndisableupdatecheck=1\r\nlogtofile=0\r\ntimeout_idle=600\r\n' \
        "$(free_port)" > "$data/data/FtpSettings.LST"
    printf 'ssl_enable=1\r\nssl_port=%s\r\nssl_auth_tls=%s\r\nssl_auth_ssl=0\r\nssl_implicit_ssl=%s\r\nssl_cert=%s\r\nssl_key=%s\r\nssl_pass=\r\n' \
        "$tport" "$auth" "$implicit" "$work/cert.pem" "$work/key.pem" >> "$data/data/FtpSettings.LST"
    printf '[ftpmembers]\r\nftpmembers=1\r\n[ftpmember0]\r\nuser=bench\r\npass=secret\r\nenabled=1\r\nhome=%s/\r\n' \
        "$root" > "$data/data/FtpMembers.LST"
    printf 'allow_download=1\r\nallow_upload=1\r\nallow_changedirectory=1\r\nallow_rename=1\r\nallow_deletefile=1\r\n' \
        >> "$data/data/FtpMembers.LST"
    env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME HOME="$data/home" XDG_RUNTIME_DIR="$data/run" \
        KORVEL_DATA_HOME="$data/home" KORVEL_COMMAND_PORT="$(free_port)" \
        "$build/app/KorvelFtpServer" "$data/data" >/dev/null 2>&1 &
    ppid=$!
    pids+=("$ppid")
    for _ in $(seq 100); do
        (exec 3<>/dev/tcp/127.0.0.1/"$tport") 2>/dev/null && return
        sleep 0.1
    done
    echo "the program ($name) did not start" >&2
    exit 1
}
start_program program 0
program_port=$tport program_pid=$ppid
start_program program-implicit 1
program_implicit=$tport

uptime
echo "program port $program_port (implicit $program_implicit); engine host $eport; vsftpd $vsftpd_port (implicit $vsftpd_implicit); pure-ftpd $pfport; $(nproc) cores"
python3 "$repo/bench/ftps_bench.py" --runs "$runs" --big "$work/big.bin" --root "$root" \
    --server "program,$program_port,$program_pid,bench,secret,pub,$program_implicit" \
    --server "engine host,$eport,$epid,anna,secret,pub" \
    --server "vsftpd,$vsftpd_port,$vsftpd_pid,anonymous,x,pub,$vsftpd_implicit" \
    --server "pure-ftpd,$pfport,$pfpid,bench,secret,pub"
uptime
