#!/usr/bin/env python3
"""Real TFTP clients (tftp-hpa, atftp, curl) against the whole program, headless, started with
`startonstartup` and `tftp_enabled` on free ports; the system log goes to a file there.

Usage: tftp_clients_test.py <KorvelFtpServer>
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from korvel_test import free_port, log_lines, read, wait_log_line, write

PROGRAM = None


def pattern(size):
    block = bytes((i * 7 + i // 251) & 0xff for i in range(65536))
    return (block * (size // len(block) + 1))[:size]


class TftpClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="korvel_tftp_clients_")
        d = cls.folder
        cls.down = os.path.join(d, "down")
        cls.up = os.path.join(d, "up")
        cls.work = os.path.join(d, "client")
        for sub in (cls.down, cls.up, cls.work, os.path.join(d, "home"), os.path.join(d, "run")):
            os.makedirs(sub, mode=0o700)
        write(os.path.join(cls.down, "boot.bin"), pattern(70000))
        write(os.path.join(cls.down, "big.img"), pattern(33 << 20))  # more than 65535 blocks of 512
        write(os.path.join(cls.down, "notes.txt"), b"line one\nline two\r\nend\n")
        cls.ftp_port = free_port(socket.SOCK_STREAM)
        cls.tftp_port = free_port(socket.SOCK_DGRAM)
        cls.logfile = os.path.join(d, "FTPLog.txt")
        with open(os.path.join(d, "FtpSettings.LST"), "w", newline="") as f:
            f.write("[ftpsettings]\r\nserverport=%d\r\nstartonstartup=1\r\nlogtofile=1\r\nlog_fileperday=0\r\n"
                    "logfile=%s\r\ndisableupdatecheck=1\r\ntftp_enabled=1\r\ntftp_port=%d\r\n"
                    "tftp_downloads_dir=%s\r\ntftp_uploads_dir=%s/\r\n"
                    % (cls.ftp_port, cls.logfile, cls.tftp_port, cls.down, cls.up))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
        cls.command_port = free_port(socket.SOCK_STREAM)
        env.update(HOME=os.path.join(d, "home"), XDG_RUNTIME_DIR=os.path.join(d, "run"),
                   KORVEL_DATA_HOME=os.path.join(d, "home"), KORVEL_COMMAND_PORT=str(cls.command_port))
        cls.proc = subprocess.Popen([PROGRAM, d], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not cls.wait_line("- Trivial FTP server started at port %d" % cls.tftp_port, 30):
            cls.proc.kill()
            raise RuntimeError("the program did not start its TFTP service on port %d" % cls.tftp_port)

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.kill()
            cls.proc.wait()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def log_lines(cls):
        return log_lines(cls.logfile)

    @classmethod
    def wait_line(cls, part, seconds=10):
        return wait_log_line(cls.logfile, part, seconds)

    def command(self, line):
        with socket.create_connection(("127.0.0.1", self.command_port), timeout=30) as control:
            control.sendall(b"#KRVL\r\n")
            self.assertEqual(control.recv(100), b"+Ok\r\n")
            control.sendall(line.encode() + b"\r\n")
            return control.recv(100).decode().strip()

    def run_client(self, *args, timeout=120):
        return subprocess.run(list(args), cwd=self.work, capture_output=True, timeout=timeout)

    def local(self, name):
        return os.path.join(self.work, name)

    def test_1_tftp_hpa_get_and_put(self):
        port = str(self.tftp_port)
        self.run_client("tftp", "-m", "binary", "127.0.0.1", port, "-c", "get", "boot.bin")
        self.assertEqual(read(self.local("boot.bin")), pattern(70000))
        # netascii both ways: the file's LF lines travel as CR LF and come back as they were.
        self.run_client("tftp", "-m", "ascii", "127.0.0.1", port, "-c", "get", "notes.txt", "notes.got")
        self.assertEqual(read(self.local("notes.got")), read(os.path.join(self.down, "notes.txt")))
        self.run_client("tftp", "-m", "ascii", "127.0.0.1", port, "-c", "put", "notes.got", "notes.up")
        self.assertEqual(read(os.path.join(self.up, "notes.up")), read(os.path.join(self.down, "notes.txt")))

        write(self.local("config.bin"), pattern(1536))  # three full blocks and an empty last one
        for _ in range(2):
            self.run_client("tftp", "-m", "binary", "127.0.0.1", port, "-c", "put", "config.bin", "sub/config.bin")
        self.assertEqual(read(os.path.join(self.up, "config.bin")), pattern(1536))
        self.assertEqual(read(os.path.join(self.up, "config.bin.0")), pattern(1536))  # renamed, not replaced

        missing = self.run_client("tftp", "-m", "binary", "127.0.0.1", port, "-c", "get", "missing.bin")
        self.assertIn(b"File not found", missing.stdout + missing.stderr)
        self.assertTrue(self.wait_line("> TFTP> File does not exist: missing.bin."))

    def test_2_tftp_hpa_block_numbers_wrap(self):
        self.run_client("tftp", "-m", "binary", "127.0.0.1", str(self.tftp_port), "-c", "get", "big.img")
        self.assertTrue(read(self.local("big.img")) == pattern(33 << 20))
        self.assertTrue(self.wait_line("> TFTP> File downloaded (33,00 MB)."))

    def test_3_atftp_options(self):
        port = str(self.tftp_port)
        got = self.run_client("atftp", "--option", "blksize 1428", "--option", "tsize", "--trace",
                              "-g", "-r", "boot.bin", "-l", "atftp.bin", "127.0.0.1", port)
        self.assertEqual(read(self.local("atftp.bin")), pattern(70000))
        self.assertIn(b"received OACK <tsize: 70000, blksize: 1428", got.stdout + got.stderr)
        self.run_client("atftp", "--option", "windowsize 8", "--option", "blksize 1428",
                        "-g", "-r", "boot.bin", "-l", "window.bin", "127.0.0.1", port)
        self.assertEqual(read(self.local("window.bin")), pattern(70000))
        self.run_client("atftp", "--option", "blksize 1428", "--option", "tsize",
                        "-p", "-l", "atftp.bin", "-r", "from-atftp.bin", "127.0.0.1", port)
        self.assertEqual(read(os.path.join(self.up, "from-atftp.bin")), pattern(70000))

    def test_4_curl(self):
        base = "tftp://127.0.0.1:%d/" % self.tftp_port
        got = self.run_client("curl", "-s", "--max-time", "60", "--tftp-blksize", "1468", base + "boot.bin")
        self.assertEqual(got.stdout, pattern(70000))
        write(self.local("curl.bin"), pattern(5000))
        self.run_client("curl", "-s", "--max-time", "60", "-T", self.local("curl.bin"), base + "curl-up.bin")
        self.assertEqual(read(os.path.join(self.up, "curl-up.bin")), pattern(5000))

    def test_5_log_lines_stop_and_switches(self):
        self.assertTrue(self.wait_line("> TFTP> Downloading file boot.bin."))
        self.assertTrue(self.wait_line("> TFTP> File downloaded (68,36 KB)."))
        self.assertTrue(self.wait_line("> TFTP> Uploading file sub/config.bin."))
        self.assertTrue(self.wait_line("> TFTP> File uploaded (1,50 KB)."))
        self.assertEqual([line for line in self.log_lines() if "TFTP> Failed to" in line], [])
        names = sorted(os.listdir(self.up))
        self.assertEqual(names, sorted(["notes.up", "config.bin", "config.bin.0", "from-atftp.bin", "curl-up.bin"]))
        # "stop" over the command interface: the program runs on and writes the stop lines.
        self.assertEqual(self.command("stop"), "+Stopped.")
        self.assertTrue(self.wait_line("- Trivial FTP server stopped."))
        after = self.run_client("curl", "-s", "--max-time", "5", "tftp://127.0.0.1:%d/boot.bin" % self.tftp_port)
        self.assertNotEqual(after.returncode, 0)
        self.assertEqual(after.stdout, b"")

        # tftp_disable and tftp_enable count from the next start.
        started = "- Trivial FTP server started at port %d" % self.tftp_port
        self.assertEqual(self.command("tftp_disable"), "+Disabled from next server start.")
        self.assertEqual(self.command("start"), "+Started.")
        self.assertEqual(self.command("stop"), "+Stopped.")
        self.assertEqual(self.command("tftp_enable"), "+Enabled for next server start.")
        self.assertEqual(self.command("start"), "+Started.")
        self.assertTrue(self.wait_line("- Server started (Port %d)" % self.ftp_port))
        until = time.time() + 10
        while time.time() < until and sum(started in line for line in self.log_lines()) < 2:
            time.sleep(0.1)
        self.assertEqual(sum(started in line for line in self.log_lines()), 2)
        got = self.run_client("curl", "-s", "--max-time", "30", "tftp://127.0.0.1:%d/notes.txt" % self.tftp_port)
        self.assertEqual(got.stdout, read(os.path.join(self.down, "notes.txt")))
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(30), 0)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
