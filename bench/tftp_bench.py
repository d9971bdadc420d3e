#!/usr/bin/env python3
"""TFTP read throughput of two servers on loopback, measured in one run (called by tftp_bench.sh).

Columns: one 100 MiB read with blksize 512 and with 1468 (curl), with blksize 1468 and
windowsize 8 (atftp; a server without windowsize answers without it and runs lock-step), and
50 concurrent reads of 10 MiB with blksize 1468 (curl, aggregate MiB/s). Every read is checked
for its full size. The servers take turns within each run, so both see the same machine load.
Beside the speed, the CPU seconds each server spent on each column: every thread of its process and
every process it started (tftpd-hpa serves each transfer in a child it never waits for), from a
CPU-accounting group per server, which a busy machine disturbs less than the wall time.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

MIB = 1 << 20


def curl_get(port, name, blksize, size):
    out = subprocess.run(["curl", "-s", "--max-time", "600", "--tftp-blksize", str(blksize), "-o", "/dev/null",
                          "-w", "%{size_download}", "tftp://127.0.0.1:%d/%s" % (port, name)],
                         capture_output=True, text=True)
    if out.stdout.strip() != str(size):
        raise RuntimeError("curl read %s of %d bytes from port %d" % (out.stdout, size, port))


def server_cpu(usage):
    """CPU seconds so far of a server's accounting group (bench_lib.sh's cpu_group): every thread
    and every process it started, ended ones included; None without a group."""
    if not usage:
        return None
    with open(usage) as f:
        text = f.read()
    if text.split()[0].isdigit():
        return int(text.split()[0]) / 1e9  # cgroup v1 cpuacct.usage: nanoseconds
    fields = dict(line.split() for line in text.splitlines())
    return int(fields["usage_usec"]) / 1e6  # cgroup v2 cpu.stat


def timed(work):
    began = time.monotonic()
    work()
    return time.monotonic() - began


def column_curl(port, big, blksize):
    return (big[1] / MIB) / timed(lambda: curl_get(port, big[0], blksize, big[1]))


def column_window(port, big, scratch):
    target = os.path.join(scratch, "window.bin")

    def get():
        subprocess.run(["atftp", "--option", "blksize 1468", "--option", "windowsize 8", "-g", "-r", big[0],
                        "-l", target, "127.0.0.1", str(port)], capture_output=True, check=True, timeout=600)
    seconds = timed(get)
    if os.path.getsize(target) != big[1]:
        raise RuntimeError("atftp read %d of %d bytes from port %d" % (os.path.getsize(target), big[1], port))
    os.unlink(target)
    return (big[1] / MIB) / seconds


def column_concurrent(port, small, count):
    def get_all():
        procs = [subprocess.Popen(["curl", "-s", "--max-time", "600", "--tftp-blksize", "1468", "-o", "/dev/null",
                                   "-w", "%{size_download}", "tftp://127.0.0.1:%d/%s" % (port, small[0])],
                                  stdout=subprocess.PIPE, text=True) for _ in range(count)]
        sizes = [p.communicate()[0].strip() for p in procs]
        bad = [s for s in sizes if s != str(small[1])]
        if bad:
            raise RuntimeError("%d of %d concurrent reads incomplete on port %d" % (len(bad), count, port))
    return (count * small[1] / MIB) / timed(get_all)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--big", required=True, help="name,size of the 100 MiB file")
    parser.add_argument("--small", required=True, help="name,size of the 10 MiB file")
    parser.add_argument("--concurrent", type=int, default=50)
    parser.add_argument("--server", action="append", required=True, help="label,port,usage file of its CPU group (may be empty); the peer last")
    args = parser.parse_args()
    big = (args.big.split(",")[0], int(args.big.split(",")[1]))
    small = (args.small.split(",")[0], int(args.small.split(",")[1]))
    servers = [(s.split(",")[0], int(s.split(",")[1])) for s in args.server]
    usage_files = {s.split(",")[0]: s.split(",")[2] for s in args.server}
    columns = [
        ("100 MiB, blksize 512", lambda port, scratch: column_curl(port, big, 512)),
        ("100 MiB, blksize 1468", lambda port, scratch: column_curl(port, big, 1468)),
        ("100 MiB, 1468 + windowsize 8", lambda port, scratch: column_window(port, big, scratch)),
        ("%d x 10 MiB at once" % args.concurrent, lambda port, scratch: column_concurrent(port, small, args.concurrent)),
    ]
    results = {(label, column): [] for label, _ in servers for column, _ in columns}
    cpu = {(label, column): [] for label, _ in servers for column, _ in columns}
    with tempfile.TemporaryDirectory(prefix="korvel-tftp-bench-") as scratch:
        for run in range(args.runs):
            for column, measure in columns:
                for label, port in servers:
                    before = server_cpu(usage_files[label])
                    value = measure(port, scratch)
                    time.sleep(0.2)  # the peer's transfer processes end
                    seconds = server_cpu(usage_files[label]) - before if before is not None else float("nan")
                    results[(label, column)].append(value)
                    cpu[(label, column)].append(seconds)
                    print("run %d  %-30s %-10s %8.1f MiB/s %7.2f s server CPU" % (
                        run + 1, column, label, value, seconds), flush=True)

    peer = servers[-1][0]
    ours = [label for label, _ in servers[:-1]]
    for title, table, fmt in (("MiB/s", results, "%.1f"), ("server CPU s", cpu, "%.2f")):
        print()
        print("| %s, median of %d | %s | %s | %s |" % (
            title, args.runs, " | ".join(ours), peer, " | ".join("ratio " + label for label in ours)))
        print("|---" * (2 * len(ours) + 2) + "|")
        for column, _ in columns:
            medians = {label: statistics.median(table[(label, column)]) for label, _ in servers}
            print("| %s | %s | %s | %s |" % (
                column, " | ".join(fmt % medians[label] for label in ours), fmt % medians[peer],
                " | ".join(ratio(medians[label], medians[peer]) for label in ours)))
    print("(speed ratio above 1 and CPU ratio below 1: ours is ahead)")


def ratio(ours, peer):
    return "%.2f" % (ours / peer) if peer > 0 else "nan"


if __name__ == "__main__":
    main()
