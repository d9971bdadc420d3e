#!/usr/bin/env bash
# Benchmark of the access policy's cost per command against the bare engine and vsftpd, on
# loopback, in one run (not a test).
#   bench/access_bench.sh [runs]
# Builds in Release (build/bench) the engine's test host (no policy) and the sequence host (the
# start sequence with the whole session, path and access policy over a data folder), serves one
# folder with both and with vsftpd (anonymous, uploads and deletions allowed in "pub"), gives the
# policy's account every right and three virtual directories, and reports the median round trip
# of NOOP, CWD, SIZE, MDTM and DELE on a logged-in session and the server's CPU time per command,
# the ratios and what the policy adds.
# Needs: vsftpd, python3; run as root (vsftpd drops to the "ftp" user).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/packages.sh"
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}" "${KORVEL_TEST_PACKAGES[@]}" vsftpd
source "$repo/bench/bench_lib.sh"
runs="${1:-3}"
bench_begin korvel-access-bench

if [ -z "${ENGINE_HOST:-}" ] || [ -z "${SEQUENCE_HOST:-}" ]; then
    cmake -S "$repo" -B "$repo/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_WERROR=OFF >/dev/null
    cmake --build "$repo/build/bench" --target ftp_engine_test_host server_sequence_host >/dev/null
fi
engine_bin="${ENGINE_HOST:-$repo/build/bench/ftp/engine/tests/ftp_engine_test_host}"
sequence_bin="${SEQUENCE_HOST:-$repo/build/bench/app/tests/server_sequence_host}"

# One folder served by all three: a read-only root (vsftpd refuses a writable chroot) with "pub",
# where every server may delete; the virtual directories lie beside it.
root="$work/root"
data="$work/data"
mkdir -p "$root/pub" "$data"
chmod 755 "$root"
chmod 777 "$root/pub"
head -c 65536 /dev/urandom > "$root/pub/small.bin"
chmod 644 "$root/pub/small.bin"
virtual=""
for name in music docs photos; do
    mkdir -p "$work/$name"
    echo "$name" > "$work/$name/readme.txt"
    virtual+="$name=$work/$name;"
done
rights=""
for right in download upload rename changedirectory makedirectory deletefile deletedirectory; do
    rights+="allow_$right=1\r\nvllow_$right=1\r\n"
done
printf '[ftpsettings]\r\nserverport=0\r\nautoban=1\r\nlog_onlyimportant=0\r\n' > "$data/FtpSettings.LST"
printf "[ftpmembers]\r\nftpmembers=1\r\n[ftpmember0]\r\nuser=bob\r\npass=secret\r\nenabled=1\r\nhome=%s/\r\n${rights}virtualdir=%s\r\n" \
    "$root" "$virtual" > "$data/FtpMembers.LST"

start_vsftpd "$root" write_enable=YES anon_upload_enable=YES anon_other_write_enable=YES anon_umask=022 \
    allow_writeable_chroot=YES idle_session_timeout=600

coproc ENGINE { exec "$engine_bin" --home "$root"; }
epid=$ENGINE_PID
pids+=("$epid")
read -r _ eport <&"${ENGINE[0]}"

"$sequence_bin" "$data" > "$work/sequence.log" &
spid=$!
pids+=("$spid")
for _ in $(seq 100); do grep -q '^PORT' "$work/sequence.log" && break; sleep 0.05; done
sport="$(sed -n 's/^PORT //p' "$work/sequence.log")"

echo "vsftpd pid $vpid port $vport; engine pid $epid port $eport; policy pid $spid port $sport; $(machine_load)"
python3 "$repo/bench/access_bench.py" --root "$root" --runs "$runs" \
    --server "vsftpd,$vport,$vpid,anonymous,x" \
    --server "engine,$eport,$epid,anna,secret" \
    --server "policy,$sport,$spid,bob,secret"
echo "after: $(machine_load)"
