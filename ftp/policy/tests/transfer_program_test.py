#!/usr/bin/env python3
"""Transfers, the checksum cache and the file monitoring of the whole program, headless, with real
clients (Python ftplib, curl, lftp). Each test starts the program on a data folder of its own
(settings, accounts with plain legacy passwords, a home), with HOME, XDG_RUNTIME_DIR,
KORVEL_DATA_HOME and the command port of its own, so tests may run beside other program tests.
Every wait is bounded.

Usage: transfer_program_test.py <path of KorvelFtpServer>
"""
import ftplib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def profile(path):
    """{section: {key: value}} of a profile file (keys and sections lower-cased)."""
    sections, current = {}, None
    for line in read(path).decode("utf-8", "replace").split("\r\n"):
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1].lower(), {})
        elif current is not None and "=" in line:
            key, value = line.split("=", 1)
            current.setdefault(key.lower(), value)
    return sections


class Server:
    """The program on a data folder: `settings` are extra FtpSettings.LST lines, `accounts` a list
    of dicts of FtpMembers.LST keys (user, pass, home and the rights)."""

    def __init__(self, folder, accounts, settings=""):
        self.folder = folder
        self.data = os.path.join(folder, "data")
        self.logfile = os.path.join(folder, "FTPLog.txt")
        for sub in ("data", "home", "run"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        self.port = free_port()
        write(os.path.join(self.data, "FtpSettings.LST"),
              "[ftpsettings]\r\nserverport=%d\r\nstartonstartup=1\r\nlogtofile=1\r\nlog_fileperday=0\r\n"
              "logfile=%s\r\ndisableupdatecheck=1\r\ntimeout_idle=300\r\n%s" % (self.port, self.logfile, settings))
        text = "[ftpmembers]\r\nftpmembers=%d\r\n" % len(accounts)
        for i, account in enumerate(accounts):
            text += "[ftpmember%d]\r\nenabled=1\r\n" % i
            text += "".join("%s=%s\r\n" % item for item in account.items())
        write(os.path.join(self.data, "FtpMembers.LST"), text)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
        self.env.update(HOME=os.path.join(folder, "home"), XDG_RUNTIME_DIR=os.path.join(folder, "run"),
                        KORVEL_DATA_HOME=os.path.join(folder, "home"), KORVEL_COMMAND_PORT=str(free_port()))
        self.process = None

    def start(self):
        self.process = subprocess.Popen([PROGRAM, self.data], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)

        def listening():
            with socket.socket() as probe:
                probe.settimeout(1)
                return probe.connect_ex(("127.0.0.1", self.port)) == 0
        if not wait_until(lambda: listening() or self.process.poll() is not None, 30) or self.process.poll() is not None:
            self.kill()
            raise RuntimeError("the program did not start its FTP server on port %d" % self.port)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        _, errors = self.process.communicate(timeout=30)
        if self.process.returncode != 0:
            raise RuntimeError("the program ended with %d: %s" % (self.process.returncode, errors.decode()))

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)

    def log_lines(self):
        if not os.path.exists(self.logfile):
            return []
        return read(self.logfile).decode("utf-8", "replace").splitlines()

    def wait_line(self, part, seconds=5):
        return wait_until(lambda: any(part in line for line in self.log_lines()), seconds)

    def count_lines(self, part):
        return sum(part in line for line in self.log_lines())

    def ftp(self, user, password):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=20)
        ftp.login(user, password)
        return ftp


class ProgramCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="korvel_transfer_")
        self.home = os.path.join(self.folder, "bob")
        os.makedirs(self.home)
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.kill()
        shutil.rmtree(self.folder, ignore_errors=True)

    def server(self, settings="", **rights):
        account = dict(user="bob", **{"pass": "secret"}, home=self.home + "/", allow_download=1,
                       allow_changedirectory=1)
        account.update(rights)
        server = Server(self.folder, [account], settings)
        self.servers.append(server)
        server.start()
        return server


class ChecksumCache(ProgramCase):
    def test_hits_eviction_and_the_file_after_a_restart(self):
        for n in range(130):
            write(os.path.join(self.home, "f%03d.txt" % n), "file %d" % n)
        server = self.server()
        ftp = server.ftp("bob", "secret")
        first = ftp.sendcmd("XMD5 f000.txt")
        self.assertEqual(ftp.sendcmd("XMD5 f000.txt"), first)
        path = os.path.join(self.home, "f000.txt")
        self.assertTrue(server.wait_line(", bob> MD5 from cache " + path))
        for n in range(1, 129):   # the 129th distinct file pushes out the oldest
            ftp.sendcmd("XMD5 f%03d.txt" % n)
        ftp.quit()
        server.stop()

        cache = profile(os.path.join(server.data, "Checksum.CACHE"))["ftpserver"]
        self.assertEqual(cache["count"], "128")
        self.assertEqual(cache["0filename"], os.path.join(self.home, "f001.txt"))
        self.assertEqual(cache["127filename"], os.path.join(self.home, "f128.txt"))
        self.assertEqual(cache["0filesize"], "6")
        self.assertIn(",", cache["0filedate"])  # a TDateTime with the decimal comma

        # After a restart the cache answers at once, with the same sum.
        server.start()
        ftp = server.ftp("bob", "secret")
        ftp.sendcmd("XMD5 f128.txt")
        ftp.quit()
        self.assertTrue(server.wait_line(", bob> MD5 from cache " + os.path.join(self.home, "f128.txt")))
        server.stop()


class FileMonitoring(ProgramCase):
    def test_the_list_loads_at_start_and_is_saved_at_exit(self):
        server = self.server()
        self.assertTrue(server.wait_line("- Monitored files list loaded"))
        server.stop()
        saved = profile(os.path.join(server.data, "FtpSpecialFiles.LST"))
        self.assertEqual(saved["specialfiles"], {"countall": "0", "addmissingfiles": "0", "specialfiles": "0"})


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
