#!/usr/bin/env python3
"""Command latency through the access policy (not a test): the median round trip of CWD, SIZE,
MDTM and DELE on a logged-in session, for each server given, as medians over runs and as ratios.

Usage: access_bench.py --root DIR --runs N --server NAME,PORT,USER,PASSWORD [--server ...]
The first server is the reference of the ratios; the difference to the bare engine is printed
for every server whose name starts with "policy". Each server deletes files of its own, made in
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


def timed(ctrl, commands, expect):
    times = []
    for command in commands:
        began = time.perf_counter_ns()
        answer = ctrl.cmd(command)
        times.append((time.perf_counter_ns() - began) / 1000)
        if not answer.startswith(expect):
            raise RuntimeError("%s -> %s" % (command, answer))
    return statistics.median(times)


def measure(server, root, run):
    name, port, user, password = server
    ctrl = Ctrl(port)
    try:
        assert ctrl.cmd("USER " + user)[:3] in ("331", "230")
        answer = ctrl.cmd("PASS " + password)
        if not answer.startswith("230"):
            raise RuntimeError("%s login: %s" % (name, answer))
        ctrl.cmd("TYPE I")
        cwd = ["CWD pub" if i % 2 == 0 else "CWD /" for i in range(COUNT)]
        timed(ctrl, cwd[:WARM_UP], "250")
        result = {"CWD": timed(ctrl, cwd, "250")}
        for verb in ("SIZE", "MDTM"):
            timed(ctrl, ["%s pub/small.bin" % verb] * WARM_UP, "213")
            result[verb] = timed(ctrl, ["%s pub/small.bin" % verb] * COUNT, "213")
        tag = "%s_%d" % (name.replace(" ", "_"), run)
        for i in range(COUNT + WARM_UP):
            path = os.path.join(root, "pub", "d_%s_%d" % (tag, i))
            with open(path, "wb"):
                pass
            os.chmod(path, 0o666)
        timed(ctrl, ["DELE pub/d_%s_%d" % (tag, i) for i in range(WARM_UP)], "250")
        result["DELE"] = timed(ctrl, ["DELE pub/d_%s_%d" % (tag, i) for i in range(WARM_UP, COUNT + WARM_UP)], "250")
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
        name, port, user, password = text.split(",")
        servers.append((name, int(port), user, password))
    per_run = {s[0]: [] for s in servers}
    for run in range(args.runs):
        for server in servers:  # interleaved, so a slow moment of the machine hits every server
            per_run[server[0]].append(measure(server, args.root, run))
    verbs = ("CWD", "SIZE", "MDTM", "DELE")
    medians = {name: {v: statistics.median(r[v] for r in runs) for v in verbs} for name, runs in per_run.items()}
    names = [s[0] for s in servers]
    reference = names[0]
    engine = next((n for n in names if n.startswith("engine")), None)
    print("\nmedian round trip in microseconds (%d per command and run, median of %d runs)" % (COUNT, args.runs))
    print("%-6s" % "" + "".join("%16s" % n for n in names))
    for v in verbs:
        print("%-6s" % v + "".join("%16.1f" % medians[n][v] for n in names))
    print("\nratios to %s" % reference)
    for v in verbs:
        print("%-6s" % v + "".join("%16.2f" % (medians[n][v] / medians[reference][v]) for n in names))
    if engine:
        print("\nadded by the policy over the bare engine (microseconds)")
        for n in names:
            if n.startswith("policy"):
                print("%-16s" % n + "  ".join("%s %+.1f" % (v, medians[n][v] - medians[engine][v]) for v in verbs))


if __name__ == "__main__":
    main()
