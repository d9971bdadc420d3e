"""The program KorvelFtpServer end to end: started headless (no DISPLAY, no WAYLAND_DISPLAY) on a
temporary data folder, with HOME, XDG_RUNTIME_DIR and KORVEL_DATA_HOME inside a temporary folder,
so the instance lock and the default data folder belong to the test. Every wait is bounded.

Usage: program_test.py <path of KorvelFtpServer>
"""

import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from korvel_test import free_port, port_open, read_text, wait_until

PROGRAM = None

# The program listens for commands here (KORVEL_COMMAND_PORT), not on the default 60997, so a
# server running elsewhere on the machine never answers in its place.
COMMAND_PORT = free_port()

SETTINGS_KEYS = """startonstartup greetingtext2 pasvipaddr pasvrangestart pasvrangesize bannedlist
webinterfaceenabled webinterfaceport webinterfaceusers webinterfacesessiontimeout maxclientcount
maxclientcountreply servertitle serverport maxloglines logtofile logfile startminimized
preventuploads filecontrol_allow autoban autoban_downloads autoban_minutes autoban_logins
autoban_mkdir confirmexit allowanonymous showtrayicon logfilelines ssl_enable ssl_port ssl_auth_tls
ssl_auth_ssl ssl_implicit_ssl ssl_root ssl_cert ssl_key ssl_pass log_fileperday log_dontlogdate
log_onlyimportant log_noportinfo disableupdatecheck enable_domainaliases timeout_idle
timeout_transfer safefiletransfer tftp_enabled tftp_port tftp_uploads_dir tftp_downloads_dir
tftp_allow_overwrite tftp_rename_if_exists bindaddress""".split()


def read_section(path, section):
    """The key=value pairs of one section of a profile file, in file order."""
    pairs, current = [], None
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    for line in text.split("\r\n"):
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1].lower()
        elif current == section and "=" in line:
            key, value = line.split("=", 1)
            pairs.append((key, value))
    return pairs


class ProgramTest(unittest.TestCase):
    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="korvel_program_")
        self.root = self._temp.name
        self.runtime = os.path.join(self.root, "run")
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.root, "data")
        for folder in (self.runtime, self.home, self.data):
            os.makedirs(folder, mode=0o700)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, KORVEL_DATA_HOME=self.home,
                        KORVEL_COMMAND_PORT=str(COMMAND_PORT))
        self.env.pop("XDG_DATA_HOME", None)
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(10)
        self._temp.cleanup()

    def start(self, *arguments, env=None, preexec_fn=None):
        process = subprocess.Popen([PROGRAM, *arguments], env=env or self.env, preexec_fn=preexec_fn,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.processes.append(process)
        return process

    def wait_ready(self, process):
        """Started: the command interface listens (it opens near the end of the start)."""
        self.assertTrue(wait_until(lambda: port_open(COMMAND_PORT) or process.poll() is not None, 15),
                        "program did not start")
        self.assertIsNone(process.poll(), "program ended early")

    def end(self, process, sig=signal.SIGTERM):
        process.send_signal(sig)
        _, errors = process.communicate(timeout=15)
        self.assertEqual(process.returncode, 0, errors.decode(errors="replace"))

    def command(self, line):
        """One exchange over the command interface with a raw socket."""
        with socket.create_connection(("127.0.0.1", COMMAND_PORT), timeout=5) as connection:
            reader = connection.makefile("rb")
            connection.sendall(b"#KRVL\n")
            self.assertEqual(reader.readline(), b"+Ok\r\n")
            connection.sendall(line.encode() + b"\n")
            return reader.readline().decode().rstrip("\r\n")

    def test_sigterm_saves_every_setting_in_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                settings = os.path.join(self.data, "FtpSettings.LST")
                if os.path.exists(settings):
                    os.remove(settings)
                process = self.start(self.data)
                self.wait_ready(process)
                self.end(process, sig)
                self.assertEqual([key for key, _ in read_section(settings, "ftpsettings")], SETTINGS_KEYS)
                self.assertTrue(os.path.isdir(os.path.join(self.data, "upload_temp")))
                self.assertTrue(os.path.exists(os.path.join(self.data, "KorvelFtpServer.STAT")))
                self.assertTrue(os.path.exists(os.path.join(self.data, "FtpMembers.LST")))
                self.assertFalse(os.path.exists(os.path.join(self.runtime, "KorvelFtpServerInstance.sock")))

    def test_descriptor_limit_is_raised_to_the_hard_limit(self):
        # Started with the common soft default: each client holds a descriptor, so 1024 would stop
        # new clients long before the machine's own limit.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        process = self.start(self.data, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 1024), hard)))
        self.wait_ready(process)
        with open("/proc/%d/limits" % process.pid) as f:
            line = next(l for l in f if l.startswith("Max open files"))
        soft_now, hard_now = line.split()[3:5]
        self.assertEqual(soft_now, str(hard))
        self.assertEqual(hard_now, str(hard))
        self.end(process)

    def test_second_instance_ends_at_once_and_creates_nothing(self):
        first = self.start(self.data)
        self.wait_ready(first)
        other = os.path.join(self.root, "other")
        os.mkdir(other)
        # The first instance runs until it is told to end: a second one that waited for it (for its
        # lock or its end) would never end on its own. The bound only keeps a fault from hanging
        # the run; it is no speed limit.
        second = self.start(other)
        second.communicate(timeout=30)
        self.assertIsNone(first.poll(), "the second instance must end while the first still runs")
        self.assertEqual(second.returncode, 0)
        self.assertEqual(os.listdir(other), [])
        self.end(first)

    def test_minimized_argument_is_saved(self):
        process = self.start("-MINIMIZED")
        self.wait_ready(process)
        self.end(process)
        settings = dict(read_section(os.path.join(self.home, "Korvel Ftp Server", "FtpSettings.LST"), "ftpsettings"))
        self.assertEqual(settings["startminimized"], "1")
        self.assertEqual(settings["showtrayicon"], "0")

    def test_data_folder_that_cannot_be_created_keeps_the_program_running(self):
        env = dict(self.env, KORVEL_DATA_HOME="/dev/null/none")
        process = self.start(env=env)
        self.wait_ready(process)
        self.assertEqual(self.command("tftp_enable"), "+Enabled for next server start.")
        time.sleep(0.6)  # a log drain tick with nowhere to write
        self.assertIsNone(process.poll())
        self.end(process)

    def test_exit_over_the_command_interface_saves_and_ends(self):
        process = self.start(self.data)
        self.wait_ready(process)
        self.assertEqual(self.command("TFTP_ENABLE"), "+Enabled for next server start.")
        self.assertEqual(self.command("restore"), "+Restored.")
        self.assertEqual(self.command("stop"), "-Already stopped.")
        self.assertEqual(self.command("exit"), "+Exiting..")
        # A later display tick ends it on its own, without a signal (bounded only against a hang).
        process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0)
        settings = dict(read_section(os.path.join(self.data, "FtpSettings.LST"), "ftpsettings"))
        self.assertEqual(settings["tftp_enabled"], "1")

    def test_log_file_gets_the_start_lines(self):
        with open(os.path.join(self.data, "FtpSettings.LST"), "w", newline="") as f:
            f.write("[ftpsettings]\r\nlogtofile=1\r\nlog_fileperday=0\r\n")
        process = self.start(self.data)
        self.wait_ready(process)
        log = os.path.join(self.data, "FTPLog.txt")
        self.assertTrue(wait_until(lambda: "command interface" in read_text(log), 15))
        self.end(process)
        text = read_text(log)
        self.assertIn("- Failed to load account list", text)  # a fresh folder has no accounts file
        self.assertIn(f"- TCP command interface started ({COMMAND_PORT}).", text)

    def test_stop_lines_reach_the_log_file_and_standard_error(self):
        ftp_port = free_port()
        log = os.path.join(self.data, "FTPLog.txt")
        windowed = dict(self.env, DISPLAY=":korvel-none", QT_QPA_PLATFORM="offscreen")
        for name, env in (("headless", self.env), ("windowed", windowed)):
            with self.subTest(name):
                with open(os.path.join(self.data, "FtpSettings.LST"), "w", newline="") as f:
                    f.write("[ftpsettings]\r\nlogtofile=1\r\nlog_fileperday=0\r\nstartonstartup=1\r\n"
                            f"serverport={ftp_port}\r\n")
                if os.path.exists(log):
                    os.remove(log)
                process = self.start(self.data, env=env)
                self.wait_ready(process)
                self.assertTrue(wait_until(lambda: f"- Server started (Port {ftp_port})" in read_text(log), 15),
                                read_text(log))
                process.send_signal(signal.SIGTERM)
                _, errors = process.communicate(timeout=15)
                self.assertEqual(process.returncode, 0)
                # Logged during the stop, after the last timed drain: only a drain at the end takes them.
                self.assertIn("- Server stopped", read_text(log))
                if name == "headless":  # only the headless program copies its log to standard error
                    self.assertIn("- Server stopped", errors.decode(errors="replace"))

    def test_windowed_program_shows_and_saves_its_placement(self):
        env = dict(self.env, DISPLAY=":korvel-none", QT_QPA_PLATFORM="offscreen")
        process = self.start(self.data, env=env)
        self.wait_ready(process)
        self.end(process)
        placement = dict(read_section(os.path.join(self.data, "mainftpsettings.lst"), "mainsettings"))
        self.assertEqual(placement["tabindex"], "5")  # the About tab, open by default
        self.assertGreaterEqual(int(placement["width"]), 520)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
