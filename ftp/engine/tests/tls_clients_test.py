#!/usr/bin/env python3
"""FTP over TLS with real clients nobody here wrote: curl (explicit --ssl-reqd, implicit ftps://,
--ftp-ssl-ccc, upload and download; Debian 12's curl fails active mode over TLS on its own side,
"sa_addr inet_ntop() failed", so active mode is ftplib's here), lftp (ftp:ssl-force, ftp:ssl-protect-data,
mirror both ways), Python's ftplib.FTP_TLS (prot_p, ccc, the passive connection before and after
the transfer command, active mode) and openssl s_client -starttls ftp (protocol and cipher).
Usage: tls_clients_test.py <path of ftp_engine_test_host>"""

import ftplib
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

HOST_BINARY = None


def tls_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class Host:
    def __init__(self, mode):
        self.home = tempfile.mkdtemp(prefix="korvel-tls-home-")
        self.proc = subprocess.Popen([HOST_BINARY, "--home", self.home, "--threads", "2", "--tls", mode],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        assert line[0] == "PORT", line
        self.port = int(line[1])

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def file(self, name, data=None):
        path = os.path.join(self.home, name)
        if data is not None:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        with open(path, "rb") as f:
            return f.read()


class TlsWithRealClients(unittest.TestCase):
    def setUp(self):
        self.explicit = Host("explicit")
        self.implicit = Host("implicit")
        self.work = tempfile.mkdtemp(prefix="korvel-tls-client-")

    def tearDown(self):
        self.explicit.close()
        self.implicit.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "-k", "--max-time", "30", *args], capture_output=True, timeout=40)

    def local(self, name, data=None):
        path = os.path.join(self.work, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def test_curl_explicit_implicit_and_ccc(self):
        data = os.urandom(4 * 1024 * 1024 + 3)
        self.explicit.file("d.bin", data)
        self.implicit.file("d.bin", data)
        explicit = f"ftp://anna:secret@127.0.0.1:{self.explicit.port}/"
        implicit = f"ftps://anna:secret@127.0.0.1:{self.implicit.port}/"
        for label, args in [("explicit", ["--ssl-reqd", explicit + "d.bin"]),
                            ("implicit", [implicit + "d.bin"]),
                            ("ccc", ["--ssl-reqd", "--ftp-ssl-ccc", explicit + "d.bin"]),
                            ("ccc active", ["--ssl-reqd", "--ftp-ssl-ccc", "--ftp-ssl-ccc-mode", "active",
                                            explicit + "d.bin"])]:
            with self.subTest(label):
                r = self.curl(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout == data)
        up = os.urandom(3 * 1024 * 1024 + 1)
        src = self.local("u.bin", up)
        for label, url in [("explicit", explicit), ("implicit", implicit)]:
            with self.subTest("upload " + label):
                host = self.explicit if label == "explicit" else self.implicit
                extra = ["--ssl-reqd"] if label == "explicit" else []
                r = self.curl(*extra, "-T", src, url + "u.bin")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(host.file("u.bin") == up)
        # A client that insists on TLS gets it; the listing comes over a protected connection.
        r = self.curl("--ssl-reqd", "-l", explicit)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"d.bin", r.stdout)

    def test_lftp_forced_tls_and_protected_mirror_both_ways(self):
        tree = {"a.txt": b"alpha\n", "sub/b.bin": os.urandom(700000), "sub/deeper/c.txt": b"gamma"}
        for name, content in tree.items():
            self.explicit.file("src/" + name, content)
        down = os.path.join(self.work, "down")
        up_src = os.path.join(self.work, "up")
        shutil.copytree(os.path.join(self.explicit.home, "src"), up_src)
        script = (
            "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ftp:ssl-protect-list true; "
            "set ssl:verify-certificate no; set net:max-retries 1; set net:timeout 15; "
            f"open -u anna,secret ftp://127.0.0.1:{self.explicit.port}; "
            f"mirror src {down}; mirror -R {up_src} back; bye")
        r = subprocess.run(["lftp", "-c", script], capture_output=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name, content in tree.items():
            with open(os.path.join(down, name), "rb") as f:
                self.assertEqual(f.read(), content, name)
            self.assertEqual(self.explicit.file("back/" + name), content, name)

    def ftps(self):
        ftp = ftplib.FTP_TLS(context=tls_context(), timeout=20)
        ftp.connect("127.0.0.1", self.explicit.port)
        ftp.login("anna", "secret")  # AUTH TLS first
        ftp.prot_p()
        return ftp

    def test_ftplib_prot_p_in_both_orders_active_mode_and_ccc(self):
        data = os.urandom(2 * 1024 * 1024 + 9)
        self.explicit.file("f.bin", data)
        ftp = self.ftps()
        # ftplib connects the passive data connection before it sends the command.
        chunks = []
        ftp.retrbinary("RETR f.bin", chunks.append)
        self.assertTrue(b"".join(chunks) == data)
        with open(self.local("s.bin", data), "rb") as f:
            ftp.storbinary("STOR s.bin", f)
        self.assertTrue(self.explicit.file("s.bin") == data)
        # The transfer command first, then the connection and its handshake.
        port = int(ftp.sendcmd("EPSV").split("|")[3])
        ftp.putcmd("RETR f.bin")
        raw = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.assertTrue(ftp.getresp().startswith("150"))
        conn = ftp.context.wrap_socket(raw, session=ftp.sock.session)
        got = bytearray()
        while block := conn.recv(65536):
            got += block
        conn.unwrap()
        conn.close()
        self.assertTrue(bytes(got) == data)
        self.assertTrue(ftp.voidresp().startswith("226"))
        # Active mode.
        ftp.set_pasv(False)
        chunks = []
        ftp.retrbinary("RETR f.bin", chunks.append)
        self.assertTrue(b"".join(chunks) == data)
        ftp.set_pasv(True)
        # CCC: the control connection goes back to plain text; the data stays protected.
        self.assertTrue(ftp.ccc().startswith("200 CCC OK"))  # ftplib sends its close_notify and waits for ours
        self.assertEqual(ftp.pwd(), "/")  # in plain text
        chunks = []
        ftp.retrbinary("RETR f.bin", chunks.append)
        self.assertTrue(b"".join(chunks) == data)
        ftp.quit()

    def test_ftplib_implicit_tls(self):
        self.implicit.file("i.txt", b"implicit\n")
        raw = socket.create_connection(("127.0.0.1", self.implicit.port), timeout=20)
        ftp = ftplib.FTP_TLS(context=tls_context(), timeout=20)
        ftp.host = "127.0.0.1"
        ftp.sock = tls_context().wrap_socket(raw)
        ftp.af = ftp.sock.family
        ftp.file = ftp.sock.makefile("r", encoding=ftp.encoding)
        ftp.welcome = ftp.getresp()
        self.assertEqual(ftp.welcome, "220 Test server ready.")
        ftp.login("anna", "secret", secure=False)
        ftp.prot_p()
        lines = []
        ftp.retrlines("RETR i.txt", lines.append)
        self.assertEqual(lines, ["implicit"])
        ftp.quit()

    def test_openssl_s_client_handshake_and_cipher(self):
        for args, protocol, cipher in [([], "TLSv1.3", "TLS_AES_256_GCM_SHA384"),
                                       (["-tls1_2"], "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384")]:
            with self.subTest(protocol):
                r = subprocess.run(["openssl", "s_client", "-starttls", "ftp", "-brief", *args,
                                    "-connect", f"127.0.0.1:{self.explicit.port}"],
                                   input=b"QUIT\r\n", capture_output=True, timeout=30)
                text = r.stdout.decode() + r.stderr.decode()
                self.assertIn("Protocol version: " + protocol, text)
                self.assertIn("Ciphersuite: " + cipher, text)
        # Older protocols are refused.
        r = subprocess.run(["openssl", "s_client", "-starttls", "ftp", "-brief", "-tls1_1", "-cipher", "ALL:@SECLEVEL=0",
                            "-connect", f"127.0.0.1:{self.explicit.port}"],
                           input=b"QUIT\r\n", capture_output=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)


if __name__ == "__main__":
    HOST_BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
