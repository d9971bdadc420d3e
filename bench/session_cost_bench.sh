#!/usr/bin/env bash
# What a session costs (not a test): the engine's test host (Release) against vsftpd and pyftpdlib
# on loopback in one run. 200 concurrent sessions, each logging in and downloading a 64 KiB file 20
# times, three rounds over the servers in turn (each round begins with the next server, and each
# burst waits for the earlier ones' TIME_WAIT connections to drain); per server the CPU time per session (median of the
# rounds) and the resident memory idle, after the load and a minute later.
#   bench/session_cost_bench.sh [sessions] [settle_seconds]
# Run as root (vsftpd drops to the "ftp" user).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/packages.sh"
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}" vsftpd python3-pyftpdlib
source "$repo/bench/bench_lib.sh"
sessions="${1:-200}"
settle="${2:-60}"
bench_begin korvel-session-bench

host_bin="${ENGINE_HOST:-}"
if [ -z "$host_bin" ]; then
    cmake -S "$repo" -B "$repo/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_WERROR=OFF >/dev/null
    cmake --build "$repo/build/bench" --target ftp_engine_test_host >/dev/null
    host_bin="$repo/build/bench/ftp/engine/tests/ftp_engine_test_host"
fi

root="$work/root"
mkdir -p "$root"
chmod 755 "$root"
head -c 65536 /dev/urandom > "$root/small.bin"
chmod 644 "$root/small.bin"

start_vsftpd "$root" pasv_enable=YES idle_session_timeout=600

pport="$(free_port)"
/usr/bin/python3 - "$root" "$pport" <<'PY' &
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
import logging
logging.disable(logging.CRITICAL)
authorizer = DummyAuthorizer()
authorizer.add_user("anna", "secret", sys.argv[1], perm="elr")
FTPHandler.authorizer = authorizer
server = FTPServer(("127.0.0.1", int(sys.argv[2])), FTPHandler)
server.max_cons = 0
server.serve_forever()
PY
ppid=$!
pids+=("$ppid")

coproc ENGINE { exec "$host_bin" --home "$root"; }
epid=$ENGINE_PID
pids+=("$epid")
read -r _ eport <&"${ENGINE[0]}"
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/"$pport") 2>/dev/null && break; sleep 0.1; done

# ENGINE_HOST_BEFORE: a second build of the host (an earlier commit), measured in the same run.
earlier=()
if [ -n "${ENGINE_HOST_BEFORE:-}" ]; then
    coproc BEFORE { exec "$ENGINE_HOST_BEFORE" --home "$root"; }
    pids+=("$BEFORE_PID")
    read -r _ bport <&"${BEFORE[0]}"
    earlier=(--server "before,$bport,$BEFORE_PID,anna,secret")
fi

echo "engine pid $epid port $eport; vsftpd pid $vpid; pyftpdlib pid $ppid; $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$repo/bench/session_cost_bench.py" --sessions "$sessions" --settle "$settle" \
    --server "vsftpd,$vport,$vpid,anonymous,x" \
    --server "pyftpdlib,$pport,$ppid,anna,secret" \
    "${earlier[@]}" \
    --server "engine,$eport,$epid,anna,secret"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
