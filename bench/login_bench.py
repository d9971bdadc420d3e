#!/usr/bin/env python3
"""Login benchmark driver (called by login_bench.sh, which starts the servers). For each server:
logins per second with a fresh session per login (one client, then eight at once), and the
median round trip of CWD and NOOP on a logged-in session. For servers whose password is a hash:
the first login (the one verification), a repeated login and a wrong password. Medians of the runs;
ratios to the first server."""

import argparse
import socket
import statistics
import threading
import time


class Session:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.f = self.s.makefile("rb")
        self.reply()

    def reply(self):
        line = self.f.readline()
        if len(line) >= 4 and line[3:4] == b"-":
            code = line[:3] + b" "
            while not line.startswith(code):
                line = self.f.readline()
        return line

    def cmd(self, text):
        self.s.sendall(text.encode() + b"\r\n")
        return self.reply()

    def login(self, user, password):
        self.cmd("USER " + user)
        return self.cmd("PASS " + password)

    def close(self):
        try:
            self.cmd("QUIT")
        except OSError:
            pass
        self.f.close()
        self.s.close()


def timed_login(port, user, password):
    t0 = time.perf_counter()
    s = Session(port)
    r = s.login(user, password)
    elapsed = time.perf_counter() - t0
    s.close()
    return elapsed, r


def logins_per_second(port, user, password, clients, per_client):
    errors = []

    def one():
        for _ in range(per_client):
            _, r = timed_login(port, user, password)
            if not r.startswith(b"230"):
                errors.append(r)

    threads = [threading.Thread(target=one) for _ in range(clients)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    if errors:
        raise RuntimeError(f"failed logins: {errors[:3]}")
    return clients * per_client / elapsed


def round_trip_us(port, user, password, command, count=2000):
    s = Session(port)
    s.login(user, password)
    times = []
    for _ in range(count):
        t0 = time.perf_counter_ns()
        s.cmd(command)
        times.append((time.perf_counter_ns() - t0) / 1000.0)
    s.close()
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", action="append", required=True, help="name,port,user,password (first = reference)")
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    servers = [dict(zip(("name", "port", "user", "password"), server_arg.split(","))) for server_arg in a.server]
    for s in servers:
        s["port"] = int(s["port"])

    results = {}
    for s in servers:
        r = results[s["name"]] = {}
        p, u, pw = s["port"], s["user"], s["password"]
        # Before anything else: the one login that verifies the hash (cold).
        r["first"] = timed_login(p, u, pw)[0] * 1000
        r["warm"] = statistics.median(timed_login(p, u, pw)[0] for _ in range(50)) * 1000
        wrong = []
        for i in range(10):
            t, reply = timed_login(p, u, f"wrong{time.time_ns()}{i}")
            wrong.append(t)
        r["wrong"] = statistics.median(wrong) * 1000
        r["rate1"] = statistics.median(logins_per_second(p, u, pw, 1, 300) for _ in range(a.runs))
        r["rate8"] = statistics.median(logins_per_second(p, u, pw, 8, 100) for _ in range(a.runs))
        r["cwd"] = statistics.median(round_trip_us(p, u, pw, "CWD /") for _ in range(a.runs))
        r["noop"] = statistics.median(round_trip_us(p, u, pw, "NOOP") for _ in range(a.runs))

    rows = [("first login, connect to 230 (ms)", "first"), ("repeated login (ms)", "warm"),
            ("wrong password, connect to reply (ms)", "wrong"),
            ("logins/s, 1 client, fresh session each", "rate1"), ("logins/s, 8 clients", "rate8"),
            ("CWD round trip after login (us)", "cwd"), ("NOOP round trip after login (us)", "noop")]
    ref = servers[0]["name"]
    print(f"{'measure':42}" + "".join(f"{s['name']:>20}" for s in servers)
          + "".join(f"{s['name'] + ' / ' + ref:>40}" for s in servers[1:]))
    for label, key in rows:
        line = f"{label:42}" + "".join(f"{results[s['name']][key]:20.2f}" for s in servers)
        for s in servers[1:]:
            refv = results[ref][key]
            line += f"{(results[s['name']][key] / refv if refv else float('nan')):40.2f}"
        print(line)
    print("vsftpd's wrong password for anonymous is accepted (no password check); its 'first' is a fork per session.")


if __name__ == "__main__":
    main()
