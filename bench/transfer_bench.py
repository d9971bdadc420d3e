#!/usr/bin/env python3
"""Benchmark driver for the transfer policy (not a test): RETR and STOR of 1 GiB through the
program (safe uploads off and on) against the bare engine host and vsftpd; the accuracy of the
program's speed limits over 30 s; XMD5 of 1 GiB computed and from the checksum cache. Prints
medians and ratios. Called by transfer_bench.sh, which starts the servers."""

import argparse
import ftplib
import os
import socket
import statistics
import subprocess
import threading
import time


def curl_speed(url, upload=None):
    args = ["curl", "-sS", "--max-time", "300", "-o", "/dev/null"]
    if upload:
        args += ["-T", upload, "-w", "%{speed_upload}"]
    else:
        args += ["-w", "%{speed_download}"]
    r = subprocess.run(args + [url], capture_output=True, text=True, timeout=400)
    if r.returncode != 0:
        raise RuntimeError(f"curl failed: {r.stderr}")
    return float(r.stdout)


def process_cpu(pid):
    """(parent pid, CPU seconds of the process itself, all its threads) from /proc; None when gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return int(fields[1]), (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tree_cpu(root):
    """{pid: CPU seconds} of `root` and every process below it."""
    result, todo = {}, [root]
    while todo:
        pid = todo.pop()
        entry = process_cpu(pid)
        if not entry:
            continue
        result[pid] = entry[1]
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    todo.extend(int(child) for child in f.read().split())
        except OSError:
            pass
    return result


def measured(pid, run):
    """(what `run` returns, the CPU seconds of the server's processes meanwhile). vsftpd and
    pure-ftpd serve each session in processes of their own that end with it, and not every one is
    waited for by a parent that would count it: the tree is sampled every 20 ms, and each process
    counts with the last figure seen."""
    before = tree_cpu(pid)
    seen = dict(before)
    done = threading.Event()

    def sample():
        while not done.is_set():
            seen.update(tree_cpu(pid))
            done.wait(0.02)
    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        result = run()
        time.sleep(0.2)  # the session's processes end
    finally:
        done.set()
        sampler.join()
    seen.update(tree_cpu(pid))
    return result, sum(cpu - before.get(p, 0.0) for p, cpu in seen.items())


def paced_transfer(port, user, password, command, seconds, upload):
    """Runs `command` for `seconds` and returns (time, bytes so far) samples, from the first byte."""
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=60)
    ftp.login(user, password)
    ftp.voidcmd("TYPE I")
    data = ftp.transfercmd(command)
    if upload:
        # A send buffer of a fixed, small size: one that grows meanwhile would take bytes the
        # server has not read yet, and the upload would look ahead of its limit.
        data.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    samples = []
    total = 0
    chunk = b"u" * 65536
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        if upload:
            total += data.send(chunk)
        else:
            got = data.recv(1 << 20)
            if not got:
                break
            total += len(got)
        samples.append((time.perf_counter() - start, total))
    data.close()
    ftp.close()
    return samples


def window_rates(samples, first=1.0, window=2.0, step=0.25):
    """Average rates over every `window`-second window that starts after `first` seconds."""
    def bytes_at(t):
        last = 0
        for when, total in samples:
            if when > t:
                break
            last = total
        return last
    end = samples[-1][0]
    rates = []
    t = first
    while t + window <= end:
        rates.append((bytes_at(t + window) - bytes_at(t)) / window)
        t += step
    return rates


def checksum_seconds(port, user, password, name):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=600)
    ftp.login(user, password)
    t0 = time.perf_counter()
    reply = ftp.sendcmd("XMD5 " + name)
    elapsed = time.perf_counter() - t0
    ftp.quit()
    if not reply.startswith("250"):
        raise RuntimeError(reply)
    return elapsed, reply.split()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", action="append", required=True,
                    help="name,port,pid,user,password,upload_dir (the first is the reference)")
    ap.add_argument("--limits", required=True, help="port of the program with the limited accounts")
    ap.add_argument("--big", required=True, help="local copy of the 1 GiB file for uploads")
    ap.add_argument("--root", required=True, help="the folder the servers serve (uploads are removed there)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=30)
    a = ap.parse_args()
    servers = []
    for arg in a.server:
        name, port, pid, user, password, updir = arg.split(",")
        servers.append(dict(name=name, port=int(port), pid=int(pid), user=user, password=password, updir=updir))

    print("RETR and STOR of 1 GiB (curl, passive, loopback): speed and the server's CPU seconds, "
          "median of %d" % a.runs)
    # Rounds over all servers in turn, so that a machine that gets busier or quieter meanwhile
    # weighs on every server alike.
    # Speeds depend on the disk and on what else the machine does; the server's CPU seconds per
    # GiB show what the policy itself costs.
    speeds = {s["name"]: ([], [], [], []) for s in servers}
    for run in range(a.runs):
        # Each round starts with another server: the one after a 1 GiB upload finds the page
        # cache fuller and pays for the memory the kernel takes back.
        order = list(enumerate(servers))
        order = order[run % len(order):] + order[:run % len(order)]
        for index, s in order:
            base = f"ftp://{s['user']}:{s['password']}@127.0.0.1:{s['port']}/"
            speed, cpu = measured(s["pid"], lambda: curl_speed(base + "big.bin"))
            speeds[s["name"]][0].append(speed)
            speeds[s["name"]][2].append(cpu)
            # Each upload starts with no dirty pages left by the one before it, which the kernel
            # would make it wait for.
            os.sync()
            # A name of its own: vsftpd's anonymous user may not replace another server's file.
            speed, cpu = measured(s["pid"], lambda: curl_speed(base + s["updir"] + f"/up{index}.bin", upload=a.big))
            speeds[s["name"]][1].append(speed)
            speeds[s["name"]][3].append(cpu)
            # Every upload creates its file: none pays for freeing an earlier gigabyte, and the
            # page cache does not grow run by run.
            os.unlink(os.path.join(a.root, s["updir"], f"up{index}.bin"))
            os.sync()
            retr, stor, retr_cpu, stor_cpu = (values[-1] for values in speeds[s["name"]])
            print(f"run {run + 1}  {s['name']:22} RETR {retr / 2**20:6.0f} MiB/s {retr_cpu:5.2f} s cpu   "
                  f"STOR {stor / 2**20:6.0f} MiB/s {stor_cpu:5.2f} s cpu", flush=True)
    results = {name: [statistics.median(v) for v in values] for name, values in speeds.items()}
    ref = servers[0]["name"]
    print(f"{'server':22}{'RETR MiB/s':>11}{'STOR MiB/s':>11}{'RETR cpu s':>11}{'STOR cpu s':>11}"
          f"{'RETR/' + ref:>18}{'STOR/' + ref:>18}{'cpu RETR/' + ref:>22}{'cpu STOR/' + ref:>22}")
    for s in servers:
        retr, stor, retr_cpu, stor_cpu = results[s["name"]]
        r = results[ref]
        print(f"{s['name']:22}{retr / 2**20:11.0f}{stor / 2**20:11.0f}{retr_cpu:11.2f}{stor_cpu:11.2f}"
              f"{retr / r[0]:18.3f}{stor / r[1]:18.3f}{retr_cpu / r[2]:22.3f}{stor_cpu / r[3]:22.3f}")

    print(f"\nSpeed limits of the program over {a.seconds:.0f} s: 2-second windows after the first second")
    print(f"{'limit':28}{'average B/s':>14}{'error':>9}{'worst window':>15}{'worst error':>13}")
    port = int(a.limits)
    for label, user, command, limit, upload in (
            ("download 1 MB/s", "limit1", "RETR endless.bin", 1_000_000, False),
            ("download 50 MB/s", "limit50", "RETR endless.bin", 50_000_000, False),
            ("upload 1 MB/s", "limit1", "STOR pub/limited.bin", 1_000_000, True)):
        samples = paced_transfer(port, user, "secret", command, a.seconds, upload)
        later = [(t, n) for t, n in samples if t >= 1.0]
        average = (later[-1][1] - later[0][1]) / (later[-1][0] - later[0][0])
        rates = window_rates(samples)
        worst = max(rates, key=lambda r: abs(r - limit))
        print(f"{label:28}{average:14.0f}{(average - limit) / limit:9.2%}{worst:15.0f}{(worst - limit) / limit:13.2%}")

    print("\nXMD5 of 1 GiB, seconds, median of %d" % a.runs)
    program = next(s for s in servers if s["name"].startswith("program"))
    engine = next(s for s in servers if s["name"].startswith("engine"))
    t0 = time.perf_counter()
    md5sum = subprocess.run(["md5sum", a.big], capture_output=True, text=True, check=True).stdout.split()[0]
    md5sum_seconds = time.perf_counter() - t0
    engine_times = [checksum_seconds(engine["port"], engine["user"], engine["password"], "big.bin")[0]
                    for _ in range(a.runs)]
    # The program's first XMD5 computes and fills the cache; the later ones answer from it.
    first, sum_first = checksum_seconds(program["port"], program["user"], program["password"], "big.bin")
    cached = [checksum_seconds(program["port"], program["user"], program["password"], "big.bin")
              for _ in range(a.runs)]
    cached_seconds = statistics.median(t for t, _ in cached)
    assert all(s.lower() == md5sum for _, s in cached) and sum_first.lower() == md5sum
    print(f"md5sum {md5sum_seconds:.3f}; engine host (computes) {statistics.median(engine_times):.3f}; "
          f"program first (computes) {first:.3f}; program from the cache {cached_seconds:.4f} "
          f"({statistics.median(engine_times) / cached_seconds:.0f} x faster than computing)")


if __name__ == "__main__":
    main()
