"""The Debian package: builds it with CPack from a build folder (or takes a built .deb) and checks
its control fields and contents, its maintainer scripts, lintian, and the systemd unit
(systemd-analyze verify, and security below 5.0). As root, where an overlay mount works, it also
installs the package into a scratch root - an overlay of this machine's root in mount and network
namespaces of its own, so nothing here changes - starts the server the way the unit does (as the
package's system user, with CAP_NET_BIND_SERVICE alone, on port 21), ends it with KRVLControl,
and removes and purges the package.

Usage: package_test.py --cpack-config <CPackConfig.cmake> --output <folder>
       package_test.py <korvel-ftp-server_*.deb>
"""

import argparse
import fcntl
import glob
import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

PACKAGE = "korvel-ftp-server"
SERVICE_USER = "korvel-ftp"
UNIT = "/lib/systemd/system/korvel-ftp-server.service"
DEB = None
KEEP_FOR_SCRATCH = "--scratch-install"

EXPECTED_FILES = {
    UNIT: 0o644,
    "/usr/bin/KRVLControl": 0o755,
    "/usr/bin/KorvelFtpServer": 0o755,
    "/usr/share/applications/korvel-ftp-server.desktop": 0o644,
    "/usr/share/doc/korvel-ftp-server/README.md": 0o644,
    "/usr/share/doc/korvel-ftp-server/changelog.Debian.gz": 0o644,
    "/usr/share/doc/korvel-ftp-server/copyright": 0o644,
    "/usr/share/icons/hicolor/scalable/apps/korvel-ftp-server.svg": 0o644,
    "/usr/share/lintian/overrides/korvel-ftp-server": 0o644,
    "/usr/share/man/man1/KRVLControl.1.gz": 0o644,
    "/usr/share/man/man1/KorvelFtpServer.1.gz": 0o644,
}


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=kwargs.pop("timeout", 300), **kwargs)


def unit_settings(text):
    """The unit's key=value lines, a key that repeats keeping every value."""
    settings = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._temp = tempfile.TemporaryDirectory(prefix="korvel_package_")
        cls.root = os.path.join(cls._temp.name, "root")
        cls.control = os.path.join(cls._temp.name, "control")
        subprocess.run(["dpkg-deb", "-x", DEB, cls.root], check=True)
        subprocess.run(["dpkg-deb", "-e", DEB, cls.control], check=True)
        with open(cls.root + UNIT) as f:
            cls.unit_text = f.read()

    @classmethod
    def tearDownClass(cls):
        cls._temp.cleanup()

    def test_control_fields_name_the_package_and_its_computed_dependencies(self):
        fields = {}
        for line in run(["dpkg-deb", "-f", DEB]).stdout.splitlines():
            if line and not line.startswith(" "):
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        version = run([self.root + "/usr/bin/KorvelFtpServer", "--version"]).stdout
        upstream = re.match(r"Korvel Ftp Server r(\d+\.\d+\.\d+) \(build \d+\)\n$", version).group(1)
        self.assertEqual(fields["Package"], PACKAGE)
        self.assertEqual(fields["Version"], upstream + "-1")
        self.assertEqual(fields["Architecture"], run(["dpkg", "--print-architecture"]).stdout.strip())
        self.assertEqual((fields["Section"], fields["Priority"]), ("net", "optional"))
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^@<>]+@[^@<>]+>$")
        self.assertEqual(fields["Description"], "FTP, FTPS and TFTP server with accounts and web administration")
        depends = {re.split(r"[ (]", d.strip())[0] for d in fields["Depends"].split(",")}
        # What the maintainer scripts call, and what dpkg-shlibdeps found in the programs.
        for needed in ("adduser", "init-system-helpers", "libc6", "libssl3", "libsodium23", "libutf8proc2",
                       "libstdc++6", "zlib1g"):
            self.assertIn(needed, depends)
        self.assertIn(f"{PACKAGE}_{upstream}-1_{fields['Architecture']}.deb", os.path.basename(DEB))

    def test_contents_are_the_programs_unit_desktop_entry_icon_and_documents(self):
        listed = {}
        for line in run(["dpkg-deb", "-c", DEB]).stdout.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            if mode.startswith("-"):
                listed[path[1:]] = (mode, owner)
        self.assertEqual(sorted(listed), sorted(EXPECTED_FILES))
        for path, expected in EXPECTED_FILES.items():
            mode = stat.S_IMODE(os.lstat(self.root + path).st_mode)
            self.assertEqual((oct(mode), listed[path][1]), (oct(expected), "root/root"), path)
        # The packaged programs run from where they lie; --help names the package's paths.
        help_text = run([self.root + "/usr/bin/KorvelFtpServer", "--help"], env={"HOME": "/nonexistent"})
        self.assertEqual(help_text.returncode, 0)
        self.assertIn("/var/lib/Korvel Ftp Server/", help_text.stdout)
        self.assertIn("Korvel FTP Server Control", run([self.root + "/usr/bin/KRVLControl"]).stdout)
        with open(self.root + "/usr/share/applications/korvel-ftp-server.desktop") as f:
            desktop = f.read()
        self.assertIn("\nExec=KorvelFtpServer\n", desktop)
        self.assertIn("\nIcon=korvel-ftp-server\n", desktop)
        if shutil.which("desktop-file-validate"):
            checked = run(["desktop-file-validate", self.root + "/usr/share/applications/korvel-ftp-server.desktop"])
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_lintian_reports_no_error(self):
        result = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", DEB], timeout=600)
        print("\nlintian:\n" + (result.stdout or "(nothing)"), file=sys.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse([line for line in result.stdout.splitlines() if line.startswith("E:")])

    def test_maintainer_scripts_create_the_user_enable_the_service_and_keep_the_data(self):
        stubs = os.path.join(self._temp.name, "stubs")
        os.makedirs(stubs, exist_ok=True)
        calls = os.path.join(self._temp.name, "calls")
        # Stand-ins that record their call; getent knows the user when KNOWN is set, was-enabled
        # answers with ENABLED.
        for name, answer in (("adduser", "0"), ("systemctl", "0"), ("deb-systemd-invoke", "0"),
                             ("getent", '$([ -n "$KNOWN" ] && echo 0 || echo 2)'),
                             ("deb-systemd-helper", '$([ "$2" = was-enabled ] && echo "$ENABLED" || echo 0)')):
            with open(os.path.join(stubs, name), "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >> "{calls}"\nexit {answer}\n')
            os.chmod(os.path.join(stubs, name), 0o755)

        def script(name, *arguments, **env):
            if os.path.exists(calls):
                os.remove(calls)
            path = os.path.join(self.control, name)
            self.assertEqual(run(["sh", "-n", path]).returncode, 0, name)
            result = run([path, *arguments], env=dict(os.environ, PATH=stubs + ":/usr/bin:/bin", DPKG_ROOT="/x", **env))
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(calls) if os.path.exists(calls) else open(os.devnull) as f:
                return [line.split() for line in f.read().splitlines()]

        fresh = script("postinst", "configure", "", ENABLED="0")
        self.assertIn(["adduser", "--system", "--group", "--quiet", "--no-create-home", "--home",
                       "/var/lib/korvel-ftp-server", "--gecos", "Korvel", "Ftp", "Server", SERVICE_USER], fresh)
        self.assertIn(["deb-systemd-helper", "enable", "korvel-ftp-server.service"], fresh)
        # An upgrade keeps the user and an administrator's "disable".
        upgrade = script("postinst", "configure", "1.0.0-0", KNOWN="1", ENABLED="1")
        self.assertFalse([call for call in upgrade if call[0] == "adduser"])
        self.assertNotIn(["deb-systemd-helper", "enable", "korvel-ftp-server.service"], upgrade)
        self.assertIn(["deb-systemd-helper", "update-state", "korvel-ftp-server.service"], upgrade)
        self.assertIn(["deb-systemd-helper", "mask", "korvel-ftp-server.service"], script("postrm", "remove"))
        self.assertIn(["deb-systemd-helper", "purge", "korvel-ftp-server.service"], script("postrm", "purge"))
        script("prerm", "remove")
        for name in ("postinst", "prerm", "postrm"):
            with open(os.path.join(self.control, name)) as f:
                text = f.read()
            for forbidden in ("deluser", "userdel", "rm -", "rm /"):
                self.assertNotIn(forbidden, text, name)  # data folder and user stay

    def test_unit_verifies_and_scores_below_5_in_security(self):
        settings = unit_settings(self.unit_text)
        for key, value in (("Type", "notify"), ("User", SERVICE_USER), ("ExecStart", "/usr/bin/KorvelFtpServer"),
                           ("AmbientCapabilities", "CAP_NET_BIND_SERVICE"), ("CapabilityBoundingSet", "CAP_NET_BIND_SERVICE"),
                           ("StateDirectory", PACKAGE), ("ProtectSystem", "strict"), ("NoNewPrivileges", "yes"),
                           ("PrivateTmp", "yes"), ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX")):
            self.assertEqual(settings.get(key), [value], key)
        # Offline, the program must exist where ExecStart says: a copy points into the package.
        unit = os.path.join(self._temp.name, os.path.basename(UNIT))
        with open(unit, "w") as f:
            f.write(self.unit_text.replace("ExecStart=/usr/bin/", "ExecStart=" + self.root + "/usr/bin/"))
        verified = run(["systemd-analyze", "verify", "--man=no", unit])
        self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))
        security = run(["systemd-analyze", "security", "--offline=yes", unit])
        figure = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", security.stdout)
        self.assertIsNotNone(figure, security.stdout + security.stderr)
        print(f"\nsystemd-analyze security: {figure.group(1)}", file=sys.stderr)
        self.assertLess(float(figure.group(1)), 5.0, security.stdout)

    def test_installs_runs_as_its_user_and_leaves_the_data_when_removed(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("installing into a scratch root needs root and unshare")
        result = run(["unshare", "--mount", "--net", "--propagation", "private", sys.executable,
                      os.path.abspath(__file__), KEEP_FOR_SCRATCH, DEB], timeout=600)
        print("\n" + result.stdout, file=sys.stderr)
        if result.returncode == 77:
            self.skipTest(result.stdout.strip().splitlines()[-1])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


# --- inside the namespaces -------------------------------------------------------------------

def loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket() as s:
        flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, struct.pack("16sh", b"lo", 0)))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))


def check(condition, text):
    if not condition:
        raise AssertionError(text)
    print("ok:", text, flush=True)


def scratch_install(deb):
    with tempfile.TemporaryDirectory(prefix="korvel_scratch_") as work:
        merged = os.path.join(work, "merged")
        for folder in ("upper", "work", "merged"):
            os.makedirs(os.path.join(work, folder))
        mounted = run(["mount", "-t", "overlay", "overlay", "-o",
                       f"lowerdir=/,upperdir={work}/upper,workdir={work}/work", merged])
        if mounted.returncode != 0:
            print("skipped: no overlay mount here:", mounted.stderr.strip())
            return 77
        try:
            for system in ("proc", "dev", "sys"):
                subprocess.run(["mount", "--rbind", "/" + system, os.path.join(merged, system)], check=True)
            for private in ("tmp", "run"):
                subprocess.run(["mount", "-t", "tmpfs", "tmpfs", os.path.join(merged, private)], check=True)
            loopback_up()
            return install_and_run(deb, merged)
        finally:
            run(["umount", "-R", merged])


def install_and_run(deb, merged):
    def chroot(*command, **kwargs):
        return run(["chroot", merged, *command], **kwargs)

    shutil.copy(deb, os.path.join(merged, "root", os.path.basename(deb)))
    # From the package's own folder, as a user types it ("./name.deb" is how apt tells a file).
    installed = chroot("sh", "-c", 'cd /root && exec env DEBIAN_FRONTEND=noninteractive apt-get install -y '
                       '-o Dpkg::Use-Pty=0 "./$1"', "sh", os.path.basename(deb))
    check(installed.returncode == 0, "apt-get install ./" + os.path.basename(deb) + "\n" + installed.stdout + installed.stderr)
    user = chroot("getent", "passwd", SERVICE_USER).stdout.strip().split(":")
    check(len(user) == 7 and 0 < int(user[2]) < 1000 and user[5] == "/var/lib/korvel-ftp-server"
          and user[6].endswith("nologin"), "a system user " + ":".join(user))
    check(os.path.islink(merged + "/etc/systemd/system/multi-user.target.wants/korvel-ftp-server.service"),
          "the service is enabled")
    verified = chroot("systemd-analyze", "verify", "--man=no", UNIT)
    check(verified.returncode == 0 and not verified.stderr.strip(), "systemd-analyze verify of the installed unit " + verified.stderr)

    # What systemd does at start: StateDirectory and RuntimeDirectory for the user, the unit's
    # environment, the user with CAP_NET_BIND_SERVICE as its only capability, no new privileges.
    uid, gid = int(user[2]), int(user[3])
    with open(merged + UNIT) as f:
        settings = unit_settings(f.read())
    environment = {"PATH": "/usr/bin:/bin"}
    for assignment in settings["Environment"]:
        key, value = assignment.split("=", 1)
        environment[key] = value.replace("%S", "/var/lib").replace("%t", "/run")
    state, runtime = "/var/lib/" + settings["StateDirectory"][0], "/run/" + settings["RuntimeDirectory"][0]
    data = state + "/Korvel Ftp Server"
    for folder in (state, runtime, data):
        os.makedirs(merged + folder, mode=0o700)
        os.chown(merged + folder, uid, gid)
    with open(merged + data + "/FtpSettings.LST", "w", newline="") as f:
        f.write("[ftpsettings]\r\nstartonstartup=1\r\nserverport=21\r\nlogtofile=1\r\n")
    os.chown(merged + data + "/FtpSettings.LST", uid, gid)
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(merged + "/run/notify")
    os.chmod(merged + "/run/notify", 0o777)
    environment["NOTIFY_SOCKET"] = "/run/notify"
    server = subprocess.Popen(
        ["chroot", merged, "setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups",
         "--inh-caps=-all,+net_bind_service", "--ambient-caps=-all,+net_bind_service",
         "--bounding-set=-all,+net_bind_service", "--no-new-privs", "--",
         "env", "-i", *[f"{k}={v}" for k, v in environment.items()], settings["ExecStart"][0]],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        notify.settimeout(60)
        ready = notify.recv(4096).decode()
        check(ready == "READY=1\nSTATUS=FTP service running (Port 21)", "ready: " + repr(ready))
        with socket.create_connection(("127.0.0.1", 21), timeout=5) as ftp:
            check(ftp.recv(256).startswith(b"220"), "FTP answers on port 21")
        with open(f"/proc/{server.pid}/status") as f:
            status = f.read()
        # setpriv and env exec into the server: the process started is the server.
        check(re.search(rf"^Uid:\s+{uid}\s+{uid}\s+{uid}\s+{uid}$", status, re.M) is not None, "runs as " + SERVICE_USER)
        check(re.search(r"^CapEff:\s+0+400$", status, re.M) is not None, "CAP_NET_BIND_SERVICE is its only capability")
        check(re.search(r"^NoNewPrivs:\s+1$", status, re.M) is not None, "no new privileges")
        control = chroot("/usr/bin/KRVLControl", "exit", env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        check(control.stdout.rstrip().endswith("Command completed succesfully."), "KRVLControl exit\n" + control.stdout)
        check(notify.recv(4096).decode().startswith("STOPPING=1"), "stopping")
        _, errors = server.communicate(timeout=30)
        check(server.returncode == 0, "ended with status 0")
        check(re.search(r"^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d - Server started \(Port 21\)$", errors, re.M) is not None,
              "log lines on standard error\n" + errors)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    saved = merged + data + "/FtpSettings.LST"
    check(os.path.getsize(saved) > 100, "the settings were saved in " + data)
    logs = glob.glob(merged + data + "/FTPLog*.txt")
    check(len(logs) == 1, "the log file is written")

    removed = chroot("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "remove", "-y", PACKAGE)
    check(removed.returncode == 0 and not os.path.exists(merged + "/usr/bin/KorvelFtpServer"), "removed")
    check(os.path.exists(saved), "removing leaves the data folder")
    purged = chroot("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "purge", "-y", PACKAGE)
    check(purged.returncode == 0, "purged\n" + purged.stdout + purged.stderr)
    check(os.path.exists(saved) and chroot("getent", "passwd", SERVICE_USER).returncode == 0,
          "purging leaves the data folder and the user")
    check(not os.path.lexists(merged + "/etc/systemd/system/multi-user.target.wants/korvel-ftp-server.service")
          and not os.path.lexists(merged + "/etc/systemd/system/korvel-ftp-server.service"), "no unit links left")
    return 0


def main():
    global DEB
    if len(sys.argv) == 3 and sys.argv[1] == KEEP_FOR_SCRATCH:
        sys.exit(scratch_install(sys.argv[2]))
    parser = argparse.ArgumentParser()
    parser.add_argument("deb", nargs="?")
    parser.add_argument("--cpack-config")
    parser.add_argument("--output")
    arguments, rest = parser.parse_known_args()
    if arguments.cpack_config:
        shutil.rmtree(arguments.output, ignore_errors=True)
        # gzip instead of xz: the same package, built in a fraction of the time.
        built = run(["cpack", "--config", arguments.cpack_config, "-B", arguments.output,
                     "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip"], timeout=900)
        if built.returncode != 0:
            sys.exit("cpack failed:\n" + built.stdout + built.stderr)
        shutil.rmtree(os.path.join(arguments.output, "_CPack_Packages"), ignore_errors=True)  # the staged copy
        found = glob.glob(os.path.join(arguments.output, PACKAGE + "_*.deb"))
        if len(found) != 1:
            sys.exit("cpack made no single package: %s" % found)
        DEB = found[0]
    elif arguments.deb:
        DEB = os.path.abspath(arguments.deb)
    else:
        parser.error("a .deb or --cpack-config and --output")
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
