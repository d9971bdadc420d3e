"""What a session costs the server: CPU per session under a burst of concurrent sessions, and the
memory the process keeps after it. Started by session_cost_bench.sh; prints figures and ratios.

For each server in turn: resident memory idle, then `sessions` concurrent sessions that each log
in and download `downloads` times a 64 KiB file; the server's CPU time (user + system, its
reaped children included) over the burst divided by the sessions; resident memory at the end of
the burst and again `settle` seconds later. CPU is counted over the server's whole process tree,
sampled as transfer_bench.py does (vsftpd serves each session in processes of its own)."""

import argparse
import os
import statistics
import time

from engine_bench import many_sessions
from transfer_bench import measured

def tree(root):
    pids, changed = {root}, True
    while changed:
        changed = False
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) not in pids:
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                except OSError:
                    continue
                if ppid in pids:
                    pids.add(int(entry))
                    changed = True
    return pids


def rss_kib(root):
    total = 0
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def time_wait_sockets():
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            count += sum(1 for line in f if line.split()[3] == "06")
    return count


def wait_for_time_wait_to_drain(limit=500, longest=70):
    deadline = time.monotonic() + longest
    while time_wait_sockets() > limit and time.monotonic() < deadline:
        time.sleep(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", action="append", required=True, help="name,port,pid,user,password")
    ap.add_argument("--sessions", type=int, default=200)
    ap.add_argument("--downloads", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--settle", type=float, default=60)
    args = ap.parse_args()
    servers = []
    for entry in args.server:
        name, port, pid, user, password = entry.split(",")
        servers.append(dict(name=name, port=int(port), pid=int(pid), user=user, password=password,
                            idle=rss_kib(int(pid)), cpu=[], errors=0))
    # Rounds go over all servers in turn, so a change in the machine's load hits each alike, and
    # each round starts with the next server, so no server always comes last.
    for round_no in range(args.runs):
        for s in servers[round_no % len(servers):] + servers[:round_no % len(servers)]:
            # Every burst leaves thousands of data connections in TIME_WAIT; a server measured
            # while another's are still there pays for the system's longer search for a free port.
            wait_for_time_wait_to_drain()
            (_, failed, sample), cpu = measured(
                s["pid"], lambda: many_sessions(s["port"], s["user"], s["password"], args.sessions,
                                                args.downloads, "small.bin", timeout=120))
            s["cpu"].append(cpu * 1000 / args.sessions)
            s["errors"] += failed
            if failed:
                print(f"{s['name']}: {failed} failed sessions, e.g. {sample}")
    for s in servers:
        s["after"] = rss_kib(s["pid"])
    time.sleep(args.settle)
    for s in servers:
        s["settled"] = rss_kib(s["pid"])
    print(f"{args.sessions} sessions x {args.downloads} downloads of 64 KiB, {args.runs} rounds; "
          f"load before/after: see the script's lines")
    print(f"{'server':10} {'CPU ms/session':>15} {'RSS idle':>10} {'after':>10} {f'+{args.settle:.0f} s':>10} {'settled/idle':>13}")
    for s in servers:
        cpu = statistics.median(s["cpu"])
        s["cpu_median"] = cpu
        print(f"{s['name']:10} {cpu:15.2f} {s['idle'] / 1024:9.1f}M {s['after'] / 1024:9.1f}M "
              f"{s['settled'] / 1024:9.1f}M {s['settled'] / max(1, s['idle']):13.2f}")
    first = servers[-1]
    for s in servers[:-1]:
        print(f"CPU per session {first['name']} / {s['name']}: {first['cpu_median'] / max(1e-9, s['cpu_median']):.2f}")


if __name__ == "__main__":
    main()
