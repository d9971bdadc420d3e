#!/usr/bin/env python3
"""Fails when a folder includes a header of a folder it may not use.

The table says, for each library folder, which other library folders its code may include. Code
in <folder>/tests/ and <folder>/bench/ may also include what those folders may include in turn,
common/net, common/test_support and the test helpers of the folders it may use. fuzz/ may include
any library, and so may the Qt windows and dialogs (files named *window* or *dialog*, linked only
into the program). Run from anywhere; exit status 1 lists every forbidden include."""

import os
import re
import subprocess
import sys

ALLOWED = {
    "common": [],
    "common/net": ["common"],
    "common/test_support": ["common"],
    "platform": ["common", "logging"],
    "logging": ["common"],
    "settings": ["common", "logging", "platform"],
    "accounts": ["common"],
    "protection": ["common"],
    "ftp/engine": ["common", "common/net"],
    "ftp/policy": ["ftp/engine", "accounts", "protection", "settings", "logging", "platform", "common"],
    "remote": ["common", "common/net"],
    "web": ["accounts", "settings", "logging", "common", "common/net"],
    "tftp/server": ["common"],
    "tftp/handlers": ["tftp/server", "settings", "logging", "common"],
    "update": ["platform", "logging", "common", "common/net"],
    "app": ["ftp/engine", "ftp/policy", "tftp/server", "tftp/handlers", "remote", "web", "update", "accounts",
            "protection", "settings", "logging", "platform", "common", "common/net"],
    "control": [],  # the console tool shares no server code
}
# What tests may use besides: the console tool's tests drive it against the server's own command
# interface.
TESTS_ALSO = {"control": ["remote"]}
# Longest first, so that common/net is not taken for common.
FOLDERS = sorted(ALLOWED, key=len, reverse=True)


def folder_of(path):
    for folder in FOLDERS:
        if path.startswith(folder + "/"):
            return folder
    return None


def closure(folder):
    seen, todo = set(), list(ALLOWED[folder])
    while todo:
        f = todo.pop()
        if f not in seen:
            seen.add(f)
            todo.extend(ALLOWED[f])
    return seen


def allowed_for(path, folder):
    if path.startswith("fuzz/"):
        return None  # every library
    name = os.path.basename(path)
    if "dialog" in name or "window" in name:
        # Qt windows and dialogs: libraries of their own, linked only into the program.
        return None
    if folder is None:
        return set()
    if "/tests/" in path or "/bench/" in path:
        libs = closure(folder) | {folder, "common/net", "common/test_support"} | set(TESTS_ALSO.get(folder, []))
        return libs | {f + " tests" for f in libs}
    return set(ALLOWED[folder]) | {folder}


def main():
    root = subprocess.check_output(["git", "rev-parse", "--show-toplevel"], text=True,
                                   cwd=os.path.dirname(os.path.abspath(__file__))).strip()
    files = subprocess.check_output(["git", "ls-files", "--cached", "--others", "--exclude-standard",
                                     "*.cpp", "*.hpp", "*.h"], text=True, cwd=root).split()
    problems = []
    for path in files:
        if not os.path.exists(os.path.join(root, path)):
            continue
        folder = folder_of(path)
        allowed = allowed_for(path, folder)
        if allowed is None:
            continue
        with open(os.path.join(root, path), errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = re.match(r'\s*#\s*include\s*"([^"]+)"', line)
                if not m or "/" not in m.group(1):
                    continue
                target = folder_of(m.group(1))
                if target is None:
                    continue
                if "/tests/" in m.group(1):
                    target += " tests"
                if target not in allowed and target != (folder or "") + " tests":
                    problems.append(f"{path}:{number}: {folder or path.split('/')[0]} may not include {m.group(1)}")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} forbidden include(s); the allowed dependencies are in {os.path.relpath(__file__, root)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
