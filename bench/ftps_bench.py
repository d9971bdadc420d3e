#!/usr/bin/env python3
"""Benchmark driver for FTP over TLS (not a test): RETR and STOR of 1 GiB with PROT P over
TLS 1.3 with AES-256-GCM, with curl and with lftp, against vsftpd and pure-ftpd; new TLS
sessions per second (AUTH TLS on a fresh connection, and implicit TLS) with resumption off and
on; OpenSSL's own AES-256-GCM speed as the ceiling. Prints medians and ratios. Called by
ftps_bench.sh, which starts the servers."""

import argparse
import multiprocessing
import os
import re
import socket
import ssl
import statistics
import subprocess
import time

from transfer_bench import measured

CURL_TLS = ["--ssl-reqd", "-k", "--tlsv1.3", "--tls13-ciphers", "TLS_AES_256_GCM_SHA384"]
LFTP_TLS = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
            "set ssl:priority NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM; "
            "set net:max-retries 1; set net:timeout 60; set xfer:clobber on; ")


def curl_speed(url, upload=None):
    args = ["curl", "-sS", "--max-time", "600", *CURL_TLS, "-o", "/dev/null"]
    args += ["-T", upload, "-w", "%{speed_upload}"] if upload else ["-w", "%{speed_download}"]
    r = subprocess.run(args + [url], capture_output=True, text=True, timeout=700)
    if r.returncode != 0:
        raise RuntimeError(f"curl failed: {r.stderr}")
    return float(r.stdout)


def attempt(server, column, run):
    """One measurement; a failed one is reported and counts as "nan", so the other servers still show."""
    try:
        return run()
    except (RuntimeError, ValueError, subprocess.TimeoutExpired) as error:
        print(f"{server['name']}, {column}: {error}".strip(), flush=True)
        nan = float("nan")
        return (nan, nan) if column.startswith("curl") else nan


def lftp_speed(s, command, size):
    script = LFTP_TLS + f"open -u {s['user']},{s['password']} ftp://127.0.0.1:{s['port']}; {command}; bye"
    t0 = time.perf_counter()
    r = subprocess.run(["lftp", "-c", script], capture_output=True, text=True, timeout=700)
    seconds = time.perf_counter() - t0
    if r.returncode != 0:
        raise RuntimeError(f"lftp failed: {r.stderr}")
    return size / seconds


def remove_upload(root, name):
    """Every upload creates its file: none pays for freeing an earlier gigabyte, and the page cache
    does not grow run by run. A failed upload may have left nothing."""
    try:
        os.unlink(os.path.join(root, name))
    except FileNotFoundError:
        pass


def handshakes(args):
    """Sessions per second of one worker for `seconds`: connect, TLS (at once, or after AUTH TLS),
    the greeting, close; with `resume` each offers the session of the one before."""
    port, implicit, resume, seconds = args
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    session, count = None, 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        if not implicit:
            f = raw.makefile("rb")
            while not f.readline().startswith(b"220 "):
                pass
            raw.sendall(b"AUTH TLS\r\n")
            if not f.readline().startswith(b"234"):
                raise RuntimeError("AUTH TLS refused")
            f.close()
        tls = context.wrap_socket(raw, session=session if resume else None)
        if implicit:
            tls.recv(4096)  # the greeting, and with it the session tickets
        else:
            tls.sendall(b"NOOP\r\n")
            tls.recv(4096)
        if resume:
            session = tls.session
        tls.close()
        count += 1
    return count


def handshake_rate(port, implicit, resume, workers, seconds):
    with multiprocessing.Pool(workers) as pool:
        counts = pool.map(handshakes, [(port, implicit, resume, seconds)] * workers)
    return sum(counts) / seconds


def openssl_ceiling():
    r = subprocess.run(["openssl", "speed", "-evp", "aes-256-gcm", "-seconds", "2", "-bytes", "16384"],
                       capture_output=True, text=True, timeout=60)
    line = [l for l in r.stdout.splitlines() if l.lower().startswith("aes-256-gcm")][-1]
    return float(re.findall(r"([\d.]+)k", line)[-1]) * 1000


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--big", required=True)
    p.add_argument("--root", required=True, help="the folder the servers serve (uploads are removed there)")
    p.add_argument("--server", action="append", required=True,
                   help="name,port,pid,user,password,updir[,implicit port]")
    p.add_argument("--handshake-seconds", type=float, default=3)
    p.add_argument("--workers", type=int, default=4)
    a = p.parse_args()
    servers = []
    for entry in a.server:
        f = entry.split(",")
        servers.append({"name": f[0], "port": int(f[1]), "pid": int(f[2]), "user": f[3], "password": f[4],
                        "updir": f[5], "implicit": int(f[6]) if len(f) > 6 and f[6] else 0})
    size = os.path.getsize(a.big)
    columns = ["curl RETR", "curl STOR", "lftp RETR", "lftp STOR"]
    speeds = {s["name"]: {c: [] for c in columns + ["RETR cpu", "STOR cpu"]} for s in servers}
    for run in range(a.runs):
        # Each round starts with another server, so that none always meets a warm or a cold cache.
        order = servers[run % len(servers):] + servers[:run % len(servers)]
        for s in order:
            base = f"ftp://{s['user']}:{s['password']}@127.0.0.1:{s['port']}/"
            # Uploads go to names of each server's own: the program runs as root, and a file it
            # made is one that vsftpd's and pure-ftpd's unprivileged users may not overwrite (553).
            up = f"{s['updir']}/{servers.index(s)}"
            r = speeds[s["name"]]
            speed, cpu = attempt(s, "curl RETR", lambda: measured(s["pid"], lambda: curl_speed(base + "big.bin")))
            r["curl RETR"].append(speed)
            r["RETR cpu"].append(cpu)
            os.sync()
            speed, cpu = attempt(s, "curl STOR", lambda: measured(
                s["pid"], lambda: curl_speed(base + f"{up}-curl.bin", upload=a.big)))
            r["curl STOR"].append(speed)
            r["STOR cpu"].append(cpu)
            remove_upload(a.root, f"{up}-curl.bin")
            os.sync()
            r["lftp RETR"].append(attempt(s, "lftp RETR", lambda: lftp_speed(s, "get big.bin -o /dev/null", size)))
            r["lftp STOR"].append(attempt(
                s, "lftp STOR", lambda: lftp_speed(s, f"put {a.big} -o {up}-lftp.bin", size)))
            remove_upload(a.root, f"{up}-lftp.bin")
            os.sync()
    medians = {n: {c: statistics.median(v) for c, v in cols.items()} for n, cols in speeds.items()}
    ceiling = openssl_ceiling()
    ours = servers[0]["name"]
    print(f"\n{size / 2**20:.0f} MiB over FTPS (PROT P, TLS 1.3, TLS_AES_256_GCM_SHA384), MiB/s, median of {a.runs}; "
          f"server CPU seconds of curl's transfers; ratio = {ours} / server")
    print(f"{'server':24}" + "".join(f"{c:>11}" for c in columns) + f"{'RETR cpu':>10}{'STOR cpu':>10}")
    for s in servers:
        m = medians[s["name"]]
        print(f"{s['name']:24}" + "".join(f"{m[c] / 2**20:11.0f}" for c in columns) +
              f"{m['RETR cpu']:10.2f}{m['STOR cpu']:10.2f}")
    for s in servers[1:]:
        m, o = medians[s["name"]], medians[ours]
        print(f"{'ratio vs ' + s['name']:24}" + "".join(f"{o[c] / m[c]:11.2f}" for c in columns) +
              f"{m['RETR cpu'] and o['RETR cpu'] / m['RETR cpu']:10.2f}"
              f"{m['STOR cpu'] and o['STOR cpu'] / m['STOR cpu']:10.2f}")
    print(f"openssl speed -evp aes-256-gcm (16 KiB blocks, one core): {ceiling / 2**20:.0f} MiB/s")

    print(f"\nNew TLS sessions per second ({a.workers} clients at once, {a.handshake_seconds:.0f} s, TLS 1.3)")
    print(f"{'server':24}{'AUTH, new':>12}{'AUTH, resumed':>15}{'implicit, new':>15}{'implicit, resumed':>19}")
    rates = {}
    for s in servers:
        row = [handshake_rate(s["port"], False, resume, a.workers, a.handshake_seconds) for resume in (False, True)]
        if s["implicit"]:
            row += [handshake_rate(s["implicit"], True, resume, a.workers, a.handshake_seconds)
                    for resume in (False, True)]
        else:
            row += [0.0, 0.0]
        rates[s["name"]] = row
        print(f"{s['name']:24}" + "".join(f"{v:{w}.0f}" if v else f"{'-':>{w}}" for v, w in zip(row, (12, 15, 15, 19))))
    for s in servers[1:]:
        o, m = rates[ours], rates[s["name"]]
        print(f"{'ratio vs ' + s['name']:24}" + "".join(
            f"{o[i] / m[i]:{w}.2f}" if m[i] and o[i] else f"{'-':>{w}}" for i, w in enumerate((12, 15, 15, 19))))


if __name__ == "__main__":
    main()
