"""KorvelFtpServer as a command-line program and as a systemd service, end to end: --help and
--version, wrong arguments, readiness over a fake NOTIFY_SOCKET, log lines on standard error (plain
and in the journal's form), and the starts a service must refuse. Every wait is bounded.

Usage: service_program_test.py <path of KorvelFtpServer>
"""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from korvel_test import free_port, port_open

PROGRAM = None
SOURCE_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
NOBODY = 65534


def write_settings(folder, **values):
    with open(os.path.join(folder, "FtpSettings.LST"), "w", newline="") as f:
        f.write("[ftpsettings]\r\n" + "".join("%s=%s\r\n" % item for item in values.items()))


class FakeManager:
    """The service manager's end of NOTIFY_SOCKET: a datagram socket in a folder of its own."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        os.chmod(self.path, 0o777)  # a service user must reach it, as systemd's does

    def receive(self, seconds):
        """The next message as a dict, or None when none came in time."""
        self.socket.settimeout(seconds)
        try:
            data = self.socket.recv(4096).decode()
        except socket.timeout:
            return None
        return dict(line.split("=", 1) for line in data.split("\n") if line)

    def close(self):
        self.socket.close()


class ServiceProgramTest(unittest.TestCase):
    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="korvel_service_")
        self.root = self._temp.name
        os.chmod(self.root, 0o755)  # the tests that run as nobody walk through it
        self.runtime = os.path.join(self.root, "run")
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.root, "data")
        for folder in (self.runtime, self.home, self.data):
            os.makedirs(folder, mode=0o700)
        self.command_port = free_port()
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "NOTIFY_SOCKET", "JOURNAL_STREAM")}
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, KORVEL_DATA_HOME=self.home,
                        KORVEL_COMMAND_PORT=str(self.command_port))
        self.manager = FakeManager(self.root)
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(10)
        self.manager.close()
        self._temp.cleanup()

    def run_program(self, *arguments, env=None):
        return subprocess.run([PROGRAM, *arguments], env=env or self.env, capture_output=True, text=True, timeout=30)

    def start(self, *arguments, env=None, stderr=subprocess.DEVNULL, preexec_fn=None):
        process = subprocess.Popen([PROGRAM, *arguments], env=env or self.env, stdout=subprocess.DEVNULL,
                                   stderr=stderr, preexec_fn=preexec_fn)
        self.processes.append(process)
        return process

    def service_env(self, **more):
        return dict(self.env, NOTIFY_SOCKET=self.manager.path, **more)

    def end(self, process):
        process.send_signal(signal.SIGTERM)
        process.wait(15)
        self.assertEqual(process.returncode, 0)

    def test_help_and_version_print_and_touch_nothing_even_while_an_instance_runs(self):
        for running in (False, True):
            with self.subTest(instance_running=running):
                if running:
                    first = self.start(self.data)
                    deadline = time.monotonic() + 15
                    while not port_open(self.command_port) and time.monotonic() < deadline:
                        time.sleep(0.05)
                before = sorted(os.listdir(self.home)), sorted(os.listdir(self.runtime))
                for option in ("--help", "-h"):
                    result = self.run_program(option)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(result.stdout.startswith("Usage: KorvelFtpServer [DATA-FOLDER | -minimized]\n"))
                    self.assertIn("  %s/Korvel Ftp Server/\n" % self.home, result.stdout)
                    self.assertEqual(result.stderr, "")
                result = self.run_program("--version")
                self.assertEqual(result.returncode, 0)
                self.assertRegex(result.stdout, r"^Korvel Ftp Server r\d+\.\d+\.\d+ \(build \d+\)\n$")
                self.assertEqual((sorted(os.listdir(self.home)), sorted(os.listdir(self.runtime))), before)
                if running:
                    self.assertIsNone(first.poll())
                    self.end(first)

    def test_wrong_arguments_end_with_status_2_and_a_clear_message(self):
        cases = [
            (["--bogus"], "KorvelFtpServer: unknown option '--bogus'\n"),
            ([os.path.join(self.root, "missing")], "missing' is not an existing folder"),
            ([self.data, "-minimized"], "one argument at most"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = self.run_program(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertIn("Usage: KorvelFtpServer", result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(os.listdir(self.home), [])  # no default data folder either
                self.assertFalse(os.path.exists(os.path.join(self.root, "missing")))

    def test_help_names_every_environment_variable_the_program_reads(self):
        read = set()
        for folder, subfolders, files in os.walk(SOURCE_ROOT):
            subfolders[:] = [s for s in subfolders if s not in ("build", "tests", "fuzz", "bench", ".git")]
            for name in files:
                if name.endswith((".cpp", ".hpp")):
                    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                        text = f.read()
                    # getenv("X") and the folder rules' environment("X"); any "KORVEL_..." name.
                    read.update(re.findall(r'(?:getenv|environment|non_empty)\("([A-Z_][A-Z0-9_]*)"\)', text))
                    read.update(re.findall(r'"(KORVEL_[A-Z0-9_]+)"', text))
        self.assertIn("KORVEL_DATA_HOME", read)
        help_text = self.run_program("--help").stdout
        self.assertEqual(sorted(name for name in read if name not in help_text), [])

    def test_ready_once_started_and_stopping_at_the_end(self):
        for start_ftp in (True, False):
            with self.subTest(startonstartup=start_ftp):
                ftp_port = free_port()
                write_settings(self.data, startonstartup=int(start_ftp), serverport=ftp_port)
                process = self.start(self.data, env=self.service_env())
                message = self.manager.receive(30)
                self.assertIsNotNone(message, "no readiness")
                self.assertEqual(message.get("READY"), "1")
                # Ready means started: the command interface and (when asked for) FTP listen.
                self.assertTrue(port_open(self.command_port))
                self.assertEqual(port_open(ftp_port), start_ftp)
                self.assertEqual(message["STATUS"], "FTP service running (Port %d)" % ftp_port if start_ftp
                                 else "FTP service stopped (start it with KRVLControl start)")
                process.send_signal(signal.SIGTERM)
                self.assertEqual(self.manager.receive(15).get("STOPPING"), "1")
                process.wait(15)
                self.assertEqual(process.returncode, 0)

    def test_log_lines_go_to_standard_error_and_the_log_file_keeps_them(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy_port = taken.getsockname()[1]
        log_file = os.path.join(self.data, "FTPLog.txt")
        for journal in (False, True):
            with self.subTest(journal=journal):
                write_settings(self.data, startonstartup=1, serverport=busy_port, logtofile=1,
                               logfile=log_file, log_fileperday=0)
                reader, writer = os.pipe()
                env = self.service_env()
                if journal:
                    info = os.fstat(writer)
                    env["JOURNAL_STREAM"] = "%d:%d" % (info.st_dev, info.st_ino)
                process = self.start(self.data, env=env, stderr=writer)
                os.close(writer)
                failure = "- Failed to start server (Port %d): Address already in use" % busy_port
                text, deadline = "", time.monotonic() + 30
                while failure not in text and time.monotonic() < deadline:
                    if select.select([reader], [], [], 0.5)[0]:
                        text += os.read(reader, 65536).decode(errors="replace")
                self.end(process)
                os.close(reader)
                if journal:
                    self.assertIn("<6>- TCP command interface started (%d).\n" % self.command_port, text)
                    self.assertIn("<3>" + failure + "\n", text)
                else:
                    stamp = r"\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d "
                    self.assertRegex(text, stamp + re.escape("- TCP command interface started (%d).\n" % self.command_port))
                    self.assertRegex(text, stamp + re.escape(failure + "\n"))
                with open(log_file, encoding="utf-8") as f:
                    self.assertIn(failure, f.read())
                os.remove(log_file)
        taken.close()

    def run_as_nobody(self):
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)

    def test_a_service_that_cannot_write_its_data_folder_fails_its_start(self):
        # The data folder exists but belongs to someone else: root's, entered as nobody (as a
        # service user would find a folder it was not given), or read-only for the user itself.
        if os.geteuid() == 0:
            os.chmod(self.data, 0o755)
            for folder in (self.runtime, self.home):
                os.chown(folder, NOBODY, NOBODY)
            preexec = self.run_as_nobody
        else:
            os.chmod(self.data, 0o555)
            preexec = None
        reader, writer = os.pipe()
        info = os.fstat(writer)
        env = self.service_env(JOURNAL_STREAM="%d:%d" % (info.st_dev, info.st_ino))
        process = self.start(self.data, env=env, stderr=writer, preexec_fn=preexec)
        os.close(writer)
        process.wait(15)
        with os.fdopen(reader) as f:
            errors = f.read()
        self.assertEqual(process.returncode, 78, errors)
        problem = "cannot write the data folder %s/: Permission denied" % self.data
        self.assertEqual(errors, "<3>KorvelFtpServer: %s\n" % problem)
        self.assertEqual(self.manager.receive(1), {"STATUS": problem})  # and no READY
        self.assertEqual(os.listdir(self.data), [])
        self.assertFalse(port_open(self.command_port))

    def test_a_second_service_start_while_one_runs_fails(self):
        first = self.start(self.data)
        deadline = time.monotonic() + 15
        while not port_open(self.command_port) and time.monotonic() < deadline:
            time.sleep(0.05)
        for service in (False, True):
            with self.subTest(under_service_manager=service):
                result = subprocess.run([PROGRAM, self.data], env=self.service_env() if service else self.env,
                                        capture_output=True, text=True, timeout=30)
                self.assertIn("already running for this user", result.stderr)
                # Started by hand the second start is an ordinary end; as a service it failed.
                self.assertEqual(result.returncode, 1 if service else 0)
                if service:
                    self.assertEqual(self.manager.receive(1), {"STATUS": "Another instance runs for this user"})
        self.assertIsNone(first.poll())
        self.end(first)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
