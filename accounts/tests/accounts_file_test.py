"""FtpMembers.LST as an independent INI reader (Python's configparser) sees it after a rewrite:
legacy plain passwords come back hashed, new sections carry the keys in their fixed order, CR LF
line ends, owner-only mode, and the old passwords still log in."""
import configparser
import os
import stat
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1)

KEY_ORDER = [
    "user", "pass", "enabled", "home", "addr", "allow_download", "allow_upload", "allow_rename",
    "allow_changedirectory", "allow_makedirectory", "allow_deletefile", "allow_deletedirectory",
    "allow_belowhome", "allow_hidefiles", "virtualdir", "filecontrol", "filecontrol_allow", "download",
    "upload", "lastaccess", "vllow_download", "vllow_upload", "vllow_rename", "vllow_changedirectory",
    "vllow_makedirectory", "vllow_deletefile", "vllow_deletedirectory", "vllow_belowhome", "allowsiteexec",
    "vllow_hidefiles", "foldersize", "directorycontrol_enabled", "directorycontrol"]


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=30)


class AccountsFile(unittest.TestCase):
    def test_legacy_file_is_rewritten_hashed_and_still_logs_in(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "FtpMembers.LST")
            with open(path, "w", newline="\n") as f:
                f.write("[ftpmembers]\nftpmembers=2\n"
                        "[ftpmember0]\nuser=bob\npass=x-pass\nhome=/srv/x/\n"
                        "[ftpmember1]\nuser=bob\npass=y-pass\nhome=/srv/y/\nenabled=1\n")
            self.assertEqual(run("resave", folder).returncode, 0)

            raw = open(path, "rb").read()
            self.assertNotIn(b"x-pass", raw)
            self.assertNotIn(b"y-pass", raw)
            self.assertEqual(raw.count(b"\n"), raw.count(b"\r\n"))
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            # The backup is the file as it was, with its passwords hashed too.
            backup = configparser.ConfigParser(interpolation=None, strict=True)
            backup.read(path + ".BAK")
            self.assertEqual(backup.sections(), ["ftpmembers", "ftpmember0", "ftpmember1"])
            self.assertEqual(backup["ftpmember1"]["home"], "/srv/y/")
            for section in ("ftpmember0", "ftpmember1"):
                self.assertTrue(backup[section]["pass"].startswith("$argon2id$"), section)
            with open(path + ".BAK", "rb") as f:
                self.assertNotIn(b"-pass", f.read())

            ini = configparser.ConfigParser(interpolation=None, strict=True)
            ini.optionxform = str  # keep key spelling
            ini.read(path)
            self.assertEqual(ini.sections(), ["ftpmembers", "ftpmember0", "ftpmember1", "ftpmember2"])
            self.assertEqual(ini["ftpmembers"]["ftpmembers"], "3")
            for section in ("ftpmember0", "ftpmember1"):
                self.assertTrue(ini[section]["pass"].startswith("$argon2id$"), section)
                self.assertEqual(sorted(ini[section].keys()), sorted(KEY_ORDER))
            self.assertEqual(list(ini["ftpmember1"].keys())[:4], ["user", "pass", "home", "enabled"])
            self.assertEqual(list(ini["ftpmember2"].keys()), KEY_ORDER)  # the Anonymous account, new
            self.assertEqual(ini["ftpmember2"]["user"], "Anonymous")
            self.assertEqual(ini["ftpmember2"]["enabled"], "0")

            for user, password, expected in (("bob", "x-pass", "0"), ("bob", "y-pass", "1"),
                                             ("bob", "z-pass", "-1"), ("Anonymous", "any", "2")):
                result = run("find", folder, user, password)
                self.assertEqual(result.stdout.strip(), expected, (user, password))


if __name__ == "__main__":
    unittest.main()
