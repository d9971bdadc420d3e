#!/usr/bin/env python3
"""Real clients (Python ftplib, curl, lftp) against the whole program, headless: account rights
and their refusal texts and log lines, virtual directories, directory control, the upload
extension list, COMB, SITE EXEC, SITE PSWD, symbolic links, and the diagnostics trace.

Usage: access_clients_test.py <KorvelFtpServer>
The program runs with its own HOME, runtime folder, command port and FTP port, on a data folder
written here, from a working folder of its own with KORVEL_DIAGNOSTICS=1.
"""
import ftplib
import io
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from korvel_test import free_port, read_text, wait_log_line, write

PROGRAM = None
RIGHTS = ("download", "upload", "rename", "changedirectory", "makedirectory", "deletefile", "deletedirectory")


def member(index, user, password, home, home_rights=(), virtual_rights=(), **extra):
    lines = ["[ftpmember%d]" % index, "user=" + user, "pass=" + password, "enabled=1", "home=" + home + "/"]
    lines += ["allow_%s=%d" % (r, r in home_rights) for r in RIGHTS]
    lines += ["vllow_%s=%d" % (r, r in virtual_rights) for r in RIGHTS]
    lines += ["%s=%s" % item for item in extra.items()]
    return "\r\n".join(lines) + "\r\n"


class AccessWithRealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = d = tempfile.mkdtemp(prefix="korvel_access_")
        for sub in ("bob/sub", "bob/Docs", "media/music", "media/docs", "reader/sub", "narrow/pub/private", "outside", "cwd",
                    "home", "run"):
            os.makedirs(os.path.join(d, sub))
        for path, text in (("bob/a.txt", "home file"), ("bob/Docs/real.txt", "real"), ("bob/1", "one,"),
                           ("bob/2", "two"), ("media/music/a.mp3", "mp3 data"), ("reader/a.txt", "read me"),
                           ("reader/old.txt", "old"), ("narrow/pub/x.txt", "public"),
                           ("narrow/pub/private/y.txt", "private"), ("outside/secret.txt", "secret")):
            write(os.path.join(d, path), text)
        os.symlink(os.path.join(d, "outside"), os.path.join(d, "bob/out"))
        os.symlink(os.path.join(d, "outside/secret.txt"), os.path.join(d, "bob/secret.txt"))
        os.symlink(os.path.join(d, "bob/sub"), os.path.join(d, "bob/in"))
        cls.port = free_port()
        cls.logfile = os.path.join(d, "FTPLog.txt")
        write(os.path.join(d, "FtpSettings.LST"),
              "[ftpsettings]\r\nserverport=%d\r\nstartonstartup=1\r\nlogtofile=1\r\nlog_fileperday=0\r\n"
              "logfile=%s\r\ndisableupdatecheck=1\r\nlog_onlyimportant=0\r\n" % (cls.port, cls.logfile))
        every = RIGHTS
        narrow = os.path.join(d, "narrow")
        members = [
            member(0, "bob", "bobpw", os.path.join(d, "bob"), every, ("download", "changedirectory"),
                   virtualdir="music=%s;Docs=%s;" % (os.path.join(d, "media/music"), os.path.join(d, "media/docs")),
                   filecontrol=".EXE;", allowsiteexec=1),
            member(1, "reader", "readerpw", os.path.join(d, "reader"), ("download", "changedirectory")),
            # Directory control: the last applying entry wins; pub/private may only be entered.
            member(2, "narrow", "narrowpw", narrow, every, directorycontrol_enabled=1,
                   directorycontrol="%s/||c||;%s/pub/||cd||;%s/pub/private/||c||;" % (narrow, narrow, narrow)),
            member(3, "Anonymous", "", os.path.join(d, "outside"), enabled=0),
        ]
        write(os.path.join(d, "FtpMembers.LST"), "[ftpmembers]\r\nftpmembers=%d\r\n" % len(members) + "".join(members))

        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
        env.update(HOME=os.path.join(d, "home"), XDG_RUNTIME_DIR=os.path.join(d, "run"),
                   KORVEL_DATA_HOME=os.path.join(d, "home"), KORVEL_COMMAND_PORT=str(free_port()),
                   KORVEL_DIAGNOSTICS="1")
        os.chmod(os.path.join(d, "run"), 0o700)
        cls.proc = subprocess.Popen([PROGRAM, d], env=env, cwd=os.path.join(d, "cwd"), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline and cls.proc.poll() is None:
            with socket.socket() as probe:
                probe.settimeout(1)
                if probe.connect_ex(("127.0.0.1", cls.port)) == 0:
                    return
            time.sleep(0.1)
        cls.proc.kill()
        raise RuntimeError("the program did not start its FTP server on port %d" % cls.port)

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.send_signal(signal.SIGTERM)
            try:
                cls.proc.wait(30)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.folder, relative)

    def login(self, user, password):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=15)
        ftp.login(user, password)
        self.addCleanup(ftp.close)
        return ftp

    def reply(self, ftp, command):
        try:
            return ftp.sendcmd(command)
        except ftplib.all_errors as error:
            return str(error)

    def wait_line(self, part, seconds=5):
        return wait_log_line(self.logfile, part, seconds)

    def curl(self, *args):
        return subprocess.run(["curl", "-s", "--max-time", "10"] + list(args), capture_output=True, text=True)

    def lftp(self, user, password, script):
        return subprocess.run(["lftp", "-u", "%s,%s" % (user, password), "-p", str(self.port), "-e",
                               "set net:max-retries 1; set net:timeout 10; set ftp:use-mlsd off; " + script + "; quit", "127.0.0.1"],
                              capture_output=True, text=True, timeout=60)

    def test_missing_rights_get_the_programs_own_refusals_and_log_lines(self):
        ftp = self.login("reader", "readerpw")
        home = self.path("reader") + "/"
        cases = [  # command, reply, log text after "reader> " (None: no line of its own)
            ("DELE old.txt", "501 Not allowed to delete file", "Not allowed to delete file %sold.txt"),
            ("RMD sub", "501 Not allowed to remove directory", "Not allowed to remove directory %ssub"),
            ("MKD made", "550 'Not allowed to make directory ': can't create directory.",
             "Not allowed to make directory %smade"),
            ("RNFR old.txt", "350 File exists, ready for destination name.", None),
            ("RNTO new.txt", "501 Not allowed to rename", "Not allowed to rename %snew.txt"),
            ("MFMT 20200101120000 old.txt", "550 MDTM/MFMT cannot change date/time on this server",
             "Not allowed to modify %sold.txt"),
            ("SITE EXEC true", "501 Not allowed to run program", "Not allowed to run true"),
            ("COMB all.txt a.txt old.txt", "501 Can't combine files", None),
            ("CWD ..", "501 CWD failed. Not allowed to change directory", "Not allowed to change directory "),
            ("DELE ../bob/a.txt", "501 Not allowed to delete file", "Not allowed to delete file "),
        ]
        for command, expected, line in cases:
            with self.subTest(command=command):
                self.assertEqual(self.reply(ftp, command), expected)
                if line:
                    self.assertTrue(self.wait_line("reader> " + line.replace("%s", home)), line)
        self.assertEqual(sorted(os.listdir(self.path("reader"))), ["a.txt", "old.txt", "sub"])
        self.assertEqual(read_text(self.path("bob/a.txt")), "home file")
        # The same account reads and moves around, and the engine's upload refusal stands.
        self.assertEqual(self.curl("ftp://reader:readerpw@127.0.0.1:%d/a.txt" % self.port).stdout, "read me")
        self.assertNotEqual(self.curl("-T", self.path("bob/1"), "ftp://reader:readerpw@127.0.0.1:%d/up" % self.port)
                            .returncode, 0)
        self.assertFalse(os.path.exists(self.path("reader/up")))

    def test_virtual_directories_with_curl_and_lftp(self):
        base = "ftp://bob:bobpw@127.0.0.1:%d/" % self.port
        listing = self.curl(base).stdout.splitlines()
        names = [line.split()[-1] for line in listing]
        # The real entries, then the virtual directories in list order; the real non-empty Docs
        # folder stays a real entry (and wins over the virtual one of that name).
        self.assertEqual(names[-2:], ["music", "Docs"])
        self.assertIn("a.txt", names[:-2])
        self.assertTrue(listing[-2].startswith("d"))
        self.assertEqual(self.curl(base + "music/a.mp3").stdout, "mp3 data")
        self.assertEqual(self.curl(base + "Docs/real.txt").stdout, "real")
        self.assertNotEqual(self.curl("-f", base + "Music/a.mp3").returncode, 0)  # names compared exactly
        # lftp: a directory listing by name, a download, and the virtual rights (no upload).
        result = self.lftp("bob", "bobpw", "cls -1 music; get music/a.mp3 -o %s; cd music; put %s -o up.txt"
                           % (self.path("cwd/fetched.mp3"), self.path("bob/1")))
        self.assertIn("a.mp3", result.stdout)
        self.assertEqual(read_text(self.path("cwd/fetched.mp3")), "mp3 data")
        self.assertFalse(os.path.exists(self.path("media/music/up.txt")))
        # MLSD of the home root shows them as folders too.
        ftp = self.login("bob", "bobpw")
        facts = dict((name, entry) for name, entry in ftp.mlsd())
        self.assertEqual(facts["music"]["type"], "dir")
        self.assertNotIn("music", ftp.nlst())
        self.assertTrue(self.wait_line("bob> Change virtual directory " + self.path("media/music") + "/"))

    def test_directory_control_and_extension_list(self):
        ftp = self.login("narrow", "narrowpw")
        data = io.BytesIO()
        ftp.retrbinary("RETR pub/x.txt", data.write)
        self.assertEqual(data.getvalue(), b"public")
        refused = self.reply(ftp, "RETR pub/private/y.txt")  # the last applying entry has no "d"
        self.assertTrue(refused.startswith("5"), refused)
        self.assertEqual(self.reply(ftp, "CWD pub/private"),
                         '250 CWD command successful. "/pub/private" is current directory.')
        self.assertEqual(self.reply(ftp, "DELE y.txt"), "501 Not allowed to delete file")
        self.assertTrue(os.path.exists(os.path.join(self.folder, "cwd", "KorvelFtpServer.debug")))
        trace = read_text(os.path.join(self.folder, "cwd", "KorvelFtpServer.debug"))
        self.assertIn("dc dir: %s/pub/private/ acc: c\n" % self.path("narrow"), trace)

        bob = self.login("bob", "bobpw")
        for name in ("setup.exe", "SETUP.Exe"):
            with self.subTest(name=name):
                with self.assertRaises(ftplib.error_perm):
                    bob.storbinary("STOR " + name, io.BytesIO(b"x"))
                self.assertFalse(os.path.exists(self.path("bob/" + name)))
        bob.storbinary("STOR notes.exe.txt", io.BytesIO(b"fine"))
        self.assertEqual(read_text(self.path("bob/notes.exe.txt")), "fine")

    def test_comb_site_exec_and_site_msg(self):
        ftp = self.login("bob", "bobpw")
        self.assertIn(" COMB", ftp.sendcmd("FEAT"))
        self.assertEqual(self.reply(ftp, "COMB whole 1 2"), "250 Files combined.")
        self.assertEqual(read_text(self.path("bob/whole")), "one,two")
        self.assertEqual(self.reply(ftp, "COMB whole 1 missing"), "501 Failed to combine files")
        self.assertTrue(self.wait_line("bob> Files combined to %s/whole (whole 1 2)" % self.path("bob")))
        made = self.path("bob/made by exec")
        self.assertEqual(self.reply(ftp, 'SITE EXEC touch "%s"' % made), "200 Command executed succesfully.")
        until = time.time() + 5
        while not os.path.exists(made) and time.time() < until:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(made))
        self.assertEqual(self.reply(ftp, "SITE EXEC /no/such/program"), "501 Failed to run program")
        self.assertEqual(self.reply(ftp, "SITE MSG hello"), "200 Noted OK")
        self.assertTrue(self.wait_line('bob> Site message: "hello"'))

    def test_site_pswd(self):
        ftp = self.login("reader", "readerpw")
        self.assertEqual(self.reply(ftp, "SITE PSWD wrong newpw"), "501 Failed to change password")
        self.assertEqual(self.reply(ftp, "SITE PSWD readerpw newpw"), "200 Password changed")
        # This session still presents the old password: its checks now fail.
        self.assertEqual(self.reply(ftp, "CWD sub"), "501 CWD failed. Not allowed to change directory")
        again = self.login("reader", "newpw")
        self.assertEqual(self.reply(again, "CWD sub"), '250 CWD command successful. "/sub" is current directory.')
        self.assertEqual(self.reply(again, "SITE PSWD newpw readerpw"), "200 Password changed")
        self.assertTrue(self.wait_line("reader> Password changed"))
        self.assertNotIn("newpw", read_text(self.logfile))

    def test_a_missing_directory_is_waited_for_while_another_session_is_answered(self):
        waiting = self.login("bob", "bobpw")
        other = self.login("reader", "readerpw")
        began = time.monotonic()
        waiting.putcmd("CWD not-there")
        self.assertTrue(other.voidcmd("NOOP").startswith("200"))
        self.assertLess(time.monotonic() - began, 2.5)
        with self.assertRaises(ftplib.error_perm) as refused:
            waiting.voidresp()
        self.assertEqual(str(refused.exception), "501 CWD failed. Directory does not exist")
        self.assertGreaterEqual(time.monotonic() - began, 4.5)

    def test_links_inside_the_home_are_followed_and_those_out_of_it_refused(self):
        base = "ftp://bob:bobpw@127.0.0.1:%d/" % self.port
        write(self.path("bob/sub/inner.txt"), "inner")
        self.assertEqual(self.curl(base + "in/inner.txt").stdout, "inner")
        for url in ("secret.txt", "out/secret.txt"):
            with self.subTest(url=url):
                result = self.curl("-f", base + url)
                self.assertNotEqual(result.returncode, 0)
                self.assertNotIn("secret", result.stdout)
        self.assertNotEqual(self.curl("-T", self.path("bob/1"), base + "out/planted.txt").returncode, 0)
        self.assertFalse(os.path.exists(self.path("outside/planted.txt")))
        ftp = self.login("bob", "bobpw")
        self.assertTrue(self.reply(ftp, "SIZE secret.txt").startswith("501"))
        self.assertEqual(self.reply(ftp, "CWD out"), "501 CWD failed. Not allowed to change directory")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
