#!/usr/bin/env python3
"""Command latency through the access policy (not a test): the median round trip of CWD, SIZE,
MDTM and DELE on a logged-in session, for each server given, as medians over runs and as ratios.

Usage: access_bench.py --root DIR --runs N --server NAME,PORT,PID,USER,PASSWORD [--server ...]
Also the server's CPU time per command (every thread of PID and of its child processes, from the
scheduler's statistics), which a busy machine disturbs less than the round trip.
The first server is the reference of the ratios; the difference to the bare engine is printed
for every server whose name starts with "policy", whole and less NOOP's (the session hooks that
every command pays), which leaves the path and access work. Each server deletes files of its own, made in
DIR/pub before each run.
"""
import argparse
import os
import socket
import statistics
import time

COUNT = 2000  # round trips per command and run
WARM_UP = 200


class Ctrl:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.reply()

    def reply(self):
        while True:
            end = self.buf.find(b"\r\n")
            if end >= 0:
                line, self.buf = self.buf[:end].decode("utf-8", "replace"), self.buf[end + 2:]
                if len(line) >= 4 and line[3] == "-":
                    continue  # a line of a multi-line reply
                if len(line) >= 4 and line[:3].isdigit() and line[3] == " ":
                    return line
                continue
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.reply()

    def close(self):
        try:
            self.cmd("QUIT")
        except (OSError, ConnectionError):
            pass
        self.sock.close()


def family(pid):
    """The process and its descendants (vsftpd serves each session in processes of its own)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children.get(p, [])
    return found


def cpu_ns(pids):
    """CPU time of every thread of the processes, in nanoseconds (scheduler statistics)."""
    total = 0
    for pid in pids:
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                    total += int(f.read().split()[0])
        except (OSError, ValueError):
            pass
    return total


def timed(ctrl, commands, expect, pids=None):
    """Median round trip in microseconds; with `pids`, also the server's CPU per command."""
    times = []
    before = cpu_ns(pids) if pids else 0
    for command in commands:
        began = time.perf_counter_ns()
        answer = ctrl.cmd(command)
        times.append((time.perf_counter_ns() - began) / 1000)
        if not answer.startswith(expect):
            raise RuntimeError("%s -> %s" % (command, answer))
    if pids:
        return statistics.median(times), (cpu_ns(pids) - before) / 1000 / len(commands)
    return statistics.median(times)


def measure(server, root, run):
    name, port, pid, user, password = server
    ctrl = Ctrl(port)
    try:
        assert ctrl.cmd("USER " + user)[:3] in ("331", "230")
        answer = ctrl.cmd("PASS " + password)
        if not answer.startswith("230"):
            raise RuntimeError("%s login: %s" % (name, answer))
        ctrl.cmd("TYPE I")
        pids = family(pid)
        result = {}
        cwd = ["CWD pub" if i % 2 == 0 else "CWD /" for i in range(COUNT)]
        timed(ctrl, cwd[:WARM_UP], "250")
        result["CWD"] = timed(ctrl, cwd, "250", pids)
        timed(ctrl, ["NOOP"] * WARM_UP, "200")
        result["NOOP"] = timed(ctrl, ["NOOP"] * COUNT, "200", pids)
        for verb in ("SIZE", "MDTM"):
            timed(ctrl, ["%s pub/small.bin" % verb] * WARM_UP, "213")
            result[verb] = timed(ctrl, ["%s pub/small.bin" % verb] * COUNT, "213", pids)
        tag = "%s_%d" % (name.replace(" ", "_"), run)
        for i in range(COUNT + WARM_UP):
            path = os.path.join(root, "pub", "d_%s_%d" % (tag, i))
            with open(path, "wb"):
                pass
            os.chmod(path, 0o666)
        timed(ctrl, ["DELE pub/d_%s_%d" % (tag, i) for i in range(WARM_UP)], "250")
        result["DELE"] = timed(ctrl, ["DELE pub/d_%s_%d" % (tag, i) for i in range(WARM_UP, COUNT + WARM_UP)],
                               "250", pids)
        return result
    finally:
        ctrl.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--server", action="append", required=True)
    args = parser.parse_args()
    servers = []
    for text in args.server:
        name, port, pid, user, password = text.split(",")
        servers.append((name, int(port), int(pid), user, password))
    per_run = {s[0]: [] for s in servers}
    for run in range(args.runs):
        for server in servers:  # interleaved, so a slow moment of the machine hits every server
            per_run[server[0]].append(measure(server, args.root, run))
    verbs = ("NOOP", "CWD", "SIZE", "MDTM", "DELE")
    names = [s[0] for s in servers]
    latency = {n: {v: statistics.median(r[v][0] for r in runs) for v in verbs} for n, runs in per_run.items()}
    cpu = {n: {v: statistics.median(r[v][1] for r in runs) for v in verbs} for n, runs in per_run.items()}
    reference = names[0]
    engine = next((n for n in names if n.startswith("engine")), None)
    for title, table in (("median round trip", latency), ("server CPU per command", cpu)):
        print("\n%s in microseconds (%d per command and run, median of %d runs)" % (title, COUNT, args.runs))
        print("%-6s" % "" + "".join("%16s" % n for n in names))
        for v in verbs:
            print("%-6s" % v + "".join("%16.1f" % table[n][v] for n in names))
        print("ratios to %s" % reference)
        for v in verbs:
            print("%-6s" % v + "".join("%16.2f" % (table[n][v] / table[reference][v]) for n in names))
        if engine:
            # NOOP touches no path: its difference is what the session hooks (communication log)
            # add to every command; the rest of a path command's difference is the path and
            # access work.
            print("added by the policy over the bare engine; path work = difference less NOOP's")
            for n in names:
                if n.startswith("policy"):
                    added = {v: table[n][v] - table[engine][v] for v in verbs}
                    print("%-8s" % n + "  ".join("%s %+.1f" % (v, added[v]) for v in verbs))
                    print("%-8s" % "path" + "  ".join("%s %+.1f" % (v, added[v] - added["NOOP"]) for v in verbs[1:]))


if __name__ == "__main__":
    main()
