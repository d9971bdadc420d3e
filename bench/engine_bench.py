#!/usr/bin/env python3
"""Benchmark driver: the same measurements against several FTP servers on loopback, with curl
and Python clients. Prints medians and ratios to the reference server (the first one named).
Called by engine_bench.sh, which starts the servers."""

import argparse
import ftplib
import os
import socket
import statistics
import subprocess
import threading
import time


def curl_speed(url, upload=None):
    args = ["curl", "-sS", "--max-time", "120", "-o", "/dev/null"]
    if upload:
        args += ["-T", upload, "-w", "%{speed_upload}"]
    else:
        args += ["-w", "%{speed_download}"]
    r = subprocess.run(args + [url], capture_output=True, text=True, timeout=180)
    if r.returncode != 0:
        raise RuntimeError(f"curl failed: {r.stderr}")
    return float(r.stdout)


def stor_speed(base, updir, a):
    """One upload of the big file. With --root, the file is removed after it and the dirty pages
    written out, so every upload creates its file alike: one that replaces an earlier gigabyte pays
    for freeing it, and a page cache that grows upload by upload makes later uploads slower."""
    speed = curl_speed(base + updir + "/up.bin", upload=a.big)
    if a.root:
        os.unlink(os.path.join(a.root, updir, "up.bin"))
        os.sync()
    return speed


def login_socket(port, user, password):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")

    def reply():
        line = f.readline()
        if len(line) >= 4 and line[3:4] == b"-":
            code = line[:3] + b" "
            while not line.startswith(code):
                line = f.readline()
        return line

    reply()
    if user:
        s.sendall(f"USER {user}\r\n".encode())
        reply()
        s.sendall(f"PASS {password}\r\n".encode())
        r = reply()
        if not r.startswith(b"230"):
            raise RuntimeError(f"login failed: {r!r}")
    return s, f, reply


def noop_rtt_us(port, user, password, count=3000):
    s, f, reply = login_socket(port, user, password)
    times = []
    for _ in range(count):
        t0 = time.perf_counter_ns()
        s.sendall(b"NOOP\r\n")
        reply()
        times.append((time.perf_counter_ns() - t0) / 1000.0)
    s.close()
    return statistics.median(times)


def many_sessions(port, user, password, sessions, downloads, name, timeout=60):
    errors = []
    barrier = threading.Barrier(sessions + 1)

    def one():
        try:
            barrier.wait()
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", port, timeout=timeout)
            ftp.login(user, password)
            for _ in range(downloads):
                got = bytearray()
                ftp.retrbinary("RETR " + name, got.extend)
                if len(got) != 65536:
                    raise RuntimeError("short download")
            ftp.quit()
        except Exception as e:  # noqa: BLE001 - counted and reported
            errors.append(repr(e))

    threads = [threading.Thread(target=one) for _ in range(sessions)]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    return elapsed, len(errors), errors[0] if errors else ""


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def process_tree(root):
    pids = {root}
    changed = True
    while changed:
        changed = False
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in pids:
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if ppid in pids:
                pids.add(int(entry))
                changed = True
    return pids


def idle_memory(port, user, password, pid, sessions):
    before = pss_kib(process_tree(pid))
    socks = []
    for _ in range(sessions):
        socks.append(login_socket(port, user, password))
    time.sleep(1.0)
    after = pss_kib(process_tree(pid))
    for s, f, _ in socks:
        s.close()
    return before, after


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", action="append", required=True,
                    help="name,port,pid,user,password,upload_dir (first = reference)")
    ap.add_argument("--floor-port", type=int, required=True)
    ap.add_argument("--big", required=True, help="local copy of the 1 GiB file for uploads")
    ap.add_argument("--root", help="the folder the servers serve: uploads are removed there after each")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sessions", type=int, default=200)
    a = ap.parse_args()
    servers = []
    for server_arg in a.server:
        name, port, pid, user, password, updir = server_arg.split(",")
        servers.append(dict(name=name, port=int(port), pid=int(pid), user=user, password=password, updir=updir))

    results = {s["name"]: {} for s in servers}
    floor = noop_rtt_us(a.floor_port, None, None)
    for s in servers:
        base = f"ftp://{s['user']}:{s['password']}@127.0.0.1:{s['port']}/"
        r = results[s["name"]]
        # Memory first, on a fresh server: heap left over from the transfers would hide it.
        before, after = idle_memory(s["port"], s["user"], s["password"], s["pid"], a.sessions)
        r["mem_before"] = before / 1024
        r["mem_after"] = after / 1024
        r["mem_per"] = (after - before) / a.sessions
        r["retr"] = statistics.median(curl_speed(base + "big.bin") for _ in range(a.runs)) / 2**20
        r["stor"] = statistics.median(stor_speed(base, s["updir"], a) for _ in range(a.runs)) / 2**20
        times = []
        errs = 0
        for _ in range(a.runs):
            t, e, sample = many_sessions(s["port"], s["user"], s["password"], a.sessions, 20, "small.bin")
            times.append(t)
            errs += e
            if sample:
                r["many_sample"] = sample
        r["many"] = statistics.median(times)
        r["many_err"] = errs
        r["noop"] = statistics.median(noop_rtt_us(s["port"], s["user"], s["password"]) for _ in range(a.runs))

    ref = servers[0]["name"]
    print(f"NOOP floor (do-nothing responder): {floor:.1f} us")
    rows = [("RETR 1 GiB (MiB/s)", "retr", True), ("STOR 1 GiB (MiB/s)", "stor", True),
            (f"{a.sessions} sessions x 20 x 64 KiB (s)", "many", False), ("NOOP round trip (us)", "noop", False),
            (f"PSS with {a.sessions} idle sessions (MiB)", "mem_after", False),
            ("PSS per idle session (KiB)", "mem_per", False)]
    header = f"{'measure':40}" + "".join(f"{s['name']:>14}" for s in servers) + "".join(
        f"{'ratio ' + s['name'] + '/' + ref:>22}" for s in servers[1:])
    print(header)
    for label, key, higher_better in rows:
        line = f"{label:40}" + "".join(f"{results[s['name']][key]:14.1f}" for s in servers)
        for s in servers[1:]:
            refv = results[ref][key]
            line += f"{(results[s['name']][key] / refv if refv else float('nan')):22.2f}"
        print(line)
    for s in servers:
        r = results[s["name"]]
        print(f"{s['name']}: failed sessions in the burst test: {r['many_err']} {r.get('many_sample', '')}; "
              f"PSS before the idle sessions {r['mem_before']:.1f} MiB")


if __name__ == "__main__":
    main()
