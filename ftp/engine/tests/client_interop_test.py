#!/usr/bin/env python3
"""What common FTP clients on Linux do with the engine, each against a fresh host: empty uploads
(curl, ftplib), lftp mirror both ways on names with blanks and UTF-8, listings with option words,
tnftp's mget of NLST names with a directory part, wget -m through a small passive range, a
download the client closes early, "CWD /.", MDTM round trips in a zone east of UTC, and curl over
EPSV and IPv6.

Usage: client_interop_test.py <path of ftp_engine_test_host>"""

import ftplib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from korvel_test import free_port_run, has_ipv6_loopback, write

HOST_BINARY = None
TIMEOUT = 60


def tree_of(root):
    """{relative path: content} of every file below root (folders as None)."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            found[os.path.relpath(os.path.join(folder, name), root)] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.relpath(os.path.join(folder, name), root)] = f.read()
    return found


class ClientInterop(unittest.TestCase):
    def start_host(self, *options, env=None):
        self.home = tempfile.mkdtemp(prefix="korvel-interop-home-")
        self.work = tempfile.mkdtemp(prefix="korvel-interop-client-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.proc = subprocess.Popen([HOST_BINARY, "--home", self.home, "--threads", "2", *options],
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.addCleanup(self.stop_host)
        line = self.proc.stdout.readline().split()
        self.assertEqual(line[:1], ["PORT"])
        self.port = int(line[1])
        self.url = "ftp://anna:secret@127.0.0.1:%d/" % self.port

    def stop_host(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def ftp(self, host="127.0.0.1"):
        ftp = ftplib.FTP()
        ftp.connect(host, self.port, timeout=TIMEOUT)
        ftp.login("anna", "secret")
        self.addCleanup(ftp.close)
        return ftp

    def run_client(self, args, **kwargs):
        result = subprocess.run(args, capture_output=True, timeout=TIMEOUT * 4, **kwargs)
        self.assertEqual(result.returncode, 0, "%s: %s %s" % (args[0], result.stdout[-2000:], result.stderr[-2000:]))
        return result

    def lftp(self, script):
        commands = ("set net:max-retries 1; set net:timeout 10; set cmd:fail-exit yes; "
                    "open -u anna,secret -p %d 127.0.0.1; %s; bye" % (self.port, script))
        return self.run_client(["lftp", "-c", commands]).stdout.decode()

    def home_path(self, relative):
        return os.path.join(self.home, relative)

    def test_empty_uploads_create_or_empty_their_target(self):
        # curl, lftp, ftplib, rclone, gio, basic-ftp and ftputil all upload an empty file this way.
        self.start_host()
        write(self.home_path("old.txt"), b"old content")
        self.run_client(["curl", "-sS", "--max-time", "20", "-T", "/dev/null", self.url + "new.txt"])
        self.run_client(["curl", "-sS", "--max-time", "20", "-T", "/dev/null", self.url + "old.txt"])
        ftp = self.ftp()
        with open(os.devnull, "rb") as nothing:
            ftp.storbinary("STOR ftplib.txt", nothing)
        for name in ("new.txt", "old.txt", "ftplib.txt"):
            self.assertTrue(os.path.isfile(self.home_path(name)), name)
            self.assertEqual(os.path.getsize(self.home_path(name)), 0, name)
        self.assertEqual(ftp.size("ftplib.txt"), 0)

    def test_lftp_mirror_both_ways_converges_on_blanks_and_utf8(self):
        self.start_host()
        for relative, data in (("site/top.txt", b"top"), ("site/folder with spaces/f.txt", b"f" * 3000),
                               ("site/\u00dcn\u00ef dir/g h.txt", b"g"), ("site/empty.txt", b"")):
            write(self.home_path(relative), data)
        os.utime(self.home_path("site/top.txt"), (1357041600, 1357041600))
        local = os.path.join(self.work, "down")
        first = self.lftp("mirror -v site " + local)
        self.assertEqual(tree_of(local), tree_of(self.home_path("site")))
        self.assertIn("Transferring file", first)
        # A second mirror finds everything in place: MLSD gives lftp every name, size and time.
        self.assertNotIn("Transferring file", self.lftp("mirror -v site " + local))

        source = os.path.join(self.work, "up")
        for relative, data in (("a b/\u00fcber.txt", b"u" * 5000), ("a b/c d/e.txt", b"e"), ("zero.txt", b""),
                               ("plain.txt", b"p")):
            write(os.path.join(source, relative), data)
        # lftp would also ask for SITE CHMOD, which this server does not offer: --no-perms.
        first = self.lftp("mirror -R -v --no-perms %s up" % source)
        self.assertEqual(tree_of(self.home_path("up")), tree_of(source))
        self.assertIn("Transferring file", first)
        self.assertNotIn("Transferring file", self.lftp("mirror -R -v --no-perms %s up" % source))

    def test_listings_with_option_words_and_blanks(self):
        self.start_host()
        write(self.home_path("sub/.dot"), b"d")
        write(self.home_path("sub/a.txt"), b"a")
        write(self.home_path("my folder/b.txt"), b"b")
        ftp = self.ftp()
        for command, expected in (("LIST -la sub", [".dot", "a.txt"]), ("LIST -a sub", [".dot", "a.txt"]),
                                  ("LIST sub", ["a.txt"]), ("LIST my folder", ["b.txt"])):
            lines = []
            ftp.retrlines(command, lines.append)
            names = [line.split(None, 8)[-1] for line in lines if line.split(None, 8)[-1] not in (".", "..")]
            self.assertEqual(names, expected, command)
        self.assertEqual([name for name, _ in ftp.mlsd("my folder")], [".", "..", "b.txt"])
        # lftp's "ls -la sub" sends "LIST -la sub" (it once listed the home instead); its cls reads
        # MLSD's facts, which start with type=.
        names = [line.split(None, 8)[-1] for line in self.lftp("ls -la sub").splitlines()]
        self.assertEqual([n for n in names if n not in (".", "..")], [".dot", "a.txt"])
        self.assertEqual(self.lftp("cls -s --block-size=1 'my folder/b.txt'").split(), ["1", "my", "folder/b.txt"])

    def test_mget_of_a_directory_mask_with_tnftp_and_inetutils(self):
        self.start_host()
        for i in range(12):
            write(self.home_path("many/entry_%04d" % i), b"%d" % i)
        for client in ("tnftp", "inetutils-ftp"):
            local = os.path.join(self.work, client)
            os.makedirs(os.path.join(local, "many"))
            script = ("open 127.0.0.1 %d\nuser anna secret\nprompt off\nbinary\nmget many/entry_000*\nbye\n"
                      % self.port)
            self.run_client([client, "-n", "-v"], input=script.encode(), cwd=local)
            self.assertEqual(sorted(os.listdir(os.path.join(local, "many"))),
                             ["entry_%04d" % i for i in range(10)], client)
            with open(os.path.join(local, "many", "entry_0007"), "rb") as f:
                self.assertEqual(f.read(), b"7")

    def test_wget_mirror_through_a_passive_range_of_twenty_ports(self):
        # Every passive port waits in TIME_WAIT for a minute after its transfer: 2,000 files through
        # 20 ports need each port again and again.
        first = free_port_run(20)
        self.start_host("--pasv-range", "%d:20" % first)
        for d in range(20):
            for f in range(100):
                write(self.home_path("tree/d%02d/f%03d.txt" % (d, f)), b"%d/%d\n" % (d, f))
        local = os.path.join(self.work, "wget")
        result = self.run_client(["wget", "-m", "-nv", "-nH", "--no-remove-listing", "-P", local,
                                  "ftp://anna:secret@127.0.0.1:%d/tree/" % self.port])
        files = [p for p, data in tree_of(os.path.join(local, "tree")).items()
                 if data is not None and not p.endswith(".listing")]
        self.assertEqual(len(files), 2000, result.stderr[-2000:])
        with open(os.path.join(local, "tree", "d13", "f042.txt"), "rb") as f:
            self.assertEqual(f.read(), b"13/42\n")

    def test_a_download_closed_early_has_one_final_reply(self):
        self.start_host()
        write(self.home_path("big.bin"), os.urandom(64 << 20))
        ftp = self.ftp()
        for _ in range(2):
            conn = ftp.transfercmd("RETR big.bin")
            conn.recv(1000)
            conn.close()
            with self.assertRaises(ftplib.error_temp) as final:
                ftp.voidresp()
            self.assertTrue(str(final.exception).startswith("426 "), final.exception)
            # The next command gets its own reply (it once got "501 Cannot RETR").
            self.assertEqual(ftp.voidcmd("NOOP"), "200 Ok. Parameter was ''.")

    def test_cwd_to_dot_segments(self):
        # Midnight Commander sends "CWD /." and then reads every root entry.
        self.start_host()
        write(self.home_path("sub/x.txt"), b"x")
        ftp = self.ftp()
        for path, shown in (("/.", "/"), ("sub/.", "/sub"), ("/./sub/./", "/sub"), ("/", "/")):
            self.assertTrue(ftp.cwd(path).startswith("250"), path)
            self.assertEqual(ftp.pwd(), shown, path)

    def test_mdtm_round_trip_east_of_utc(self):
        env = dict(os.environ, TZ="CET-1CEST,M3.5.0,M10.5.0/3")
        self.start_host(env=env)
        write(self.home_path("t.txt"), b"t")
        ftp = self.ftp()
        for stamp in ("20130101120000", "20130701120000"):  # winter and summer time
            self.assertEqual(ftp.sendcmd("MDTM %s t.txt" % stamp), "253 Date/time changed OK")
            self.assertEqual(ftp.sendcmd("MDTM t.txt"), "213 %s.000" % stamp)
            self.assertEqual(ftp.sendcmd("MFMT %s t.txt" % stamp), "213 Date/time changed OK")
            self.assertEqual(ftp.sendcmd("MDTM t.txt"), "213 %s.000" % stamp)
        self.assertEqual(os.stat(self.home_path("t.txt")).st_mtime, 1372680000)

    def test_curl_over_epsv_eprt_and_ipv6(self):
        addresses = ["127.0.0.1"] + (["[::1]"] if has_ipv6_loopback() else [])
        self.start_host("--addr", "")  # every address, both families
        data = os.urandom(300000)
        write(self.home_path("d.bin"), data)
        for address in addresses:
            url = "ftp://anna:secret@%s:%d/d.bin" % (address, self.port)
            for mode in ([], ["--disable-epsv"], ["-P", "-", "--disable-eprt"], ["-P", "-"]):
                if address != "127.0.0.1" and ("--disable-epsv" in mode or "--disable-eprt" in mode):
                    continue  # PASV and PORT are IPv4 only
                result = self.run_client(["curl", "-sS", "-v", "--max-time", "20", *mode, url])
                self.assertEqual(result.stdout, data, (address, mode))
                sent = result.stderr.decode()
                expected = {(): "> EPSV", ("--disable-epsv",): "> PASV", ("-P", "-", "--disable-eprt"): "> PORT",
                            ("-P", "-"): "> EPRT"}[tuple(mode)]
                self.assertIn(expected, sent, (address, mode))
        if len(addresses) > 1:
            result = self.run_client(["curl", "-sS", "--max-time", "20", "-T", "-",
                                      "ftp://anna:secret@localhost:%d/via-localhost.txt" % self.port],
                                     input=b"localhost")
            with open(self.home_path("via-localhost.txt"), "rb") as f:
                self.assertEqual(f.read(), b"localhost")


if __name__ == "__main__":
    HOST_BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
