#!/usr/bin/env python3
"""Soak run of the whole program, headless (not a test; bench/soak.sh builds and starts it).

Usage: soak.py <KorvelFtpServer> [--seconds 600] [--sessions 500] [--work DIR]

Serves a scratch data folder on a free loopback port and lets SESSIONS client threads (Python
ftplib) work against it for SECONDS: logins (some with a wrong password first), LIST/NLST/MLSD,
RETR and STOR over PASV and PORT, REST, ABOR during a download, control and data connections
dropped in the middle of a download or an upload, PASV left unused, QUIT or a plain close. After
a warm-up of the same load (--warm-up seconds), the server's resident memory and open descriptors
are read idle ("before"), every 30 s under load, and idle again after it ("after"); then SIGTERM
ends the program, which must exit cleanly with no AddressSanitizer or LeakSanitizer report.

Exits non-zero when the program died, a sanitizer reported, the descriptors did not come back to
their idle count, resident memory after is more than --rss-slack-mb above before, or a fresh
session could not log in and list at the end.
"""
import argparse
import ftplib
import glob
import io
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

USER, PASSWORD = "soak", "soak-pass"
BIG = 16 * 1024 * 1024
SMALL = 64 * 1024
LISTED = 200


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write(path, text):
    with open(path, "w", newline="") as f:
        f.write(text)


def prepare(work, port):
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "many"))
    os.makedirs(os.path.join(root, "up"))
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(os.urandom(BIG))
    with open(os.path.join(root, "small.bin"), "wb") as f:
        f.write(os.urandom(SMALL))
    for k in range(LISTED):
        write(os.path.join(root, "many", "entry_%04d.txt" % k), "x" * k)
    write(os.path.join(work, "FtpSettings.LST"),
          "[ftpsettings]\r\nserverport=%d\r\nstartonstartup=1\r\nautoban=0\r\ntimeout_idle=120\r\n"
          "maxclientcount=0\r\nlogtofile=1\r\nlog_fileperday=0\r\nlogfile=%s\r\ndisableupdatecheck=1\r\n"
          % (port, os.path.join(work, "FTPLog.txt")))
    rights = "".join("allow_%s=1\r\n" % r for r in ("download", "upload", "rename", "changedirectory",
                                                    "makedirectory", "deletefile", "deletedirectory"))
    write(os.path.join(work, "FtpMembers.LST"),
          "[ftpmembers]\r\nftpmembers=1\r\n[ftpmember0]\r\nuser=%s\r\npass=%s\r\nenabled=1\r\nhome=%s/\r\n%s"
          % (USER, PASSWORD, root, rights))


def process_figures(pid):
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
    return rss, len(os.listdir("/proc/%d/fd" % pid))


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.done = {}
        self.failed = {}
        self.samples = {}

    def count(self, table, what, sample=None):
        with self.lock:
            table[what] = table.get(what, 0) + 1
            if sample and what not in self.samples:
                self.samples[what] = sample


class Worker:
    """One client thread: sessions one after another until the deadline."""

    def __init__(self, port, number, deadline, counters):
        self.port, self.number, self.deadline, self.counters = port, number, deadline, counters
        self.random = random.Random(number)
        self.doing = ""  # the action under way, to file a failure under
        self.uploads = 0
        self.mode = ""

    def run(self):
        while time.time() < self.deadline:
            self.doing, self.mode = "login", ""
            try:
                self.session()
            except (OSError, EOFError, ftplib.Error) as e:
                self.counters.count(self.counters.failed, "%s (%s)" % (self.doing, self.mode), repr(e)[:200])
                time.sleep(0.2)

    def login(self, ftp):
        ftp.connect("127.0.0.1", self.port, timeout=60)
        if self.random.random() < 0.05:
            try:
                ftp.login(USER, "wrong")
                self.counters.count(self.counters.failed, "wrong password accepted")
            except ftplib.error_perm:
                self.counters.count(self.counters.done, "refused login")
        ftp.login(USER, PASSWORD)
        passive = self.random.random() < 0.7
        ftp.set_pasv(passive)
        self.mode = "PASV" if passive else "PORT"

    def session(self):
        ftp = ftplib.FTP()
        try:
            self.login(ftp)
            self.counters.count(self.counters.done, "login")
            self.work(ftp)
        finally:
            ftp.close()

    def work(self, ftp):
        actions = [self.listing, self.retr_small, self.stor, self.abor, self.misc, self.pasv_unused]
        for _ in range(self.random.randint(1, 8)):
            if time.time() >= self.deadline:
                break
            if self.random.random() < 0.08:
                self.doing = "drop_mid_transfer"
                return self.drop_mid_transfer(ftp)
            action = self.random.choice(actions)
            self.doing = action.__name__
            action(ftp)
            self.counters.count(self.counters.done, action.__name__)
        self.doing = "quit"
        if self.random.random() < 0.7:
            ftp.quit()
        # else no QUIT: the server sees the connection go

    def listing(self, ftp):
        command = self.random.choice(["LIST many", "NLST many", "MLSD many"])
        lines = []
        ftp.retrlines(command, lines.append)
        if len(lines) < LISTED:
            raise ftplib.Error("%s gave %d lines" % (command, len(lines)))

    def retr_small(self, ftp):
        data = io.BytesIO()
        rest = self.random.choice([None, None, 1000])
        ftp.retrbinary("RETR small.bin", data.write, rest=rest)
        if data.tell() != SMALL - (rest or 0):
            raise ftplib.Error("RETR small.bin gave %d bytes" % data.tell())

    def stor(self, ftp):
        self.uploads += 1
        name = "up/w%d_%d.bin" % (self.number, self.uploads)
        payload = os.urandom(self.random.randint(0, 256 * 1024))
        ftp.storbinary("STOR " + name, io.BytesIO(payload))
        size = ftp.size(name)
        if size != len(payload):
            raise ftplib.Error("SIZE after STOR %d, sent %d" % (size, len(payload)))
        ftp.delete(name)

    def abor(self, ftp):
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("RETR big.bin")
        conn.recv(65536)
        ftp.putcmd("ABOR")
        conn.close()
        self.sync(ftp, "225")

    def misc(self, ftp):
        ftp.pwd()
        ftp.cwd("many")
        ftp.sendcmd("CDUP")
        ftp.sendcmd("MDTM small.bin")
        ftp.sendcmd("NOOP")
        if ftp.size("small.bin") != SMALL:
            raise ftplib.Error("SIZE small.bin")
        try:
            ftp.size("nothere.bin")
            raise ftplib.Error("SIZE of a missing file answered")
        except ftplib.error_perm:
            pass

    def pasv_unused(self, ftp):
        # Only where PASV is the session's mode: a PORT after an unused PASV is not taken (the
        # session stays passive until a passive connection closes), and the transfer would hang.
        if ftp.passiveserver:
            ftp.sendcmd("PASV")
        ftp.sendcmd("NOOP")

    def drop_mid_transfer(self, ftp):
        """Closes the data and control connections in the middle of a download or an upload."""
        ftp.voidcmd("TYPE I")
        what = self.random.choice(["drop download", "drop upload", "drop before the data connection"])
        if what == "drop before the data connection":
            ftp.sendcmd("PASV")
            ftp.putcmd("RETR small.bin")
            ftp.close()
        else:
            if what == "drop download":
                conn = ftp.transfercmd("RETR big.bin")
                conn.recv(self.random.randint(1, 262144))
            else:
                self.uploads += 1
                conn = ftp.transfercmd("STOR up/dropped_w%d_%d.bin" % (self.number, self.uploads))
                conn.sendall(os.urandom(self.random.randint(1, 262144)))
            if self.random.random() < 0.5:
                conn.close()
            ftp.close()
            conn.close()
        self.counters.count(self.counters.done, what)

    @staticmethod
    def sync(ftp, code):
        """Reads replies until one starts with `code`, then a NOOP's 200: whatever replies an
        aborted transfer sends in whichever order, the next command is answered in step."""
        deadline = time.time() + 60
        while not ftp.getmultiline().startswith(code):
            if time.time() > deadline:
                raise ftplib.Error("no %s reply" % code)
        ftp.putcmd("NOOP")
        while not ftp.getmultiline().startswith("200"):
            if time.time() > deadline:
                raise ftplib.Error("no NOOP reply")


def wait_port(port, proc, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline and proc.poll() is None:
        with socket.socket() as probe:
            probe.settimeout(1)
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.2)
    return False


def settle(pid, idle_fds, seconds=120):
    """Waits until the descriptors are back at the idle count (closing sessions finish)."""
    deadline = time.time() + seconds
    figures = process_figures(pid)
    while time.time() < deadline and figures[1] > idle_fds:
        time.sleep(2)
        figures = process_figures(pid)
    return figures


def fresh_session_works(port):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=30)
    ftp.login(USER, PASSWORD)
    names = ftp.nlst("many")
    ftp.quit()
    return len(names) >= LISTED


def load(proc, port, sessions, seconds, counters, label, first_worker=0):
    """SESSIONS workers for SECONDS; the program's figures every 30 s. False when it died."""
    started = time.time()
    deadline = started + seconds
    threads = [threading.Thread(target=Worker(port, first_worker + k, deadline, counters).run, daemon=True)
               for k in range(sessions)]
    for t in threads:
        t.start()
    samples = []
    while time.time() < deadline and proc.poll() is None:
        time.sleep(min(30, max(0.1, deadline - time.time())))
        if proc.poll() is None:
            rss, fds = process_figures(proc.pid)
            samples.append((time.time() - started, rss, fds))
            print("  %s %4.0f s: RSS %d MiB, %d descriptors" % ((label,) + samples[-1]), flush=True)
    for t in threads:
        t.join(120)
    return samples if proc.poll() is None else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--sessions", type=int, default=500)
    parser.add_argument("--warm-up", type=int, default=60, help="seconds of load before the first figures")
    parser.add_argument("--work")
    parser.add_argument("--rss-slack-mb", type=int, default=64)
    args = parser.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="korvel_soak_")
    port = free_port()
    prepare(work, port)
    for sub in ("home", "run"):
        os.makedirs(os.path.join(work, sub), mode=0o700)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
    env.update(HOME=os.path.join(work, "home"), XDG_RUNTIME_DIR=os.path.join(work, "run"),
               KORVEL_DATA_HOME=os.path.join(work, "home"), KORVEL_COMMAND_PORT=str(free_port()),
               ASAN_OPTIONS="detect_leaks=1:log_path=%s" % os.path.join(work, "asan"),
               UBSAN_OPTIONS="print_stacktrace=1:log_path=%s" % os.path.join(work, "ubsan"))
    growth, fresh, before_fds, after_fds = 0, False, 0, 0
    counters = Counters()
    threading.stack_size(512 * 1024)
    proc = subprocess.Popen([args.program, work], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_port(port, proc):
            print("the program did not start its FTP server")
            return 1
        fresh_session_works(port)
        time.sleep(3)
        print("idle at start: RSS %d MiB, %d descriptors" % process_figures(proc.pid))
        start_fds = process_figures(proc.pid)[1]

        # The warm-up fills what the sanitizer and the allocator keep for good (AddressSanitizer
        # holds freed memory back in its quarantine), so that "before" and "after" compare alike.
        if load(proc, port, args.sessions, args.warm_up, Counters(), "warm-up", args.sessions) is None:
            print("the program died during the warm-up (status %s)" % proc.returncode)
            return 1
        before_rss, before_fds = settle(proc.pid, start_fds)
        print("idle before: RSS %d MiB, %d descriptors" % (before_rss, before_fds))

        samples = load(proc, port, args.sessions, args.seconds, counters, "under load")
        if samples is None:
            print("the program died under load (status %s)" % proc.returncode)
            return 1
        after_rss, after_fds = settle(proc.pid, before_fds)
        print("idle after:  RSS %d MiB, %d descriptors" % (after_rss, after_fds))
        print("work done: " + ", ".join("%s %d" % kv for kv in sorted(counters.done.items())))
        print("failures:  " + (", ".join("%s %d" % kv for kv in sorted(counters.failed.items())) or "none"))
        for what, sample in sorted(counters.samples.items()):
            print("  first %s failure: %s" % (what, sample))  # failures are reported, not judged
        fresh = fresh_session_works(port)
        growth = after_rss - before_rss
        print("RSS after - before: %+d MiB" % growth)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    reports = glob.glob(os.path.join(work, "asan*")) + glob.glob(os.path.join(work, "ubsan*"))
    print("program exit status %d; sanitizer reports: %s" % (proc.returncode, ", ".join(reports) or "none"))

    ok = (proc.returncode == 0 and not reports and fresh and after_fds <= before_fds
          and growth <= args.rss_slack_mb and "wrong password accepted" not in counters.failed)
    print("SOAK %s" % ("PASSED" if ok else "FAILED"))
    if ok and not args.work:
        shutil.rmtree(work, ignore_errors=True)
    elif not ok:
        print("data folder, log and reports kept in " + work)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
