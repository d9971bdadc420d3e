#!/usr/bin/env python3
"""Real clients (Python ftplib, curl) against the start sequence and the session policy.

Usage: server_sequence_clients_test.py <server_sequence_host>
       server_sequence_clients_test.py --program <KorvelFtpServer>
The server serves a temporary data folder written here (settings, accounts with plain legacy
passwords, a domain alias); after SIGTERM the folder must hold hashed passwords and statistics.
With --program the whole program runs headless (no DISPLAY, its own HOME and runtime folder),
starts the server through `startonstartup` on a free high port and logs to a file there.
"""
import ftplib
import os
import shutil
import socket
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from korvel_test import free_port, has_ipv6_loopback

HOST_PROGRAM = None
WHOLE_PROGRAM = False


def write(path, text):
    with open(path, "w", newline="") as f:
        f.write(text)


class RealClients(unittest.TestCase):
    failed_logins = 0  # from 127.0.0.1 so far

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="korvel_clients_")
        d = cls.folder
        for sub, name, text in (("one", "a.txt", "from one"), ("two", "b.txt", "from two"),
                                ("site", "c.txt", "from site"), ("pub", "p.txt", "public")):
            os.makedirs(os.path.join(d, sub))
            write(os.path.join(d, sub, name), text)
        port = 0
        extra = ""
        if WHOLE_PROGRAM:
            port = free_port()
            cls.logfile = os.path.join(d, "FTPLog.txt")
            extra = ("startonstartup=1\r\nlogtofile=1\r\nlog_fileperday=0\r\nlogfile=%s\r\n"
                     "disableupdatecheck=1\r\n" % cls.logfile)
        write(os.path.join(d, "FtpSettings.LST"),
              "[ftpsettings]\r\nserverport=%d\r\nautoban=1\r\nautoban_logins=2\r\nautoban_minutes=1\r\n"
              "enable_domainaliases=1\r\ntimeout_idle=300\r\n%s" % (port, extra))
        members = [("bob", "one", "1", "one"), ("bob", "two", "1", "two"), ("carol", "off", "0", "one"),
                   ("Anonymous", "", "1", "pub")]
        text = "[ftpmembers]\r\nftpmembers=%d\r\n" % len(members)
        for i, (user, password, enabled, home) in enumerate(members):
            text += ("[ftpmember%d]\r\nuser=%s\r\npass=%s\r\nenabled=%s\r\nhome=%s/\r\n"
                     "allow_download=1\r\nallow_changedirectory=1\r\n") % (
                         i, user, password, enabled, os.path.join(d, home))
        write(os.path.join(d, "FtpMembers.LST"), text)
        write(os.path.join(d, "FtpDomainAliases.LST"), "*.example.com;%s/;\r\n[::1];%s/;\r\n" % (
            os.path.join(d, "site"), os.path.join(d, "site")))

        cls.lines = []
        if WHOLE_PROGRAM:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
            for sub in ("home", "run"):
                os.makedirs(os.path.join(d, sub), mode=0o700)
            env.update(HOME=os.path.join(d, "home"), XDG_RUNTIME_DIR=os.path.join(d, "run"),
                       KORVEL_DATA_HOME=os.path.join(d, "home"), KORVEL_COMMAND_PORT=str(free_port()))
            cls.proc = subprocess.Popen([HOST_PROGRAM, d], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
            cls.reader = None
            cls.port = port
            deadline = time.time() + 30
            while time.time() < deadline and cls.proc.poll() is None:
                with socket.socket() as probe:
                    probe.settimeout(1)
                    if probe.connect_ex(("127.0.0.1", port)) == 0:
                        break
                time.sleep(0.1)
            else:
                cls.proc.kill()
                raise RuntimeError("the program did not start its FTP server on port %d" % port)
            return
        cls.proc = subprocess.Popen([HOST_PROGRAM, d], stdout=subprocess.PIPE, text=True)
        first = cls.proc.stdout.readline()
        if not first.startswith("PORT "):
            cls.proc.kill()
            raise RuntimeError("host did not start: " + first)
        cls.port = int(first.split()[1])
        cls.reader = threading.Thread(target=lambda: cls.lines.extend(iter(cls.proc.stdout.readline, "")))
        cls.reader.start()

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.kill()
            cls.proc.wait()
        if cls.reader:
            cls.reader.join(10)
            cls.proc.stdout.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def connect(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=10)
        return ftp

    def login_and_list(self, user, password, host=None):
        ftp = self.connect()
        try:
            if host:
                ftp.sendcmd("HOST " + host)
            ftp.login(user, password)
            return sorted(n for n in ftp.nlst() if n not in (".", ".."))
        finally:
            ftp.close()

    def curl(self, url):
        return subprocess.run(["curl", "-s", "--max-time", "10", url], capture_output=True, text=True).stdout

    def log_lines(self):
        if not WHOLE_PROGRAM:
            return list(self.lines)
        if not os.path.exists(self.logfile):
            return []
        with open(self.logfile, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def wait_line(self, part, seconds=5):
        until = time.time() + seconds
        while time.time() < until:
            if any(part in line for line in self.log_lines()):
                return True
            time.sleep(0.05)
        return False

    def test_1_accounts_and_names(self):
        cases = [
            ("bob", "one", None, ["a.txt"]),            # same name, told apart by the password
            ("bob", "two", None, ["b.txt"]),
            ("ANONYMOUS", "me@example.com", None, ["p.txt"]),
            ("bob", "wrong", None, ["p.txt"]),          # a wrong password falls back to Anonymous
            ("www.example.com|bob", "one", None, ["c.txt"]),  # alias home by the host part
            ("bob", "one", "ftp.example.com", ["c.txt"]),     # alias home by HOST
        ]
        for user, password, host, listing in cases:
            with self.subTest(user=user, host=host):
                self.assertEqual(self.login_and_list(user, password, host), listing)
        with self.assertRaises(ftplib.error_perm) as refused:
            self.login_and_list("carol", "off")         # disabled, even with Anonymous enabled
        RealClients.failed_logins += 1
        self.assertTrue(str(refused.exception).startswith("530"))

    def test_2_curl(self):
        self.assertEqual(self.curl("ftp://bob:two@127.0.0.1:%d/b.txt" % self.port), "from two")
        self.assertEqual(self.curl("ftp://anonymous:x@127.0.0.1:%d/p.txt" % self.port).split(), ["public"])

    def test_3_log_lines_and_masks(self):
        self.assertTrue(self.wait_line("- Server started (Port %d)" % self.port))
        self.assertTrue(self.wait_line("> Authenticated as bob (" + os.path.join(self.folder, "two") + "/)"))
        self.assertTrue(self.wait_line("www.example.com> 127.0.0.1:"))
        if not WHOLE_PROGRAM:  # the communication log is not written to the file
            self.assertTrue(self.wait_line("> Recv: PASS ********"))
            self.assertTrue(self.wait_line("> Recv: USER www.example.com|bob"))
        for line in self.log_lines():
            self.assertNotIn("PASS one", line)
            self.assertNotIn("PASS two", line)
            self.assertNotIn(":two@", line)

    def test_3b_ipv6_clients_aliases_and_bans(self):
        if not has_ipv6_loopback():
            self.skipTest("no IPv6 loopback here")
        # The server listens on both families; curl and ftplib use EPSV on an IPv6 connection.
        self.assertEqual(self.curl("ftp://bob:two@[::1]:%d/b.txt" % self.port), "from two")
        self.assertEqual(self.curl("ftp://bob:two@localhost:%d/b.txt" % self.port), "from two")
        ftp = ftplib.FTP()
        ftp.connect("::1", self.port, timeout=10)
        ftp.sendcmd("HOST [::1]")  # an IPv6 alias by its exact address
        ftp.login("bob", "one")
        self.assertEqual(sorted(ftp.nlst()), ["c.txt"])
        ftp.quit()
        # Failed logins from ::1 ban ::1 alone, by its own entry.
        attacker = ftplib.FTP()
        attacker.connect("::1", self.port, timeout=10)
        replies = []
        while not replies or replies[-1].startswith("530"):
            with self.assertRaises(ftplib.error_perm) as failed:
                attacker.login("carol", "off")
            replies.append(str(failed.exception))
        self.assertEqual(replies, ["530 Login incorrect."] * 2 + ["501 Banned"])
        attacker.close()
        banned = ftplib.FTP()
        with self.assertRaises(ftplib.error_temp) as refused:
            banned.connect("::1", self.port, timeout=10)
        banned.close()
        self.assertEqual(str(refused.exception), "421 Connection not allowed")
        self.assertTrue(self.wait_line("::1, carol> AutoBan (login)"))
        ftp = self.connect()  # IPv4 is not touched by it
        self.assertTrue(ftp.getwelcome().startswith("220"))
        ftp.close()

    def test_4_autoban_keeps_open_sessions(self):
        keeper = self.connect()
        keeper.login("bob", "one")
        attacker = self.connect()
        replies = []
        while not replies or replies[-1].startswith("530"):
            with self.assertRaises(ftplib.error_perm) as failed:
                attacker.login("carol", "off")
            replies.append(str(failed.exception))
        # The failure of test 1 counts too: the third failure from the address bans it.
        self.assertEqual(replies, ["530 Login incorrect."] * (2 - RealClients.failed_logins) + ["501 Banned"])
        with self.assertRaises(ftplib.error_temp) as refused:
            self.connect()
        self.assertEqual(str(refused.exception), "421 Connection not allowed")
        self.assertTrue(keeper.voidcmd("NOOP").startswith("200"))
        self.assertIn("a.txt", keeper.nlst())
        keeper.quit()
        attacker.close()
        self.assertTrue(self.wait_line("127.0.0.1, carol> AutoBan (login)"))

    def test_5_files_after_sigterm(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(30), 0)
        with open(os.path.join(self.folder, "FtpMembers.LST"), newline="") as f:
            members = f.read()
        passwords = [line.split("=", 1)[1] for line in members.split("\r\n") if line.startswith("pass=")]
        self.assertEqual(len(passwords), 4)
        for value in passwords:
            self.assertTrue(value == "" or value.startswith("$argon2id$"), value)
        with open(os.path.join(self.folder, "KorvelFtpServer.STAT"), newline="") as f:
            stats = dict(line.split("=", 1) for line in f.read().split("\r\n") if "=" in line)
        if WHOLE_PROGRAM and has_ipv6_loopback():  # the program saves its settings at the end
            with open(os.path.join(self.folder, "FtpSettings.LST"), newline="") as f:
                self.assertIn("::1=autoban (login);", f.read())
        self.assertGreaterEqual(int(stats["sessions"]), 9)
        self.assertGreaterEqual(int(stats["connections"]), 11)  # refused ones not counted
        if not WHOLE_PROGRAM:  # the program's last lines never reach its log file
            self.assertTrue(self.wait_line("- Server stopped"))


if __name__ == "__main__":
    if sys.argv[1] == "--program":
        WHOLE_PROGRAM = True
        sys.argv.pop(1)
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
