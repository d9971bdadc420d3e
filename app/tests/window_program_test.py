"""The program KorvelFtpServer with its window, under Xvfb: started with a display on a temporary
data folder, driven from outside through the desktop's accessibility interface (AT-SPI, as a screen
reader sees the window), with a screenshot of every tab and dialog, and one full round: create an
account in the account editor, start the server, log in with curl, see the client in Active
Clients, ban it, stop the server, end the program over the command interface. Every wait is
bounded. There is no tray host under bare Xvfb: nothing here needs one.

Run under a display and a session bus:
  xvfb-run -a dbus-run-session -- python3 window_program_test.py \\
      <KorvelFtpServer> <KRVLControl> <screenshot tool> <folder for the screenshots>
"""

import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

PROGRAM = CONTROL = GRAB = SHOTS = None


def free_port_below_ephemeral():
    """A free port under the system's ephemeral range (kept for the whole run)."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first_ephemeral = int(f.read().split()[0])
    for port in random.sample(range(max(1024, first_ephemeral - 12000), first_ephemeral), 200):
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port below the ephemeral range")


def wait_for(find, seconds=10, what="something"):
    """The first true result of find() within the time, else the test fails."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            result = find()
        except Exception:  # an element that went away while it was looked at
            result = None
        if result:
            return result
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def children(node):
    try:
        return [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except Exception:
        return []


def find_all(node, role, name=None, prefix=None, depth=0):
    """Every element below node with that role and exact name (or name prefix)."""
    found = []
    if node is None or depth > 16:
        return found
    try:
        node_role, node_name = node.get_role_name(), node.get_name()
    except Exception:
        return found
    if (role is None or node_role == role) and (name is None or node_name == name) and (prefix is None or node_name.startswith(prefix)):
        found.append(node)
    for child in children(node):
        found.extend(find_all(child, role, name, prefix, depth + 1))
    return found


def find(node, role, name=None, prefix=None):
    found = find_all(node, role, name, prefix)
    return found[0] if found else None


def top_level(app, role, name):
    """A window of the application (its direct children), without walking every control."""
    for child in children(app):
        try:
            if child.get_role_name() == role and child.get_name() == name:
                return child
        except Exception:
            continue
    return None


def need(node, role, name=None, prefix=None, seconds=20):
    """An element that must be there (it may take a moment to appear)."""
    return wait_for(lambda: find(node, role, name, prefix), seconds, "%s %s" % (role, name or prefix or ""))


def act(node, action="Press"):
    names = [Atspi.Action.get_action_name(node, i) for i in range(Atspi.Action.get_n_actions(node))]
    Atspi.Action.do_action(node, names.index(action) if action in names else 0)


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:  # gone
        return False


def set_text(node, text):
    Atspi.EditableText.set_text_contents(node, text)


class WindowProgramTest(unittest.TestCase):
    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="korvel_window_program_")
        root = self._temp.name
        self.data = os.path.join(root, "data")
        self.home_folder = os.path.join(root, "frank")
        runtime = os.path.join(root, "run")
        for folder in (self.data, self.home_folder, runtime, os.path.join(root, "home")):
            os.makedirs(folder, mode=0o700)
        self.ftp_port = free_port_below_ephemeral()
        self.command_port = free_port_below_ephemeral()
        update_port = free_port_below_ephemeral()  # nothing listens there
        with open(os.path.join(self.data, "InternetUpdate.ini"), "w", newline="") as f:
            f.write("[UpdateSettings]\r\nHost=127.0.0.1\r\nPort=%d\r\n" % update_port)
        with open(os.path.join(self.data, "FtpSettings.LST"), "w", newline="") as f:
            f.write("[ftpsettings]\r\nserverport=%d\r\nconfirmexit=1\r\ndisableupdatecheck=1\r\nshowtrayicon=1\r\n"
                    % self.ftp_port)
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "window_program.supp")
        self.env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_RUNTIME_DIR=runtime,
                        XDG_CONFIG_HOME=os.path.join(root, "config"), KORVEL_COMMAND_PORT=str(self.command_port),
                        QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                        LSAN_OPTIONS="suppressions=" + suppressions + ":print_suppressions=0")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.processes = []
        self.grabber = None  # the screenshot tool, started with the first picture
        os.makedirs(SHOTS, exist_ok=True)

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(10)
        self._temp.cleanup()

    def start(self, arguments, **options):
        process = subprocess.Popen(arguments, env=self.env, **options)
        self.processes.append(process)
        return process

    def shot(self, name):
        time.sleep(0.3)  # let the window draw
        if self.grabber is None:
            self.grabber = self.start([GRAB], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.grabber.stdin.write(os.path.join(SHOTS, name + ".png") + "\n")
        self.grabber.stdin.flush()
        self.assertEqual(self.grabber.stdout.readline().strip(), "ok", name)

    def application(self):
        def found():
            desktop = Atspi.get_desktop(0)
            for app in children(desktop):
                if app.get_name() == "Korvel Ftp Server" and top_level(app, "frame", "Korvel Ftp Server"):
                    return app
            return None
        return wait_for(found, 60, "the program's window")

    def control(self, command):
        result = subprocess.run([CONTROL, command], env=self.env, capture_output=True, text=True, timeout=20)
        return result.stdout.strip().splitlines()[-1]

    def test_every_tab_and_dialog_and_one_full_round(self):
        # The accessibility bus and its registry run before the program looks for them.
        Atspi.get_desktop(0).get_child_count()
        program = self.start([PROGRAM, self.data], stderr=subprocess.PIPE)
        app = self.application()
        window = top_level(app, "frame", "Korvel Ftp Server")
        tabs = need(window, "page tab list")
        status = need(window, "status bar")
        tab_names = ["System Log", "Ftp Server", "Active Clients", "File Monitoring", "File Transfers", "About.."]
        self.assertEqual([t.get_name() for t in find_all(tabs, "page tab")], tab_names)
        wait_for(lambda: find(status, "label", "Stopped"), 10, "the first display tick")
        for index, name in enumerate(tab_names):
            act(need(tabs, "page tab", name))
            self.shot("main-%d-%s" % (index, name.rstrip(".").lower().replace(" ", "-")))

        # The settings dialog, every tab, left with Cancel.
        act(need(tabs, "page tab", "Ftp Server"))
        act(need(window, "push button", "Settings"))
        settings = wait_for(lambda: top_level(app, "dialog", "Ftp Server Settings"), 10, "the settings dialog")
        settings_tabs = [t.get_name() for t in find_all(settings, "page tab")]
        self.assertEqual(settings_tabs, ["General", "Log", "Domain Aliases", "File Control", "Banned List", "Open SSL",
                                         "Web Interface", "Trival FTP"])
        for index, name in enumerate(settings_tabs):
            act(need(settings, "page tab", name))
            self.shot("settings-%d-%s" % (index, name.lower().replace(" ", "-")))
        act(need(settings, "push button", "Cancel"))
        wait_for(lambda: not top_level(app, "dialog", "Ftp Server Settings"), 10, "the settings dialog to close")

        # A new account in the account editor.
        act(need(window, "push button", "New account"))
        editor = wait_for(lambda: top_level(app, "dialog", "Ftp Client Editor"), 10, "the account editor")
        editor_tabs = [t.get_name() for t in find_all(editor, "page tab")]
        self.assertEqual(editor_tabs, ["General", "Virtual Directories", "File Control", "Directory Control"])
        for index, name in enumerate(editor_tabs):
            act(need(editor, "page tab", name))
            self.shot("editor-%d-%s" % (index, name.lower().replace(" ", "-")))
        act(need(editor, "page tab", "General"))
        set_text(need(editor, "text", "User name:"), "frank")
        set_text(need(editor, "text", "Password:"), "secret")
        set_text(need(editor, "text", "Home directory:"), self.home_folder + "/")
        act(need(editor, "check box", "Enabled"), "Toggle")
        self.shot("editor-filled")
        act(need(editor, "push button", "Apply"))
        wait_for(lambda: not top_level(app, "dialog", "Ftp Client Editor"), 10, "the account editor to close")
        accounts = [tree for tree in find_all(window, "tree") if find(tree, "table column header", "Last time")][0]
        wait_for(lambda: find(accounts, "table cell", "frank"), 10, "the new account's row")
        self.shot("accounts-with-frank")

        # Start the server and log in with curl; an upload fed from a pipe keeps the session open.
        act(need(window, "push button", "Start Server"))
        wait_for(lambda: find(status, "label", "Running"), 10, "the server to run")
        curl = self.start(["curl", "-s", "-S", "--user", "frank:secret", "-T", "-",
                           "ftp://127.0.0.1:%d/upload.txt" % self.ftp_port],
                          stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        curl.stdin.write(b"first bytes\n")
        curl.stdin.flush()
        act(need(tabs, "page tab", "Active Clients"))
        clients = [tree for tree in find_all(window, "tree") if find(tree, "table column header", "Connected")][0]
        wait_for(lambda: find(clients, "table cell", prefix="127.0.0.1:"), 15, "the client in Active Clients")
        wait_for(lambda: find(clients, "table cell", "frank"), 10, "the client's user name")
        self.shot("active-clients-frank")
        # The running upload in File Transfers.
        act(need(tabs, "page tab", "File Transfers"))
        transfers = [tree for tree in find_all(window, "tree") if find(tree, "table column header", "Time Left")][0]
        wait_for(lambda: find(transfers, "table cell", prefix="frank (127.0.0.1:"), 15, "the upload in File Transfers")
        self.shot("file-transfers-upload")
        act(need(tabs, "page tab", "Active Clients"))

        # Ban it: its row selected, then the Ban button. The list is drawn anew whenever the
        # "Connected" time changes, which drops the selection: the row is looked up right before it
        # is selected, and a "No client selected" box between the two steps means: again.
        def message_box():
            return top_level(app, "alert", "Korvel Ftp Server") or top_level(app, "dialog", "Korvel Ftp Server")

        def row_gone():
            if find(clients, "table cell", prefix="127.0.0.1:"):
                return False
            time.sleep(0.5)  # not just between two draws of the list
            return find(clients, "table cell", prefix="127.0.0.1:") is None

        # Without a selected row, Ban says so.
        act(need(window, "push button", "Ban"))
        box = wait_for(message_box, 10, "the message box")
        need(box, "label", "No client selected")
        act(need(box, "push button", "OK"))
        wait_for(lambda: not message_box(), 10, "the message box to close")

        def ban_client():
            cell = find(clients, "table cell", prefix="127.0.0.1:")
            if cell is None:
                return False  # between two draws of the list
            Atspi.Table.add_row_selection(clients, Atspi.TableCell.get_position(cell).row)
            act(need(window, "push button", "Ban"))
            outcome = wait_for(lambda: ("box", message_box()) if message_box() else ("gone", None) if row_gone() else None,
                               15, "the ban or its message")
            if outcome[0] == "box":
                act(need(outcome[1], "push button", "OK"))
                return False
            return True
        wait_for(ban_client, 40, "the client to be banned")
        time.sleep(2.5)  # a display tick later the row is still gone
        self.assertIsNone(find(clients, "table cell", prefix="127.0.0.1:"))
        # curl notices the closed connections at its next write: the rest of the upload fails.
        try:
            curl.stdin.write(b"more bytes\n" * 100000)
            curl.stdin.close()
        except BrokenPipeError:
            pass
        curl.wait(15)
        self.assertNotEqual(curl.returncode, 0, "the banned client's upload went on")
        self.shot("active-clients-banned")

        # Stop the server.
        act(need(tabs, "page tab", "Ftp Server"))
        act(need(window, "push button", "Stop Server"))
        wait_for(lambda: find(status, "label", "Stopped"), 10, "the server to stop")
        act(need(tabs, "page tab", "System Log"))
        self.shot("system-log-after-the-round")

        # The update dialog from the About tab: its check fails at once (nothing listens on the
        # update port), and Close ends it.
        act(need(tabs, "page tab", "About.."))
        act(need(window, "push button", "Update"))
        update = wait_for(lambda: find(app, "dialog", prefix="Internet Update"), 15, "the update dialog")
        self.shot("update-dialog")
        act(need(update, "push button", "Close"))
        # The dialog lives on with the main window, hidden.
        wait_for(lambda: not showing(update), 15, "the update dialog to close")

        # The communication window (no window manager here: it opens over the main window).
        act(need(window, "push button", "Communication"))
        wait_for(lambda: find(app, None, "Communication Log"), 10, "the communication window")
        self.shot("communication-window")

        # The command interface minimises and restores the window, and ends the program.
        self.assertEqual(self.control("minimize"), "Command completed succesfully.")
        self.assertEqual(self.control("restore"), "Command completed succesfully.")
        self.assertEqual(self.control("exit"), "Command completed succesfully.")
        _, errors = program.communicate(timeout=20)
        self.assertEqual(program.returncode, 0, errors.decode(errors="replace")[-3000:])

        def read(name):
            with open(os.path.join(self.data, name), encoding="utf-8", errors="replace") as f:
                return f.read()
        self.assertIn("user=frank", read("FtpMembers.LST"))
        self.assertNotIn("secret", read("FtpMembers.LST"))
        self.assertIn("127.0.0.1=banned by server admin (", read("FtpSettings.LST"))
        self.assertIn("[mainsettings]", read("mainftpsettings.lst"))
        self.assertIn("[communication]", read("mainftpsettings.lst"))
        self.assertTrue(os.path.exists(os.path.join(self.data, "ClientEditor.ini")))
        self.assertIn("[window]", read("FtpSettings.LST"))


if __name__ == "__main__":
    PROGRAM, CONTROL, GRAB, SHOTS = sys.argv[1:5]
    # Calls into the program wait up to 15 s (the default 0.8 s is short for a sanitizer build on a
    # busy machine).
    Atspi.set_timeout(15000, 30000)
    if shutil.which("curl") is None:
        sys.exit("curl is needed")
    unittest.main(argv=sys.argv[:1], verbosity=2)
