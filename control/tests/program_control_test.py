"""The real KRVLControl and a plain socket client against the real, headless KorvelFtpServer.

Usage: program_control_test.py <KorvelFtpServer> <KRVLControl>
Runs on a free command port handed to both programs through KORVEL_COMMAND_PORT.
"""
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from korvel_test import free_port, port_open

SERVER = CONTROL = None
COMMAND_PORT = None  # chosen at set-up
BANNER = "Korvel FTP Server Control\n-----------------------\n\n"
OK_END = "Ok.\nDisconnected.\n\nCommand completed succesfully.\n"
FAILED_END = "Disconnected.\n\nFailed to complete command.\n"


def wait_port(port, state, seconds=5):
    deadline = time.monotonic() + seconds
    while port_open(port) != state and time.monotonic() < deadline:
        time.sleep(0.05)
    return port_open(port) == state


def control(*arguments):
    run = subprocess.run([CONTROL, *arguments], capture_output=True, text=True, timeout=20)
    return run.returncode, run.stdout


def exchange_output(*replies, succeeded):
    lines = "".join(f"Received: {reply}\n" for reply in replies)
    return BANNER + "Connected.\n" + lines + (OK_END if succeeded else FAILED_END)


class LineSocket:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.input = b""

    def ask(self, line):
        self.sock.sendall(line.encode() + b"\r\n")
        while b"\n" not in self.input:
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.input += chunk
        reply, self.input = self.input.split(b"\n", 1)
        assert reply.endswith(b"\r"), reply
        return reply[:-1].decode()

    def close(self):
        self.sock.close()


class ProgramUnderControl(unittest.TestCase):
    """One headless program for the whole class; the tests run in name order and the last ends it."""

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        root = cls.temp.name
        cls.data = os.path.join(root, "data")
        runtime = os.path.join(root, "run")
        os.makedirs(cls.data)
        os.makedirs(runtime, mode=0o700)
        global COMMAND_PORT
        COMMAND_PORT = free_port()
        os.environ["KORVEL_COMMAND_PORT"] = str(COMMAND_PORT)  # for the tool as well
        cls.ftp_port = free_port()
        with open(os.path.join(cls.data, "FtpSettings.LST"), "w", newline="\r\n") as settings:
            settings.write("[ftpsettings]\n"
                           f"serverport={cls.ftp_port}\n"
                           "startonstartup=0\n"
                           "confirmexit=0\n"
                           "tftp_enabled=1\n"
                           f"tftp_port={free_port()}\n")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=root, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(root, "share"),
                   XDG_CONFIG_HOME=os.path.join(root, "config"))
        cls.program = subprocess.Popen([SERVER, cls.data], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
        deadline = time.monotonic() + 15
        while not port_open(COMMAND_PORT):
            if cls.program.poll() is not None or time.monotonic() > deadline:
                cls.tearDownClass()
                raise RuntimeError("the program did not open its command interface")
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        if cls.program.poll() is None:
            cls.program.terminate()
            try:
                cls.program.wait(timeout=20)
            except subprocess.TimeoutExpired:
                cls.program.kill()
                cls.program.wait()
        cls.temp.cleanup()

    def test_1_header_is_exact_and_exchanges_repeat_on_one_connection(self):
        client = LineSocket(COMMAND_PORT)
        try:
            self.assertEqual(client.ask("#krvl"), "-Invalid header.")
            self.assertEqual(client.ask("#KRVL"), "+Ok")
            self.assertEqual(client.ask("STOP"), "-Already stopped.")
            self.assertEqual(client.ask("#KRVL"), "+Ok")
            self.assertEqual(client.ask("reboot"), "-Unknown command.")
            self.assertEqual(client.ask("#KRVL"), "+Ok")
            self.assertEqual(client.ask("restore"), "+Restored.")
        finally:
            client.close()

    def test_2_refusals_print_what_was_received(self):
        for argument, reply in (("stop", "-Already stopped."), ("launch", "-Unknown command.")):
            code, output = control(argument)
            self.assertEqual(output, exchange_output("+Ok", reply, succeeded=False), argument)
            self.assertEqual(code, 0)

    def test_3_start_and_stop(self):
        code, output = control("tftp_disable")
        self.assertEqual(output, exchange_output("+Ok", "+Disabled from next server start.", succeeded=True))
        # An engine that cannot listen: the connection closes without a reply.
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("0.0.0.0", self.ftp_port))
            taken.listen()
            code, output = control("start")
        self.assertEqual(output, BANNER + "Connected.\nReceived: +Ok\nDisconnected.\n"
                         "ConnectionClosedError: Connection closed by the server.\n")
        self.assertEqual(code, 0)
        code, output = control("start")
        self.assertEqual(output, exchange_output("+Ok", "+Started.", succeeded=True))
        self.assertTrue(wait_port(self.ftp_port, True), "the FTP engine does not listen after +Started.")
        code, output = control("START")
        self.assertEqual(output, exchange_output("+Ok", "-Already running.", succeeded=False))
        self.assertEqual(code, 0)
        code, output = control("stop")
        self.assertEqual(output, exchange_output("+Ok", "+Stopped.", succeeded=True))
        self.assertTrue(wait_port(self.ftp_port, False), "the FTP engine still listens after +Stopped.")

    def test_9_exit_ends_the_program_with_everything_saved(self):
        code, output = control("tftp_disable")
        self.assertEqual(output, exchange_output("+Ok", "+Disabled from next server start.", succeeded=True))
        code, output = control("exit")
        self.assertEqual(output, exchange_output("+Ok", "+Exiting..", succeeded=True))
        self.assertEqual(code, 0)
        # The controller's 2-second tick ends it; no question holds it up.
        self.assertEqual(self.program.wait(timeout=15), 0)
        with open(os.path.join(self.data, "FtpSettings.LST"), encoding="utf-8") as settings:
            lines = settings.read().splitlines()
        self.assertIn("tftp_enabled=0", lines)
        self.assertIn(f"serverport={self.ftp_port}", lines)
        for name in ("FtpMembers.LST", "KorvelFtpServer.STAT"):
            self.assertTrue(os.path.exists(os.path.join(self.data, name)), name)
        code, output = control("start")
        self.assertEqual(output, BANNER + "Failed to connect to server.\n\nFailed to complete command.\n")
        self.assertEqual(code, 0)


if __name__ == "__main__":
    SERVER, CONTROL = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
