"""The update check of the whole program: started headless (and once with its window on Qt's offscreen
platform) on a temporary data folder, against a fake update server written here. The check runs
beside the start, so a silent update server delays neither the start nor the end. Every wait is
bounded.

Usage: update_program_test.py <path of KorvelFtpServer>
"""

import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from korvel_test import free_port, read_text, wait_until

PROGRAM = None


class FakeUpdateServer:
    """Reads the three request lines of each connection; answers GETBUILD with `build`, or stays
    silent (the connection open) when `build` is None."""

    def __init__(self, build):
        self.build = build
        self.requests = []
        self.held = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                continue
            connection.settimeout(5)
            reader = connection.makefile("rb")
            try:
                request = [reader.readline().decode().rstrip("\r\n") for _ in range(3)]
            except OSError:
                connection.close()
                continue
            self.requests.append(request)
            if self.build is None:
                self.held.append(connection)
                continue
            connection.sendall(b"YES\r\n" + self.build.encode() + b"\r\n")
            connection.close()

    def close(self):
        self.running = False
        self.thread.join(5)
        for connection in self.held:
            connection.close()
        self.listener.close()


class SilentNameServer:
    """A name server on a loopback address of its own that takes every query and never answers."""

    def __init__(self):
        self.queries = 0
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
        self.socket.bind((self.address, 53))
        self.socket.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                self.socket.recvfrom(4096)
                self.queries += 1
            except OSError:
                continue

    def close(self):
        self.running = False
        self.thread.join(5)
        self.socket.close()


def can_replace_resolver():
    """Root with mount namespaces: the program can run with a resolver file of the test's own."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


class UpdateProgramTest(unittest.TestCase):
    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="korvel_update_program_")
        self.root = self._temp.name
        self.data = os.path.join(self.root, "data")
        runtime, home = os.path.join(self.root, "run"), os.path.join(self.root, "home")
        for folder in (self.data, runtime, home):
            os.makedirs(folder, mode=0o700)
        self.command_port = free_port()
        self.ftp_port = free_port()
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
        self.env.update(HOME=home, XDG_RUNTIME_DIR=runtime, KORVEL_DATA_HOME=home,
                        KORVEL_COMMAND_PORT=str(self.command_port))
        self.process = None
        self.server = None

    def tearDown(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        if self.server is not None:
            self.server.close()
        self._temp.cleanup()

    def start(self, build, settings, env=None):
        self.server = FakeUpdateServer(build)
        with open(os.path.join(self.data, "FtpSettings.LST"), "w", newline="") as f:
            f.write("[ftpsettings]\r\nlogtofile=1\r\nlog_fileperday=0\r\n"
                    f"serverport={self.ftp_port}\r\n{settings}")
        with open(os.path.join(self.data, "InternetUpdate.ini"), "w", newline="") as f:
            f.write(f"[UpdateSettings]\r\nHost=127.0.0.1\r\nPort={self.server.port}\r\n")
        self.process = subprocess.Popen([PROGRAM, self.data], env=env or self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def log(self):
        return read_text(os.path.join(self.data, "FTPLog.txt"))

    def ftp_greets(self):
        try:
            with socket.create_connection(("127.0.0.1", self.ftp_port), timeout=1) as connection:
                return connection.makefile("rb").readline().startswith(b"220")
        except OSError:
            return False

    def end(self):
        self.process.send_signal(signal.SIGTERM)
        _, errors = self.process.communicate(timeout=30)
        self.assertEqual(self.process.returncode, 0, errors.decode(errors="replace"))

    def test_silent_update_server_holds_up_neither_the_start_nor_the_end(self):
        windowed = dict(self.env, DISPLAY=":korvel-none", QT_QPA_PLATFORM="offscreen")
        for name, env in (("headless", self.env), ("windowed", windowed)):
            with self.subTest(name):
                self.start(None, "disableupdatecheck=0\r\nstartonstartup=1\r\n", env)
                self.assertTrue(wait_until(self.ftp_greets, 15), "the FTP service did not start")
                self.assertTrue(wait_until(lambda: self.server.requests, 15), "no update check")
                self.assertEqual(self.server.requests[0][:2], ["KorvelFtpServerUpdate", "GETBUILD"])
                # The FTP service serves while the update server still owes its answer (30 s).
                self.assertTrue(wait_until(lambda: f"- Server started (Port {self.ftp_port})" in self.log(), 15))
                self.assertNotIn("Failed to retrieve build number.", self.log())
                began = time.monotonic()
                self.end()
                # Waiting for the check would take its 30 s read limit; the margin is for a loaded machine.
                self.assertLess(time.monotonic() - began, 20)
                self.server.close()
                self.server = None
                os.remove(os.path.join(self.data, "FTPLog.txt"))

    @unittest.skipUnless(can_replace_resolver(), "needs root and mount namespaces (unshare -m)")
    def test_silent_name_server_holds_up_neither_the_start_nor_the_end(self):
        # The update host's name goes to a name server that never answers (the look-up would take
        # 30 s); the name is under .invalid, so no query could ever reach a real host.
        names = SilentNameServer()
        self.addCleanup(names.close)
        resolver = os.path.join(self.root, "resolv.conf")
        with open(resolver, "w") as f:
            f.write(f"nameserver {names.address}\noptions timeout:30 attempts:1\n")
        with open(os.path.join(self.data, "FtpSettings.LST"), "w", newline="") as f:
            f.write("[ftpsettings]\r\nlogtofile=1\r\nlog_fileperday=0\r\n"
                    f"serverport={self.ftp_port}\r\ndisableupdatecheck=0\r\nstartonstartup=1\r\n")
        with open(os.path.join(self.data, "InternetUpdate.ini"), "w", newline="") as f:
            f.write("[UpdateSettings]\r\nHost=updates.korvelftp.invalid\r\n")
        self.process = subprocess.Popen(
            ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/resolv.conf && exec "$2" "$3"', "sh",
             resolver, PROGRAM, self.data],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.assertTrue(wait_until(self.ftp_greets, 15), "the FTP service did not start")
        self.assertTrue(wait_until(lambda: names.queries > 0, 15), "the update host was not looked up")
        checking = "- Checking updates on updates.korvelftp.invalid:4995.."
        self.assertTrue(wait_until(lambda: checking in self.log(), 15), self.log())
        time.sleep(1)
        self.assertNotIn("Failed to retrieve build number.", self.log())  # still looking up
        began = time.monotonic()
        self.end()
        # Waiting for the look-up would take its 30 s; the margin is for a loaded machine.
        self.assertLess(time.monotonic() - began, 20)

    def test_newer_build_is_logged_and_headless_answers_no(self):
        self.start("999999", "disableupdatecheck=0\r\n")
        question = "- Update available. Download it now? (answered No)"
        self.assertTrue(wait_until(lambda: question in self.log(), 15), self.log())
        text = self.log()
        self.assertIn(f"- Checking updates on 127.0.0.1:{self.server.port}..", text)
        self.assertIn("- Update available (b999999).", text)
        self.end()
        self.assertEqual([request[1] for request in self.server.requests], ["GETBUILD"])
        self.assertFalse(os.path.exists(os.path.join(self.data, "KorvelFtpServerInstall.exe")))

    def test_update_check_is_off_unless_switched_on(self):
        self.start("999999", "")
        self.assertTrue(wait_until(lambda: "command interface" in self.log(), 15))
        time.sleep(1)
        self.end()
        self.assertEqual(self.server.requests, [])
        self.assertNotIn("Checking updates", self.log())


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
