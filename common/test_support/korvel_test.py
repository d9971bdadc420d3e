"""What the Python tests share: free ports that no other connection takes meanwhile, bounded
waits, small file helpers, the headless environment of the program and its log file.

CTest puts this folder on PYTHONPATH (korvel_add_python_test); a test imports what it needs:
    from korvel_test import free_port, wait_until
"""

import os
import random
import signal
import socket
import subprocess
import sys
import time


def _first_ephemeral_port():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError):
        return 32768


def free_port(kind=socket.SOCK_STREAM, host="127.0.0.1"):
    """A free port under the system's ephemeral range. A port from that range could be handed to
    another test's connection or passive listener while the server under test runs, which would
    then answer in its place."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    first_ephemeral = _first_ephemeral_port()
    for port in random.sample(range(max(1024, first_ephemeral - 12000), first_ephemeral), 200):
        with socket.socket(family, kind) as probe:
            try:
                probe.bind((host, port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port below the ephemeral range")


def free_port_run(count):
    """The first of `count` neighbouring ports on 127.0.0.1 that nothing holds (a port in
    TIME_WAIT counts as free, as it does for the server's passive listener), below the ephemeral
    range."""
    low, high = 20000, 30000
    ephemeral = _first_ephemeral_port()
    if ephemeral > low + 10 * count:
        high = ephemeral - count
    for _ in range(200):
        first = random.randrange(low, high)
        probes = []
        try:
            for port in range(first, first + count):
                probe = socket.socket()
                probes.append(probe)
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                probe.bind(("127.0.0.1", port))
            return first
        except OSError:
            continue
        finally:
            for probe in probes:
                probe.close()
    raise RuntimeError("no run of %d free ports" % count)


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def port_open(port, host="127.0.0.1"):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as probe:
        probe.settimeout(1)
        return probe.connect_ex((host, port)) == 0


def wait_until(condition, seconds, step=0.05):
    """True as soon as condition() holds, False when it still does not after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return bool(condition())


def write(path, data=b""):
    """Writes bytes or text (text unchanged: no newline translation), creating the folders."""
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def read_text(path):
    """The file's text exactly as stored (CR LF stays), "" when it does not exist (yet)."""
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8", errors="replace", newline="") as f:
        return f.read()


def log_lines(path):
    return read_text(path).splitlines()


def wait_log_line(path, part, seconds=5):
    """True once a line of the log file at `path` contains `part`."""
    return wait_until(lambda: any(part in line for line in log_lines(path)), seconds)


def program_env(folder, **extra):
    """The environment of a headless program whose home, runtime and data base are below
    `folder`, with a command port of its own (KORVEL_COMMAND_PORT), so that no other instance on
    the machine answers in its place. `extra` adds or replaces variables."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
    for sub in ("home", "run"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    os.chmod(os.path.join(folder, "run"), 0o700)
    env.update(HOME=os.path.join(folder, "home"), XDG_RUNTIME_DIR=os.path.join(folder, "run"),
               KORVEL_DATA_HOME=os.path.join(folder, "home"), KORVEL_COMMAND_PORT=str(free_port()))
    env.update({k: str(v) for k, v in extra.items()})
    return env


def wait_listening(process, port, seconds=30):
    """Waits until something accepts on 127.0.0.1:port; raises (and ends the process) when the
    process ends first or the time runs out."""
    if wait_until(lambda: port_open(port) or process.poll() is not None, seconds) and process.poll() is None:
        return
    end_process(process, signal.SIGKILL)
    raise RuntimeError("the program did not listen on port %d" % port)


def end_process(process, sig=signal.SIGTERM, seconds=30):
    """Sends `sig` and waits; kills what does not end in time. Returns the exit status."""
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


def report_crash(process, errors):
    """Writes what a process that ended by itself with a failure left on stderr to the test's
    output (a sanitizer report, an abort message)."""
    if process.returncode not in (0, None):
        text = errors.decode(errors="replace") if isinstance(errors, bytes) else (errors or "")
        sys.stderr.write("the program ended with %d:\n%s\n" % (process.returncode, text))
