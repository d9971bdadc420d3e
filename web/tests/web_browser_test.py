#!/usr/bin/env python3
"""The web interface of the whole program (headless, started with `startonstartup` and
`webinterfaceenabled` on free ports) in a real browser, headless Chromium driven by Selenium: log
in, add, view, modify and delete members through the forms, then the account file after the
program saved it. Also a storm of wrong logins and a thousand idle web connections, during which
the FTP service and a browser are still served.

Usage: web_browser_test.py <KorvelFtpServer> <folder for the screenshot>
"""
import ftplib
import os
import random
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
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.support.ui import WebDriverWait

PROGRAM = None
ARTEFACTS = None


def free_ports_below_ephemeral(count):
    """Free ports under the ephemeral range: kept for the whole run, so no other test's
    connection can be handed one of them meanwhile."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first_ephemeral = int(f.read().split()[0])
    ports = []
    for port in random.sample(range(max(1024, first_ephemeral - 12000), first_ephemeral), 400):
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        ports.append(port)
        if len(ports) == count:
            return ports
    raise RuntimeError("no free ports below the ephemeral range")


def read_sections(path):
    """{section: {key: value}} of a profile file."""
    sections, current = {}, None
    with open(path, encoding="utf-8", newline="") as f:
        for line in f.read().split("\r\n"):
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1].lower(), {})
            elif current is not None and "=" in line:
                key, value = line.split("=", 1)
                current.setdefault(key, value)
    return sections


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def page_is_gone(old_body):
    """Whether the page `old_body` belonged to has been replaced. The driver says so either as a
    stale element or, while the new page is being built, as a node no longer in the document."""
    try:
        old_body.is_enabled()
        return False
    except StaleElementReferenceException:
        return True
    except WebDriverException as e:
        if "does not belong to the document" in str(e):
            return True
        raise


class WebInBrowser(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="korvel_web_browser_")
        d = self.folder
        for sub in ("home", "run", "ftp", "members", "members/new"):
            os.makedirs(os.path.join(d, sub), mode=0o700)
        self.ftp_port, self.web_port, self.command_port = free_ports_below_ephemeral(3)
        self.logfile = os.path.join(d, "FTPLog.txt")
        with open(os.path.join(d, "FtpSettings.LST"), "w", newline="") as f:
            f.write("[ftpsettings]\r\nserverport=%d\r\nstartonstartup=1\r\nlogtofile=1\r\nlog_fileperday=0\r\n"
                    "logfile=%s\r\ndisableupdatecheck=1\r\nconfirmexit=1\r\nwebinterfaceenabled=1\r\n"
                    "webinterfaceport=%d\r\nwebinterfaceusers=admin=Secret-1;\r\nservertitle=Korvel Test Server\r\n"
                    % (self.ftp_port, self.logfile, self.web_port))
        with open(os.path.join(d, "FtpMembers.LST"), "w", newline="") as f:
            f.write("[ftpmembers]\r\nftpmembers=1\r\n[ftpmember0]\r\nuser=Anonymous\r\npass=\r\nenabled=1\r\n"
                    "home=%s/\r\naddr=\r\nallow_download=1\r\nallow_changedirectory=1\r\n" % os.path.join(d, "ftp"))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
        env.update(HOME=os.path.join(d, "home"), XDG_RUNTIME_DIR=os.path.join(d, "run"),
                   KORVEL_DATA_HOME=os.path.join(d, "home"), KORVEL_COMMAND_PORT=str(self.command_port))
        self.proc = subprocess.Popen([PROGRAM, d], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        started = "- Web interface started (Port %d, Timeout 60000)" % self.web_port
        if not wait_until(lambda: started in self.log_text() or self.proc.poll() is not None, 60):
            self.fail("the web interface did not start:\n" + self.log_text())
        self.assertIsNone(self.proc.poll(), "the program ended early")
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.quit()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        shutil.rmtree(self.folder, ignore_errors=True)

    def log_text(self):
        if not os.path.exists(self.logfile):
            return ""
        with open(self.logfile, encoding="utf-8", errors="replace") as f:
            return f.read()

    def end_program(self):
        """SIGTERM: the program stops its services and saves everything."""
        self.proc.send_signal(signal.SIGTERM)
        _, errors = self.proc.communicate(timeout=60)
        self.assertEqual(self.proc.returncode, 0, errors.decode(errors="replace"))

    def start_browser(self):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--no-first-run", "--window-size=1280,1400",
                     "--user-data-dir=" + os.path.join(self.folder, "chromium-profile")):
            options.add_argument(flag)
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.set_page_load_timeout(60)
        return self.driver

    # ---- helpers on the page in the browser ----
    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def field(self, form, name):
        return self.driver.find_element(By.XPATH, "//form[@name='%s']//input[@name='%s']" % (form, name))

    def fill(self, form, values):
        for name, value in values.items():
            element = self.field(form, name)
            element.clear()
            element.send_keys(value)

    def tick(self, form, name, ticked):
        box = self.field(form, name)
        if box.is_selected() != ticked:
            box.click()

    def load_by(self, element):
        """Clicks a button or link that loads a new page and returns once the new page has replaced
        the old one: read at once, the old page may still be there or go stale while it is read."""
        old = self.driver.find_element(By.TAG_NAME, "body")
        element.click()
        WebDriverWait(self.driver, 30).until(lambda _: page_is_gone(old))

    def submit(self, form, caption):
        self.load_by(self.driver.find_element(
            By.XPATH, "//form[@name='%s']//input[@type='submit' and @value='%s']" % (form, caption)))

    def row_button(self, form, name, caption):
        for candidate in self.driver.find_elements(By.XPATH, "//form[@name='%s']" % form):
            hidden = candidate.find_element(By.XPATH, ".//input[@type='hidden' and not(@name='formtoken')]")
            if hidden.get_attribute("value") == name:
                return candidate.find_element(By.XPATH, ".//input[@value='%s']" % caption)
        self.fail("no %s button for %r" % (caption, name))

    def back(self):
        self.load_by(self.driver.find_element(By.LINK_TEXT, "Back"))

    def test_administer_members_in_a_browser(self):
        driver = self.start_browser()
        home = os.path.join(self.folder, "members") + "/"
        new_home = os.path.join(self.folder, "members", "new") + "/"
        name = "zoë&<co>"
        driver.get("http://127.0.0.1:%d/" % self.web_port)
        self.assertIn("Login", self.text())
        self.assertEqual(driver.find_element(By.TAG_NAME, "b").text, "Korvel Test Server")
        self.fill("ftpserverloginform", {"username": "admin", "password": "wrong"})
        self.submit("ftpserverloginform", "Try to login")
        self.assertIn("Try to login", driver.page_source)
        self.fill("ftpserverloginform", {"username": "admin", "password": "Secret-1"})
        self.submit("ftpserverloginform", "Try to login")
        self.assertIn("Members list:", self.text())
        cookie = driver.get_cookie("IDHTTPSESSIONID")
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie["sameSite"], "Strict")
        self.assertEqual(driver.execute_script("return document.cookie"), "")  # out of the page scripts' reach

        # Add two members; the second is deleted later.
        for member, password in ((name, "Member-pw-1"), ("temporary", "Temp-pw")):
            self.fill("addnewclientform", {"addnewmember": member, "pass": password, "home": home,
                                           "virtualdir": "pub=%s;" % self.folder, "filecontrol": ".exe;"})
            self.tick("addnewclientform", "allowdeletedir", False)
            self.submit("addnewclientform", "Add new member")
            self.assertIn("New ftp member added (%s)" % member, self.text())
            self.assertIn("The new member is disabled", self.text())
            self.back()
        self.assertIn(name, self.text())

        # View: the stored rights, an empty password field.
        self.load_by(self.row_button("viewmemberform", name, "View"))
        self.assertIn("Member data:", self.text())
        self.assertEqual(self.field("modifyclientform", "modifymember").get_attribute("value"), name)
        self.assertEqual(self.field("modifyclientform", "home").get_attribute("value"), home)
        self.assertEqual(self.field("modifyclientform", "pass").get_attribute("value"), "")
        self.assertTrue(self.field("modifyclientform", "allowupload").is_selected())
        self.assertFalse(self.field("modifyclientform", "allowdeletedir").is_selected())
        self.assertEqual(driver.find_elements(By.NAME, "allowbelowhome"), [])

        # Modify: a new home, no upload right; the empty password field keeps the password.
        self.fill("modifyclientform", {"home": new_home})
        self.tick("modifyclientform", "allowupload", False)
        self.submit("modifyclientform", "Modify member")
        self.assertIn('Ftp member "%s" modified succesfully.' % name, self.text())
        self.back()

        # Delete the second member.
        self.load_by(self.row_button("deletememberform", "temporary", "Delete"))
        self.assertIn("Ftp member temporary deleted.", self.text())
        self.back()
        self.assertIn("Server Statistics:", self.text())
        self.assertNotIn("temporary", self.text())
        os.makedirs(ARTEFACTS, exist_ok=True)
        driver.save_screenshot(os.path.join(ARTEFACTS, "web_interface_main_page.png"))
        driver.quit()
        self.driver = None

        log = self.log_text()
        for line in ("HTTP> 127.0.0.1> login", "HTTP> 127.0.0.1, admin - main page",
                     'HTTP> 127.0.0.1, admin - add member "%s"' % name,
                     'HTTP> 127.0.0.1, admin - view member "%s"' % name,
                     'HTTP> 127.0.0.1, admin - modify member "%s"' % name):
            self.assertIn(line, log)
        self.assertNotIn("Secret-1", log)
        self.assertNotIn("Member-pw-1", log)

        self.end_program()
        members = read_sections(os.path.join(self.folder, "FtpMembers.LST"))
        saved = [s for s in members.values() if s.get("user") == name]
        self.assertEqual(len(saved), 1, members)
        member = saved[0]
        self.assertEqual(member["home"], new_home)
        self.assertEqual(member["enabled"], "0")
        self.assertTrue(member["pass"].startswith("$argon2id$"), member["pass"])
        self.assertEqual((member["allow_download"], member["allow_upload"], member["allow_deletedirectory"]),
                         ("1", "0", "0"))
        self.assertEqual(member["virtualdir"], "pub=%s;" % self.folder)
        self.assertEqual(member["filecontrol"], ".exe;")
        self.assertFalse([s for s in members.values() if s.get("user") == "temporary"])
        settings = read_sections(os.path.join(self.folder, "FtpSettings.LST"))["ftpsettings"]
        self.assertTrue(settings["webinterfaceusers"].startswith("admin=$argon2id$"), settings["webinterfaceusers"])

    def test_login_storm_and_idle_connections_block_neither_ftp_nor_the_browser(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2200 and hard >= 2200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (2200, hard))
        url = "http://127.0.0.1:%d/" % self.web_port
        stop = threading.Event()
        refused = []

        def storm():
            body = urllib.parse.urlencode({"username": "admin", "password": "not-it"}).encode()
            while not stop.is_set():
                try:
                    with urllib.request.urlopen(url, data=body, timeout=60) as answer:
                        page = answer.read().decode()
                    if "Try to login" not in page:
                        refused.append(page[:200])
                except urllib.error.HTTPError as error:
                    if error.code != 503:  # too many waiting: come back later
                        refused.append(str(error))

        storm_threads = [threading.Thread(target=storm) for _ in range(16)]
        for thread in storm_threads:
            thread.start()
        idle = []
        try:
            for _ in range(1000):
                idle.append(socket.create_connection(("127.0.0.1", self.web_port), timeout=10))
            # The FTP service answers as usual meanwhile.
            for _ in range(5):
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", self.ftp_port, timeout=20)
                ftp.login("Anonymous", "guest@example.net")
                self.assertEqual(ftp.nlst(), [])
                ftp.quit()
        finally:
            stop.set()
            for thread in storm_threads:
                thread.join(120)
        # A browser still gets its pages, and the idle connections were served or made room.
        with urllib.request.urlopen(url, timeout=60) as answer:
            self.assertIn("Try to login", answer.read().decode())
            self.assertEqual(answer.headers["Server"], "Korvel Test Server")
        for connection in idle:
            connection.close()
        self.assertEqual(refused, [])
        # Log lines reach the file at the next drain (every 500 ms): wait for the line, bounded.
        deadline = time.monotonic() + 15
        while "HTTP> 127.0.0.1> login" not in self.log_text() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("HTTP> 127.0.0.1> login", self.log_text())
        self.end_program()


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    ARTEFACTS = sys.argv.pop(1)
    unittest.main(verbosity=2)
