#!/usr/bin/env python3
"""The engine driven by real clients nobody here wrote: curl (passive and active, upload,
download, resume, append), lftp (put, resumed get) and Python's ftplib (storbinary/retrbinary
with rest).
Usage: real_clients_test.py <path of ftp_engine_test_host>"""

import ftplib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HOST_BINARY = None


class EngineWithRealClients(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="korvel-engine-real-")
        self.work = tempfile.mkdtemp(prefix="korvel-engine-client-")
        self.proc = subprocess.Popen([HOST_BINARY, "--home", self.home, "--threads", "2"],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        self.assertEqual(line[0], "PORT")
        self.port = int(line[1])
        self.url = f"ftp://anna:secret@127.0.0.1:{self.port}/"

    def tearDown(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True, timeout=30)

    def home_file(self, name, data=None):
        path = os.path.join(self.home, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        with open(path, "rb") as f:
            return f.read()

    def test_curl_download_passive_and_active(self):
        data = os.urandom(3 * 1024 * 1024 + 17)
        self.home_file("d.bin", data)
        r = self.curl(self.url + "d.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, data)
        r = self.curl("-P", "127.0.0.1", self.url + "d.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, data)

    def test_curl_upload_passive_and_active(self):
        data = os.urandom(2 * 1024 * 1024 + 5)
        src = os.path.join(self.work, "u.bin")
        with open(src, "wb") as f:
            f.write(data)
        r = self.curl("-T", src, self.url + "u.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.home_file("u.bin"), data)
        r = self.curl("-P", "127.0.0.1", "-T", src, self.url + "u2.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.home_file("u2.bin"), data)

    def test_curl_resume_download_and_upload_and_append(self):
        data = os.urandom(500000)
        self.home_file("r.bin", data)
        part = os.path.join(self.work, "r.bin")
        with open(part, "wb") as f:
            f.write(data[:123456])
        r = self.curl("-C", "-", "-o", part, self.url + "r.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(part, "rb") as f:
            self.assertEqual(f.read(), data)
        # Upload resume: the server has the first part, curl sends the rest.
        self.home_file("up.bin", data[:200000])
        full = os.path.join(self.work, "full.bin")
        with open(full, "wb") as f:
            f.write(data)
        r = self.curl("-C", "-", "-T", full, self.url + "up.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.home_file("up.bin"), data)
        # Append.
        self.home_file("log.txt", b"first\n")
        more = os.path.join(self.work, "more.txt")
        with open(more, "wb") as f:
            f.write(b"second\n")
        r = self.curl("--append", "-T", more, self.url + "log.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.home_file("log.txt"), b"first\nsecond\n")

    def test_curl_missing_file_fails_cleanly(self):
        r = self.curl(self.url + "missing.bin")
        self.assertNotEqual(r.returncode, 0)

    def test_lftp_put_get_and_resume(self):
        data = os.urandom(1500000)
        src = os.path.join(self.work, "l.bin")
        with open(src, "wb") as f:
            f.write(data)
        out = os.path.join(self.work, "back.bin")
        with open(out, "wb") as f:
            f.write(data[:400000])
        script = (f"set net:max-retries 1; set net:timeout 10; set ftp:passive-mode true; "
                  f"open -u anna,secret ftp://127.0.0.1:{self.port}; put {src} -o l.bin; "
                  f"get -c l.bin -o {out}; quote NOOP; bye")
        r = subprocess.run(["lftp", "-c", script], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.home_file("l.bin"), data)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_ftplib_store_and_retrieve_with_rest(self):
        data = os.urandom(700000)
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", self.port, timeout=10)
            ftp.login("anna", "secret")
            ftp.storbinary("STOR f.bin", io.BytesIO(data))
            self.assertEqual(self.home_file("f.bin"), data)
            # Resume an upload at 300000.
            ftp.storbinary("STOR g.bin", io.BytesIO(data[:300000]))
            ftp.storbinary("STOR g.bin", io.BytesIO(data[300000:]), rest=300000)
            self.assertEqual(self.home_file("g.bin"), data)
            got = bytearray()
            ftp.retrbinary("RETR f.bin", got.extend)
            self.assertEqual(bytes(got), data)
            tail = bytearray()
            ftp.retrbinary("RETR f.bin", tail.extend, rest=654321)
            self.assertEqual(bytes(tail), data[654321:])
            self.assertEqual(ftp.size("f.bin"), len(data))
            ftp.mkd("dir")
            ftp.cwd("dir")
            self.assertEqual(ftp.pwd(), "/dir")
            with self.assertRaises(ftplib.error_perm):
                ftp.retrbinary("RETR nothere", lambda b: None)
            ftp.cwd("/")
            ftp.rename("f.bin", "dir/h.bin")
            ftp.delete("dir/h.bin")
            ftp.rmd("dir")
            ftp.quit()


if __name__ == "__main__":
    HOST_BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
