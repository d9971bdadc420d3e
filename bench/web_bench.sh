#!/usr/bin/env bash
# Benchmark of the web interface (not a test): requests per second and latency with wrk, keep-alive,
# on the start sequence host built in Release with 100 accounts whose passwords are argon2id hashes.
#   bench/web_bench.sh [seconds per measurement]
# Reports: the main page of a logged-in browser (the members list of 100 accounts and the counters;
# it must not verify a password), the login page of a browser without a session (a new session per
# request), a login (the login form with the right password: one argon2id verification each) and a
# wrong login. The peer: nginx (one worker) serving a static copy of the same main page
# with the same wrk settings, the floor of sending those bytes over keep-alive HTTP. The ratios put
# each measurement beside the main page, and the main page beside the peer.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/packages.sh"
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}" python3 wrk curl
source "$repo/bench/bench_lib.sh"
seconds="${1:-10}"
bench_begin korvel-web-bench

host_bin="${SEQUENCE_HOST:-}"
if [ -z "$host_bin" ]; then
    cmake -S "$repo" -B "$repo/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_WERROR=OFF >/dev/null
    cmake --build "$repo/build/bench" --target server_sequence_host >/dev/null
    host_bin="$repo/build/bench/app/tests/server_sequence_host"
fi

data="$work/data"
mkdir -p "$data" "$work/home"
web_port="$(free_port)"
{
    printf '[ftpmembers]\r\nftpmembers=100\r\n'
    for i in $(seq 0 99); do
        printf '[ftpmember%d]\r\nuser=member%03d\r\npass=password-%d\r\nenabled=1\r\nhome=%s/\r\naddr=\r\n' \
            "$i" "$i" "$i" "$work/home"
        printf 'allow_download=1\r\nallow_changedirectory=1\r\nvirtualdir=pub=%s/;\r\nfilecontrol=.exe;.bat;\r\n' "$work/home"
    done
} > "$data/FtpMembers.LST"
printf '[ftpsettings]\r\nserverport=0\r\nautoban=0\r\nlog_onlyimportant=1\r\n' > "$data/FtpSettings.LST"

wait_for() {  # wait_for FILE PATTERN
    for _ in $(seq 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    echo "timed out waiting for '$2' in $1:" >&2
    cat "$1" >&2
    return 1
}

# First run: the plain passwords are hashed when the accounts are saved at SIGTERM; member000's
# hash becomes the administrator's stored field.
"$host_bin" "$data" > "$work/first.log" &
first=$!
wait_for "$work/first.log" '^PORT'
kill -TERM "$first"
wait "$first"
admin_hash="$(grep -m1 -a 'pass=\$argon2id\$' "$data/FtpMembers.LST" | sed 's/^pass=//; s/\r$//')"
[ -n "$admin_hash" ] || { echo "the passwords were not hashed" >&2; exit 1; }
printf '[ftpsettings]\r\nserverport=0\r\nautoban=0\r\nlog_onlyimportant=1\r\nwebinterfaceenabled=1\r\nwebinterfaceport=%s\r\nwebinterfaceusers=admin=%s;\r\n' \
    "$web_port" "$admin_hash" > "$data/FtpSettings.LST"

"$host_bin" "$data" > "$work/host.log" &
pids+=($!)
wait_for "$work/host.log" "Web interface started (Port $web_port"
url="http://127.0.0.1:$web_port/"

cookie="$(python3 - "$url" <<'PY'
import sys, urllib.request
answer = urllib.request.urlopen(sys.argv[1], data=b"username=admin&password=password-0", timeout=30)
page = answer.read().decode()
assert "Members list:" in page, page[:300]
assert page.count('name="viewmember"') == 101, page.count('name="viewmember"')
print(answer.headers["Set-Cookie"].split(";")[0])
PY
)"
mkdir -p "$work/www"
curl -s -H "Cookie: $cookie" "$url" > "$work/www/index.html"
echo "main page: $(wc -c < "$work/www/index.html") bytes; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg); ${seconds}s per measurement"
start_nginx "$work/www"
peer_url="http://127.0.0.1:$ngport/"
cmp -s "$work/www/index.html" <(curl -s "$peer_url") || { echo "nginx does not serve the page" >&2; exit 1; }

# post_script FILE BODY: a wrk script that posts BODY as a form.
post_script() {
    printf 'wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\nwrk.body = "%s"\n' "$2" > "$1"
}
post_script "$work/login.lua" "username=admin&password=password-0"
post_script "$work/wrong.lua" "username=admin&password=wrong"

# measure NAME CONNECTIONS [wrk arguments...]: one wrk run against $target (default: our page);
# prints requests/s and latency.
declare -A rate
measure() {
    local name="$1" connections="$2"
    shift 2
    wrk -t"$(( connections < 2 ? 1 : 2 ))" -c"$connections" -d"${seconds}s" --latency "$@" "${target:-$url}" > "$work/$name.txt"
    local rps avg p50 p99 errors
    rps="$(awk '/^Requests\/sec/ {print $2}' "$work/$name.txt")"
    avg="$(awk '/^    Latency/ {print $2}' "$work/$name.txt")"
    p50="$(awk '/^ +50%/ {print $2}' "$work/$name.txt")"
    p99="$(awk '/^ +99%/ {print $2}' "$work/$name.txt")"
    errors="$(grep -E 'Non-2xx|Socket errors' "$work/$name.txt" | tr -s ' ' | tr '\n' ';' || true)"
    rate[$name]="$rps"
    printf '%-34s %10s req/s   latency avg %8s  p50 %8s  p99 %8s  %s\n' "$name" "$rps" "$avg" "$p50" "$p99" "$errors"
}

measure "main page (logged in, 16 conn)" 16 -H "Cookie: $cookie"
measure "main page (logged in, 1 conn)" 1 -H "Cookie: $cookie"
measure "login page (no session, 16 conn)" 16
measure "login (right password, 4 conn)" 4 -s "$work/login.lua"
measure "login (wrong password, 4 conn)" 4 -s "$work/wrong.lua"
target="$peer_url" measure "nginx, same page static (16 conn)" 16
target="$peer_url" measure "nginx, same page static (1 conn)" 1
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

main="${rate[main page (logged in, 16 conn)]}"
python3 - "$main" "${rate[login page (no session, 16 conn)]}" "${rate[login (right password, 4 conn)]}" \
    "${rate[main page (logged in, 1 conn)]}" "${rate[nginx, same page static (16 conn)]}" \
    "${rate[nginx, same page static (1 conn)]}" <<'PY'
import sys
main, page, login, main1, peer, peer1 = (float(x) for x in sys.argv[1:])
print("ratios to the main page (requests/s): login page %.2f, login %.4f (one login costs as much as %.1f main pages)"
      % (page / main, login / main, main / login))
print("main page / nginx static copy (requests/s): %.2f at 16 connections, %.2f at 1 connection"
      % (main / peer, main1 / peer1))
PY
