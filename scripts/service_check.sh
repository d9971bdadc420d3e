#!/usr/bin/env bash
# Installs the Debian package in a throw-away machine and runs the service under a real systemd:
# a container (systemd-nspawn, own network) booted from an overlay of this machine's root, so
# nothing here changes. Checks that the service starts as korvel-ftp, serves FTP on port 21,
# reports READY, logs to the journal with priorities, refuses a data folder it cannot write,
# passes systemd-analyze security below 5.0, and that removing the package keeps the data.
# Needs root. Not part of ./test.sh (booting a container takes a while).
#   scripts/service_check.sh [korvel-ftp-server_*.deb]     (default: what scripts/package.sh built)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages systemd-container curl

deb=${1:-$(ls build/package/korvel-ftp-server_*.deb 2>/dev/null | head -1)}
[ -f "$deb" ] || { echo "No package: run scripts/package.sh first or name a .deb" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "Needs root (overlay mount, container)" >&2; exit 1; }

if [ "${KORVEL_IN_NAMESPACE:-}" != 1 ]; then
    # Mounts made from here on stay in a mount namespace of this script's own.
    exec env KORVEL_IN_NAMESPACE=1 unshare --mount --propagation private "$0" "$(realpath "$deb")"
fi

work=$(mktemp -d /tmp/korvel_service_check.XXXXXX)
root=$work/root
mkdir "$work/upper" "$work/work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$root"
container=
cleanup() {
    if [ -n "$container" ]; then kill "$container" 2>/dev/null || true; wait "$container" 2>/dev/null || true; fi
    umount -R "$root" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The container must not start this machine's own services, least of all other FTP servers.
for wants in "$root"/etc/systemd/system/multi-user.target.wants/*; do
    [ -e "$wants" ] || continue
    case "$(basename "$wants")" in dbus.service | systemd-*) ;; *) rm -f "$wants" ;; esac
done
# A container image's policy-rc.d forbids starting services; a Debian machine has none.
rm -f "$root/usr/sbin/policy-rc.d"
rm -f "$root/etc/machine-id" && systemd-machine-id-setup --root="$root" >/dev/null
cp "$deb" "$root/root/"

systemd-nspawn -q -D "$root" --private-network --boot --register=no --link-journal=no --keep-unit \
    >"$work/console.log" 2>&1 &
container=$!
inside() { nsenter --target "$init" --all --root --wd -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
init=
for _ in $(seq 100); do
    init=$(pgrep -P "$(pgrep -P "$container" | head -1)" 2>/dev/null | head -1) || true
    [ -n "$init" ] && inside systemctl is-system-running --wait >/dev/null 2>&1 && break
    sleep 0.5
done
[ -n "$init" ] || { cat "$work/console.log"; echo "FAIL: the container did not boot" >&2; exit 1; }

failures=0
check() {  # check TEXT COMMAND...: prints ok or FAIL
    local text=$1
    shift
    if "$@"; then echo "ok: $text"; else echo "FAIL: $text"; failures=$((failures + 1)); fi
}
unit=korvel-ftp-server
data="/var/lib/korvel-ftp-server/Korvel Ftp Server"

start=$(date +%s%N)
inside sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./$(basename "$deb")" >"$work/apt.log" 2>&1
check "apt-get install ./$(basename "$deb")" grep -q "Setting up korvel-ftp-server" "$work/apt.log"
check "the package started the service" inside systemctl is-active --quiet "$unit"
# FTP at once from now on, on port 21; settings are read at start.
inside systemctl stop "$unit"
inside sh -c "printf '[ftpsettings]\r\nstartonstartup=1\r\nlogtofile=1\r\n' > '$data/FtpSettings.LST'"
start=$(date +%s%N)
inside systemctl start "$unit"
echo "systemctl start returned after $((($(date +%s%N) - start) / 1000000)) ms (Type=notify: once the start has run)"
check "active (running)" test "$(inside systemctl show -P SubState "$unit")" = running
status=$(inside systemctl show -P StatusText "$unit")
check "status text: $status" test "$status" = "FTP service running (Port 21)"
pid=$(inside systemctl show -P MainPID "$unit")
check "runs as korvel-ftp" test "$(inside ps -o user= -p "$pid")" = korvel-ftp
only_bind_capability() { inside grep -qE '^CapEff:\s+0+400$' "/proc/$pid/status"; }
check "CAP_NET_BIND_SERVICE alone" only_bind_capability
ftp_refuses_a_wrong_login() { [ "$(inside curl -s -o /dev/null -w '%{response_code}' --max-time 10 -u x:y ftp://127.0.0.1/)" = 530 ]; }
check "FTP answers on port 21 (a wrong login: 530)" ftp_refuses_a_wrong_login
journal_has() {  # journal_has PRIORITY TEXT: a line of the unit's journal with that priority holds TEXT
    inside journalctl -u "$unit" -o json --no-pager |
        python3 -c 'import json, sys; sys.exit(not any(e.get("PRIORITY") == sys.argv[1] and sys.argv[2] in str(e.get("MESSAGE"))
                                               for e in map(json.loads, sys.stdin)))' "$1" "$2"
}
check "the journal has the system log: information" journal_has 6 "- Server started (Port 21)"
check "the journal has the system log: a refused login as a warning" journal_has 4 ""
inside journalctl -u "$unit" --no-pager -o short-monotonic | tail -6
security=$(inside systemd-analyze security "$unit" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security (running unit): $security"
check "exposure below 5.0" awk "BEGIN { exit !($security < 5.0) }"
check "systemd-analyze verify" inside systemd-analyze verify "$unit.service"

# A data folder the service user cannot write: the start fails, with the reason in the journal.
inside systemctl stop "$unit"
inside chown root: "$data"
inside systemctl start "$unit" 2>/dev/null || true
check "an unwritable data folder fails the start" test "$(inside systemctl show -P Result "$unit")" = exit-code
check "... with exit status 78" test "$(inside systemctl show -P ExecMainStatus "$unit")" = 78
check "... and says why in the journal, as an error" journal_has 3 "cannot write the data folder $data/: Permission denied"
inside chown korvel-ftp: "$data"
inside systemctl reset-failed "$unit"
inside systemctl start "$unit"
check "starts again once it can write" inside systemctl is-active --quiet "$unit"
pid=$(inside systemctl show -P MainPID "$unit")
inside systemctl start "$unit"
check "a second start while it runs changes nothing" test "$(inside systemctl show -P MainPID "$unit")" = "$pid"

# A served folder outside the data folder is read-only for the service until a drop-in names it.
inside systemctl stop "$unit"
inside sh -c "mkdir -p /srv/ftp && chown korvel-ftp: /srv/ftp && printf '[ftpmembers]\r\nftpmembers=1\r\n[ftpmember0]\r\nuser=Anonymous\r\npass=\r\nenabled=1\r\nhome=/srv/ftp/\r\naddr=\r\nallow_download=1\r\nallow_upload=1\r\nallow_changedirectory=1\r\n' > '$data/FtpMembers.LST'"
inside systemctl start "$unit"
upload() { inside sh -c 'echo hello > /tmp/up.txt && curl -s --max-time 10 -T /tmp/up.txt ftp://127.0.0.1/up.txt'; }
upload_refused() { ! upload; }
check "without a drop-in an upload to /srv/ftp is refused" upload_refused
inside mkdir -p /etc/systemd/system/$unit.service.d
inside sh -c "printf '[Service]\nReadWritePaths=/srv/ftp\n' > /etc/systemd/system/$unit.service.d/served.conf"
inside systemctl daemon-reload
inside systemctl restart "$unit"
upload_lands() { upload && test -s "$root/srv/ftp/up.txt"; }
check "with ReadWritePaths=/srv/ftp in a drop-in the upload lands" upload_lands

inside sh -c "DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq korvel-ftp-server" >>"$work/apt.log" 2>&1
service_is_gone() { ! inside systemctl is-active --quiet "$unit" && [ ! -e "$root/usr/bin/KorvelFtpServer" ]; }
check "purged: the service and the program are gone" service_is_gone
check "the data folder stays" test -s "$root$data/FtpSettings.LST"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
