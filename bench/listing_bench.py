#!/usr/bin/env python3
"""Runs the listing and checksum measurements; see listing_bench.sh. Not a test."""
import ftplib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ENTRIES = 10_000
BIG = 1 << 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(fn, runs):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def proc_kb(pid, key):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def listing(port, user, password, command):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=120)
    ftp.login(user, password)
    ftp.cwd("list")
    count = [0]

    def run():
        count[0] = 0

        def line(_):
            count[0] += 1
        ftp.retrlines(command, line)
    return ftp, run, count


def main():
    host_binary, runs = sys.argv[1], int(sys.argv[2])
    work = tempfile.mkdtemp(prefix="listing_bench_")
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "list"))
    for i in range(ENTRIES):
        with open(os.path.join(root, "list", "file%05d.txt" % i), "wb") as f:
            f.write(b"x" * (i % 100))
    big = os.path.join(root, "big.bin")
    with open(big, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(BIG >> 20):
            f.write(chunk)
    os.chmod(work, 0o755)
    os.chmod(root, 0o755)

    engine = subprocess.Popen([host_binary, root + "/"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    engine_port = int(engine.stdout.readline().split()[1])
    vs_port = free_port()
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=%d" % vs_port,
            "background=NO", "anonymous_enable=YES", "no_anon_password=YES", "anon_root=" + root,
            "local_enable=NO", "write_enable=NO", "pasv_enable=YES", "pasv_address=127.0.0.1",
            "secure_chroot_dir=/var/run/vsftpd/empty", "seccomp_sandbox=NO", "xferlog_enable=NO",
            "use_localtime=YES", ""]))
    os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
    vsftpd = subprocess.Popen(["vsftpd", conf])
    time.sleep(0.5)
    rows = []
    engine_hwm = -1
    try:
        for command in ["LIST", "NLST", "MLSD"]:
            ftp, run, count = listing(engine_port, "anna", "secret", command)
            ours = timed(run, runs)
            lines = count[0]
            ftp.close()
            peer = None
            if command != "MLSD":
                ftp, run, count = listing(vs_port, "anonymous", "", command)
                peer = timed(run, runs)
                ftp.close()
            rows.append((command + " of %d entries (%d lines)" % (ENTRIES, lines), ours, peer, "vsftpd"))

        engine_hwm = proc_kb(engine.pid, "VmHWM")

        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", engine_port, timeout=600)
        ftp.login("anna", "secret")
        ours = timed(lambda: ftp.sendcmd("XMD5 big.bin"), max(3, runs // 2))
        ftp.close()
        floor = timed(lambda: subprocess.run(["md5sum", big], check=True, capture_output=True), max(3, runs // 2))
        rows.append(("XMD5 of 1 GiB", ours, floor, "md5sum"))
    finally:
        engine.stdin.close()
        engine.wait(timeout=30)
        vsftpd.terminate()
        vsftpd.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)

    print("%-40s %12s %12s %8s" % ("measurement (median)", "engine", "peer", "ratio"))
    print("%-40s %10d kB" % ("engine peak RSS after the listings", engine_hwm))
    for name, ours, peer, peer_name in rows:
        if peer is None:
            print("%-40s %10.1fms %12s %8s" % (name, ours * 1000, "-", "-"))
        else:
            print("%-40s %10.1fms %8.1fms %s %6.2fx" % (name, ours * 1000, peer * 1000, peer_name[:3], ours / peer))


if __name__ == "__main__":
    main()
