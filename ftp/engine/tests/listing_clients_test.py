#!/usr/bin/env python3
"""Listings and checksums of the engine as real clients see them: Python ftplib, curl and lftp.

Usage: listing_clients_test.py <path of ftp_listing_host>
"""
import ftplib
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HOST_BINARY = None
TIMEOUT = 30


def make_tree(root):
    def write(relative, data):
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    write("b.txt", b"bb")
    write("A.txt", b"a")
    write(".hidden", b"h")
    write("readme.BAT", b"@echo off")
    write("my file.txt", bytes(range(256)) * 3)
    write("old.txt", b"old")
    old = time.mktime((2011, 11, 30, 10, 0, 0, 0, 0, -1))
    os.utime(os.path.join(root, "old.txt"), (old, old))
    write("pub/x.txt", b"x" * 1000)
    write("pub/.profile", b"p")
    write("pub/sub/y.txt", b"y" * 70000)
    write("pub/sub/deeper/z.bin", os.urandom(200000))


class EngineWithRealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="listing_clients_")
        cls.home = os.path.join(cls.work, "home") + "/"
        os.makedirs(cls.home)
        make_tree(cls.home)
        cls.host = subprocess.Popen([HOST_BINARY, cls.home], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        line = cls.host.stdout.readline()
        if not line.startswith("PORT "):
            cls.host.kill()
            raise RuntimeError("host did not start: " + line)
        cls.port = int(line.split()[1])

    @classmethod
    def tearDownClass(cls):
        cls.host.stdin.close()
        try:
            cls.host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.host.kill()
        shutil.rmtree(cls.work, ignore_errors=True)

    def ftp(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=TIMEOUT)
        ftp.login("anna", "secret")
        self.addCleanup(ftp.close)
        return ftp

    # ---- Python ftplib
    def test_ftplib_mlsd_nlst_and_checksums(self):
        ftp = self.ftp()
        facts = dict(ftp.mlsd("pub"))
        self.assertEqual(set(facts), {".", "..", "x.txt", "sub"})
        self.assertEqual(facts["x.txt"]["type"], "file")
        self.assertEqual(facts["x.txt"]["size"], "1000")
        self.assertEqual(facts["sub"]["type"], "dir")
        self.assertEqual(facts["."]["type"], "cdir")
        self.assertRegex(facts["x.txt"]["modify"], r"^\d{14}$")

        self.assertEqual(ftp.nlst(), ["A.txt", "b.txt", "my file.txt", "old.txt", "pub", "readme.BAT"])
        self.assertEqual(ftp.nlst("pub/sub"), ["pub/sub/deeper", "pub/sub/y.txt"])

        lines = []
        ftp.retrlines("LIST", lines.append)
        self.assertIn("-rwxrwxrwx   1 ftp      ftp            9 ", "\n".join(lines))
        self.assertTrue(any(l.endswith(" 2011 old.txt") for l in lines), lines)

        with open(os.path.join(self.home, "my file.txt"), "rb") as f:
            data = f.read()
        self.assertEqual(ftp.sendcmd('XMD5 "my file.txt"'), "250 " + hashlib.md5(data).hexdigest().upper())
        self.assertEqual(ftp.sendcmd('XMD5 "my file.txt" 100 200'),
                         "250 " + hashlib.md5(data[100:200]).hexdigest().upper())
        self.assertEqual(ftp.sendcmd('XCRC "my file.txt" 10'), "250 %08X" % zlib.crc32(data[:10]))
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.sendcmd("XMD5 gone.txt")
        self.assertEqual(str(refused.exception), "550 'gone.txt': no such file.")
        self.assertEqual(ftp.voidcmd("NOOP")[:3], "200")

    # ---- curl
    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), *args],
                              capture_output=True, timeout=TIMEOUT + 5, check=True).stdout.decode()

    def test_curl_list_and_name_list(self):
        url = "ftp://anna:secret@127.0.0.1:%d/pub/" % self.port
        # curl asks for ASCII listings and turns their CR LF into LF.
        listing = self.curl(url).replace("\r\n", "\n").splitlines()
        self.assertEqual([line.split()[-1] for line in listing], [".", "..", "sub", "x.txt"])
        self.assertTrue(listing[2].startswith("drw-rw-rw-   1 ftp      ftp            0 "), listing)
        self.assertTrue(listing[3].startswith("-rw-rw-rw-   1 ftp      ftp         1000 "), listing)
        self.assertEqual(self.curl("-l", url).replace("\r\n", "\n"), "sub\nx.txt\n")

    # ---- lftp
    def lftp(self, script):
        commands = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; "
                    "set cmd:fail-exit yes; open -u anna,secret -p %d 127.0.0.1; %s; bye" % (self.port, script))
        return subprocess.run(["lftp", "-c", commands], capture_output=True, timeout=TIMEOUT + 30,
                              check=True).stdout.decode()

    def test_lftp_cls_and_mirror(self):
        # lftp reads MLSD by default and the long LIST format without it: both give names and sizes.
        for listing in ("", "set ftp:use-mlsd off; "):
            self.assertEqual(self.lftp(listing + "cls -1 pub/sub").split(), ["pub/sub/deeper/", "pub/sub/y.txt"])
            self.assertEqual(self.lftp(listing + "cls -s --block-size=1 pub/x.txt").split(), ["1000", "pub/x.txt"])
        target = os.path.join(self.work, "mirror")
        self.lftp("mirror pub " + target)
        for relative in ["x.txt", "sub/y.txt", "sub/deeper/z.bin"]:
            with open(os.path.join(self.home, "pub", relative), "rb") as a, \
                    open(os.path.join(target, relative), "rb") as b:
                self.assertEqual(a.read(), b.read(), relative)
        self.assertFalse(os.path.exists(os.path.join(target, ".profile")))


if __name__ == "__main__":
    HOST_BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
