#!/usr/bin/env python3
"""Transfers, the checksum cache and the file monitoring of the whole program, headless, with real
clients (Python ftplib, curl, lftp). Each test starts the program on a data folder of its own
(settings, accounts with plain legacy passwords, a home), with HOME, XDG_RUNTIME_DIR,
KORVEL_DATA_HOME and the command port of its own, so tests may run beside other program tests.
Every wait is bounded.

Usage: transfer_program_test.py <path of KorvelFtpServer>
"""
import ftplib
import io
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from korvel_test import free_port, log_lines, read, wait_log_line, wait_until, write

PROGRAM = None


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

    def start(self, file_size_limit=None):
        def limit_files():
            # Stands in for a full disk: writes beyond the limit fail (and do not end the process).
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        self.process = subprocess.Popen([PROGRAM, self.data], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, preexec_fn=limit_files if file_size_limit else None)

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
        """Ends the program at once; what it wrote to stderr goes to the test's output when it
        ended by itself with a failure (a crash, a sanitizer report)."""
        if not self.process:
            return
        ended_by_itself = self.process.poll() is not None
        if not ended_by_itself:
            self.process.kill()
        _, errors = self.process.communicate(timeout=10)
        if ended_by_itself and self.process.returncode != 0:
            sys.stderr.write("the program ended with %d:\n%s\n" % (self.process.returncode,
                                                                      errors.decode(errors="replace")))

    def log_lines(self):
        return log_lines(self.logfile)

    def wait_line(self, part, seconds=5):
        return wait_log_line(self.logfile, part, seconds)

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


class DataConnection:
    """A passive data connection opened by hand, for transfers a test drives byte by byte."""

    def __init__(self, ftp):
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        self.socket = socket.create_connection((host, port), timeout=20)

    def close(self):
        self.socket.close()


class Downloads(ProgramCase):
    def test_refused_and_missing_downloads_and_the_autoban(self):
        write(os.path.join(self.home, "here.txt"), "x" * 1500)
        os.makedirs(os.path.join(self.home, "locked"))
        write(os.path.join(self.home, "locked", "secret.txt"), "s")
        server = self.server("autoban=1\r\nautoban_downloads=2\r\nautoban_minutes=5\r\n",
                             directorycontrol_enabled=1,
                             directorycontrol="%s/||cd||;%s/locked/||c||;" % (self.home, self.home))
        ftp = server.ftp("bob", "secret")
        self.assertEqual(ftp.retrbinary("RETR here.txt", lambda data: None), "226 File sent ok")
        self.assertTrue(server.wait_line(", bob> Download file %s/here.txt (1,46 KB)" % self.home))

        # A missing file is waited for about 5 s; meanwhile another session is answered at once.
        other = server.ftp("bob", "secret")
        outcome = {}

        def missing():
            started = time.monotonic()
            try:
                ftp.retrbinary("RETR missing.txt", lambda data: None)
            except ftplib.error_perm as refused:
                outcome["reply"] = str(refused)
            outcome["seconds"] = time.monotonic() - started
        waiting = threading.Thread(target=missing)
        waiting.start()
        time.sleep(0.5)
        started = time.monotonic()
        self.assertTrue(other.voidcmd("NOOP").startswith("200"))
        self.assertLess(time.monotonic() - started, 1.5)
        waiting.join(20)
        self.assertEqual(outcome["reply"], "501 Cannot RETR. File not found")
        self.assertGreater(outcome["seconds"], 4.5)
        self.assertTrue(server.wait_line(", bob> File not found %s/missing.txt" % self.home))

        with self.assertRaises(ftplib.error_perm) as refused:  # refused at once
            ftp.retrbinary("RETR locked/secret.txt", lambda data: None)
        self.assertEqual(str(refused.exception), "501 Cannot RETR. Not allowed to download file")
        self.assertTrue(server.wait_line(", bob> Not allowed to download file %s/locked/secret.txt" % self.home))
        # The third refusal within the window bans the address: its reply names the path.
        with self.assertRaises(ftplib.error_perm) as banned:
            ftp.retrbinary("RETR locked/secret.txt", lambda data: None)
        self.assertEqual(str(banned.exception),
                         "501 Cannot RETR. Not allowed to download file %s/locked/secret.txt" % self.home)
        self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))  # the open sessions go on
        with self.assertRaises(ftplib.error_temp) as refused:
            server.ftp("bob", "secret")
        self.assertEqual(str(refused.exception), "421 Connection not allowed")
        ftp.quit()
        other.quit()
        server.stop()
        banned_list = profile(os.path.join(server.data, "FtpSettings.LST"))["ftpsettings"]["bannedlist"]
        self.assertIn("127.0.0.1=Autoban: Not allowed to download file %s/locked/secret.txt;" % self.home,
                      banned_list)

    def test_a_file_that_appears_during_the_wait_is_sent(self):
        server = self.server()
        ftp = server.ftp("bob", "secret")
        late = os.path.join(self.home, "late.txt")

        def arrive():  # whole at once: the log line names the size the file has when it is found
            write(os.path.join(self.folder, "late.part"), "arrived")
            os.rename(os.path.join(self.folder, "late.part"), late)
        arrival = threading.Timer(1.0, arrive)
        arrival.start()
        received = []
        started = time.monotonic()
        self.assertEqual(ftp.retrbinary("RETR late.txt", received.append), "226 File sent ok")
        arrival.join()
        self.assertEqual(b"".join(received), b"arrived")
        self.assertGreater(time.monotonic() - started, 0.8)
        ftp.quit()
        self.assertTrue(server.wait_line(", bob> Download file %s (7 Byte(s))" % late))

    def test_a_limited_download_keeps_its_pace_and_slows_nobody_else(self):
        limited, free = b"L" * 1000000, b"F" * (4 * 1024 * 1024)
        write(os.path.join(self.home, "limited.bin"), limited)
        write(os.path.join(self.folder, "free.bin"), free)
        other = dict(user="fast", **{"pass": "pw"}, home=self.folder + "/", allow_download=1)
        server = Server(self.folder, [dict(user="bob", **{"pass": "secret"}, home=self.home + "/", allow_download=1,
                                           download=200000), other])
        self.servers.append(server)
        server.start()
        results = {}

        def fetch(user, password, name):
            started = time.monotonic()
            ftp = server.ftp(user, password)
            received = []
            ftp.retrbinary("RETR " + name, received.append)
            ftp.quit()
            results[name] = (started, time.monotonic(), b"".join(received))

        slow = threading.Thread(target=fetch, args=("bob", "secret", "limited.bin"))
        slow.start()
        time.sleep(0.3)
        fetch("fast", "pw", "free.bin")
        slow.join(30)
        slow_start, slow_end, slow_data = results["limited.bin"]
        fast_start, fast_end, fast_data = results["free.bin"]
        self.assertEqual(slow_data, limited)
        self.assertEqual(fast_data, free)
        # 1,000,000 bytes at 200,000 bytes/s: about 5 s (exact figures: bench/transfer_bench.sh).
        self.assertGreater(slow_end - slow_start, 4)
        self.assertLess(slow_end - slow_start, 10)
        # The other account's 4 MiB went meanwhile, many times faster than the limit: a limit that
        # held up the loop (a sleep) would leave it near the limited pace and ending after it.
        self.assertLess(fast_end, slow_end)
        self.assertGreater(len(free) / (fast_end - fast_start), 5 * 200000)


class Uploads(ProgramCase):
    def test_quota_counts_the_home_tree_only(self):
        write(os.path.join(self.home, "held.bin"), "h" * 1500)
        os.makedirs(os.path.join(self.home, ".hidden"))
        write(os.path.join(self.home, ".hidden", "skip.bin"), "s" * 5000)  # folders starting with "." do not count
        elsewhere = os.path.join(self.folder, "elsewhere")
        os.makedirs(elsewhere)
        server = self.server(foldersize=1000, allow_upload=1, vllow_upload=1, vllow_changedirectory=1,
                             virtualdir="music=%s/;" % elsewhere)
        ftp = server.ftp("bob", "secret")
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.storbinary("STOR new.bin", io.BytesIO(b"n"))
        self.assertEqual(str(refused.exception), "501 Cannot STOR. Insufficient disk space: only -500 Byte(s) available")
        self.assertTrue(server.wait_line(", bob> Insufficient disk space: only -500 Byte(s) available"))
        self.assertFalse(os.path.exists(os.path.join(self.home, "new.bin")))
        # A virtual directory outside the home tree is never counted.
        self.assertEqual(ftp.storbinary("STOR /music/song.bin", io.BytesIO(b"tune")), "226 File received ok")
        self.assertEqual(read(os.path.join(elsewhere, "song.bin")), b"tune")
        self.assertTrue(server.wait_line(", bob> Upload file %s/song.bin" % elsewhere))
        ftp.quit()

    def test_negative_and_huge_limits_and_quotas(self):
        # A negative limit or quota is none; the largest limit a field holds is as good as none.
        write(os.path.join(self.home, "data.bin"), b"d" * (3 * 1024 * 1024))
        server = self.server(allow_upload=1, foldersize=-5, download=-100, upload=2147483647)
        ftp = server.ftp("bob", "secret")
        received = []
        started = time.monotonic()
        ftp.retrbinary("RETR data.bin", received.append)
        self.assertEqual(len(b"".join(received)), 3 * 1024 * 1024)
        self.assertEqual(ftp.storbinary("STOR copy.bin", io.BytesIO(b"c" * (3 * 1024 * 1024))), "226 File received ok")
        self.assertLess(time.monotonic() - started, 4)  # neither transfer was held back
        ftp.quit()

    def test_stou_names_a_random_number(self):
        server = self.server(allow_upload=1)
        ftp = server.ftp("bob", "secret")
        reply = ftp.storbinary("STOU", io.BytesIO(b"unique"))
        name = reply.split("'")[1]
        self.assertTrue(name.isdigit() and int(name) <= 2147483646, reply)
        self.assertEqual(read(os.path.join(self.home, name)), b"unique")
        self.assertTrue(server.wait_line(", bob> Get unique filename (%s)" % name))
        ftp.quit()


class SafeUploads(ProgramCase):
    def temp_files(self, server):
        folder = os.path.join(server.data, "upload_temp")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def test_the_target_is_replaced_whole_when_the_upload_ends(self):
        write(os.path.join(self.home, "doc.txt"), "old")
        other_home = os.path.join(self.folder, "carol")
        os.makedirs(other_home)
        server = Server(self.folder, [
            dict(user="bob", **{"pass": "secret"}, home=self.home + "/", allow_download=1, allow_upload=1),
            dict(user="carol", **{"pass": "pw"}, home=other_home + "/", allow_upload=1)],
            "safefiletransfer=1\r\n")
        self.servers.append(server)
        server.start()
        ftp = server.ftp("bob", "secret")
        ftp.voidcmd("TYPE I")
        data = DataConnection(ftp)
        self.assertTrue(ftp.sendcmd("STOR doc.txt").startswith("150"))
        data.socket.sendall(b"new content, part one")
        self.assertTrue(wait_until(lambda: self.temp_files(server) == ["doc.txt{krvtmp}"], 5))
        # The same name from another home at once: the next temporary name.
        second = server.ftp("carol", "pw")
        second.voidcmd("TYPE I")
        second_data = DataConnection(second)
        self.assertTrue(second.sendcmd("STOR doc.txt").startswith("150"))
        second_data.socket.sendall(b"carol's")
        self.assertTrue(wait_until(lambda: self.temp_files(server) == ["doc.txt{krvtmp}", "doc.txt{krvtmp}0"], 5))
        # The same target at once: refused, the running upload goes on.
        third = server.ftp("bob", "secret")
        with self.assertRaises(ftplib.error_temp) as busy:
            third.storbinary("STOR doc.txt", io.BytesIO(b"third"))
        self.assertEqual(str(busy.exception), "450 File busy: another upload is writing '/doc.txt'.")
        third.quit()
        self.assertEqual(read(os.path.join(self.home, "doc.txt")), b"old")  # untouched meanwhile
        data.socket.sendall(b", part two")
        data.close()
        self.assertEqual(ftp.voidresp(), "226 File received ok")
        self.assertEqual(read(os.path.join(self.home, "doc.txt")), b"new content, part one, part two")
        second_data.close()
        self.assertEqual(second.voidresp(), "226 File received ok")
        self.assertEqual(read(os.path.join(other_home, "doc.txt")), b"carol's")
        self.assertEqual(self.temp_files(server), [])
        self.assertTrue(server.wait_line(", bob> Upload file %s/doc.txt" % self.home))
        # APPE continues the file's content.
        self.assertEqual(ftp.storbinary("APPE doc.txt", io.BytesIO(b"+more")), "226 File received ok")
        self.assertEqual(read(os.path.join(self.home, "doc.txt")), b"new content, part one, part two+more")
        ftp.quit()
        second.quit()

    def test_a_server_killed_mid_upload_leaves_the_old_target(self):
        write(os.path.join(self.home, "keep.bin"), "old")
        server = self.server("safefiletransfer=1\r\n", allow_upload=1)
        ftp = server.ftp("bob", "secret")
        ftp.voidcmd("TYPE I")
        data = DataConnection(ftp)
        self.assertTrue(ftp.sendcmd("STOR keep.bin").startswith("150"))
        data.socket.sendall(b"n" * 100000)
        self.assertTrue(wait_until(lambda: self.temp_files(server) == ["keep.bin{krvtmp}"], 5))
        server.kill()
        data.close()
        ftp.close()
        self.assertEqual(read(os.path.join(self.home, "keep.bin")), b"old")
        # The next start clears what the killed one left.
        server.start()
        self.assertEqual(self.temp_files(server), [])
        # A client that goes away mid-upload: the part that came replaces the target, whole.
        ftp = server.ftp("bob", "secret")
        ftp.voidcmd("TYPE I")
        data = DataConnection(ftp)
        self.assertTrue(ftp.sendcmd("STOR keep.bin").startswith("150"))
        data.socket.sendall(b"partial")
        self.assertTrue(wait_until(lambda: self.temp_files(server) == ["keep.bin{krvtmp}"], 5))
        ftp.close()
        data.close()
        self.assertTrue(wait_until(lambda: read(os.path.join(self.home, "keep.bin")) == b"partial", 10))
        self.assertTrue(wait_until(lambda: self.temp_files(server) == [], 5))
        server.stop()

    def test_a_full_disk_fails_the_upload_and_keeps_the_old_target(self):
        write(os.path.join(self.home, "big.bin"), "old")
        server = Server(self.folder, [dict(user="bob", **{"pass": "secret"}, home=self.home + "/",
                                           allow_download=1, allow_upload=1)], "safefiletransfer=1\r\n")
        self.servers.append(server)
        server.start(file_size_limit=512 * 1024)
        ftp = server.ftp("bob", "secret")
        ftp.voidcmd("TYPE I")
        for size in (600 * 1024, 4000 * 1024):
            data = DataConnection(ftp)
            self.assertTrue(ftp.sendcmd("STOR big.bin").startswith("150"))
            try:
                data.socket.sendall(b"b" * size)
            except OSError:
                pass  # the server gave up on the data connection at the failed write
            data.close()
            with self.assertRaises(ftplib.error_temp) as failed:
                ftp.voidresp()
            self.assertTrue(str(failed.exception).startswith(("426 ", "451 ")), str(failed.exception))
            self.assertEqual(read(os.path.join(self.home, "big.bin")), b"old")
            self.assertTrue(wait_until(lambda: self.temp_files(server) == [], 5))
        # The server goes on serving.
        self.assertEqual(ftp.storbinary("STOR small.bin", io.BytesIO(b"s" * 1000)), "226 File received ok")
        self.assertEqual(read(os.path.join(self.home, "small.bin")), b"s" * 1000)
        ftp.quit()

    def test_links_and_missing_folders_answer_as_without_safe_uploads(self):
        write(os.path.join(self.home, "real.txt"), "old")
        os.symlink("real.txt", os.path.join(self.home, "link.txt"))
        server = self.server("safefiletransfer=1\r\n", allow_upload=1)
        ftp = server.ftp("bob", "secret")
        self.assertEqual(ftp.storbinary("STOR link.txt", io.BytesIO(b"new")), "226 File received ok")
        self.assertEqual(read(os.path.join(self.home, "real.txt")), b"new")  # through the link,
        self.assertTrue(os.path.islink(os.path.join(self.home, "link.txt")))  # which stays
        # Refused at the open, before the data is taken, with the plain upload's reply.
        with self.assertRaises(ftplib.error_temp) as failed:
            ftp.storbinary("STOR nodir/x.txt", io.BytesIO(b"x" * 100000))
        self.assertEqual(str(failed.exception), '426 Connection closed; Cannot open file "%s/nodir/x.txt": '
                                                "No such file or directory." % self.home)
        self.assertEqual(self.temp_files(server), [])
        ftp.quit()

    def test_lftp_puts_through_the_temporary_folder(self):
        write(os.path.join(self.home, "put.txt"), "old")
        write(os.path.join(self.folder, "put.txt"), "from lftp\n" * 1000)
        server = self.server("safefiletransfer=1\r\n", allow_upload=1)
        result = subprocess.run(
            ["lftp", "-u", "bob,secret", "-e",
             "set ftp:passive-mode on; set net:max-retries 1; set net:timeout 10; lcd %s; put put.txt; quit" % self.folder,
             "ftp://127.0.0.1:%d" % server.port], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read(os.path.join(self.home, "put.txt")), read(os.path.join(self.folder, "put.txt")))
        self.assertEqual(self.temp_files(server), [])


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
    def test_a_download_counts_once_per_client_and_hour_an_upload_never(self):
        write(os.path.join(self.home, "Setup.exe"), "setup")
        server = Server(self.folder, [dict(user="bob", **{"pass": "secret"}, home=self.home + "/", allow_download=1,
                                           allow_upload=1)])
        self.servers.append(server)
        write(os.path.join(server.data, "FtpSpecialFiles.LST"),
              "[specialfiles]\r\ncountall=0\r\naddmissingfiles=0\r\nspecialfiles=1\r\n"
              "[specialfile0]\r\nfilename=SETUP.EXE\r\ncount=0\r\n")
        server.start()
        first = server.ftp("bob", "secret")
        for _ in range(2):  # one client twice within the hour: once
            first.retrbinary("RETR Setup.exe", lambda data: None)
        first.storbinary("STOR Setup.exe", io.BytesIO(b"setup"))  # uploads never count
        first.quit()
        subprocess.run(["curl", "-s", "--max-time", "10", "-o", "/dev/null",
                        "ftp://bob:secret@127.0.0.1:%d/Setup.exe" % server.port], check=True)  # a new client
        server.stop()
        saved = profile(os.path.join(server.data, "FtpSpecialFiles.LST"))
        self.assertEqual(saved["specialfiles"]["specialfiles"], "1")
        self.assertEqual(saved["specialfile0"]["filename"], "SETUP.EXE")
        self.assertEqual(saved["specialfile0"]["count"], "2")
        self.assertEqual(saved["specialfile0"]["counttoday"], "2")
        self.assertTrue(saved["specialfile0"]["lastip"].startswith("127.0.0.1:"))
        self.assertTrue(os.path.exists(os.path.join(server.data, "FtpSpecialFiles.LST.bak")))

    def test_the_list_loads_at_start_and_is_saved_at_exit(self):
        server = self.server()
        self.assertTrue(server.wait_line("- Monitored files list loaded"))
        server.stop()
        saved = profile(os.path.join(server.data, "FtpSpecialFiles.LST"))
        self.assertEqual(saved["specialfiles"], {"countall": "0", "addmissingfiles": "0", "specialfiles": "0"})


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
