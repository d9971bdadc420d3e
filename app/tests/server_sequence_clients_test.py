#!/usr/bin/env python3
"""Real clients (Python ftplib, curl) against the start sequence and the session policy.

Usage: server_sequence_clients_test.py <server_sequence_host>
The host serves a temporary data folder written here (settings, accounts with plain legacy
passwords, a domain alias); after SIGTERM the folder must hold hashed passwords and statistics.
"""
import ftplib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HOST_PROGRAM = None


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
        write(os.path.join(d, "FtpSettings.LST"),
              "[ftpsettings]\r\nserverport=0\r\nautoban=1\r\nautoban_logins=2\r\nautoban_minutes=1\r\n"
              "enable_domainaliases=1\r\ntimeout_idle=300\r\n")
        members = [("bob", "one", "1", "one"), ("bob", "two", "1", "two"), ("carol", "off", "0", "one"),
                   ("Anonymous", "", "1", "pub")]
        text = "[ftpmembers]\r\nftpmembers=%d\r\n" % len(members)
        for i, (user, password, enabled, home) in enumerate(members):
            text += ("[ftpmember%d]\r\nuser=%s\r\npass=%s\r\nenabled=%s\r\nhome=%s/\r\n"
                     "allow_download=1\r\nallow_changedirectory=1\r\n") % (
                         i, user, password, enabled, os.path.join(d, home))
        write(os.path.join(d, "FtpMembers.LST"), text)
        write(os.path.join(d, "FtpDomainAliases.LST"), "*.example.com;%s/;\r\n" % os.path.join(d, "site"))

        cls.proc = subprocess.Popen([HOST_PROGRAM, d], stdout=subprocess.PIPE, text=True)
        first = cls.proc.stdout.readline()
        if not first.startswith("PORT "):
            cls.proc.kill()
            raise RuntimeError("host did not start: " + first)
        cls.port = int(first.split()[1])
        cls.lines = []
        cls.reader = threading.Thread(target=lambda: cls.lines.extend(iter(cls.proc.stdout.readline, "")))
        cls.reader.start()

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.kill()
            cls.proc.wait()
        cls.reader.join(10)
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

    def wait_line(self, part, seconds=5):
        until = time.time() + seconds
        while time.time() < until:
            if any(part in line for line in list(self.lines)):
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
        self.assertTrue(self.wait_line("> Recv: PASS ********"))
        self.assertTrue(self.wait_line("> Recv: USER www.example.com|bob"))
        for line in self.lines:
            self.assertNotIn("PASS one", line)
            self.assertNotIn("PASS two", line)
            self.assertNotIn(":two@", line)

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
        self.assertGreaterEqual(int(stats["sessions"]), 9)
        self.assertGreaterEqual(int(stats["connections"]), 11)  # refused ones not counted
        self.assertTrue(self.wait_line("- Server stopped"))


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
