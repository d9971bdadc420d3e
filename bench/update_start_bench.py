"""Start of the whole program with the update check on, against update hosts that never answer
(and, run as root with mount namespaces, a host name whose name server never answers), compared
with the check off and with vsftpd's start (not a test). For each case the program starts headless
(and once with its window on Qt's offscreen platform) on a fresh data folder with
`startonstartup=1`; the time from the process start to the FTP service's "220" greeting, and from
SIGTERM (sent at once, while the check still waits) to the process's end, are taken `runs` times;
medians, extremes and the ratio "/off" to the check-off start of the same kind (headless, windowed,
or started through unshare with a resolver file of its own) are printed. vsftpd, started the same
way on a free port, is the peer: "/vsftpd" is the ratio of each median to its start.

Usage: update_start_bench.py <KorvelFtpServer> [runs] [vsftpd]
"""

import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def blackhole():
    """A loopback port whose accept queue is full: further SYNs are dropped, as by a blackholed
    route, and a connect hangs until its time-out."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    queued = []
    for _ in range(8):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        queued.append(s)
    return port, [listener, *queued]


def silent_server():
    """Accepts and reads, never answers."""
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            held.append(connection)

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1], [listener]


def silent_name_server(root):
    """A name server on a loopback address of its own that never answers, and a resolver file that
    waits 30 s for it (the program runs with that file in a mount namespace of its own)."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
    server.bind((address, 53))
    resolver = os.path.join(root, "resolv.conf")
    with open(resolver, "w") as f:
        f.write(f"nameserver {address}\noptions timeout:30 attempts:1\n")
    return resolver, [server]


def can_replace_resolver():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def greeting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as connection:
            return connection.makefile("rb").readline().startswith(b"220")
    except OSError:
        return False


def one_start(program, host, port, check_on, windowed, resolver=None):
    with tempfile.TemporaryDirectory(prefix="korvel_update_bench_") as root:
        data, home, runtime = (os.path.join(root, name) for name in ("data", "home", "run"))
        for folder in (data, home, runtime):
            os.makedirs(folder, mode=0o700)
        ftp_port = free_port()
        with open(os.path.join(data, "FtpSettings.LST"), "w", newline="") as f:
            f.write(f"[ftpsettings]\r\nstartonstartup=1\r\nserverport={ftp_port}\r\n"
                    f"disableupdatecheck={0 if check_on else 1}\r\n")
        with open(os.path.join(data, "InternetUpdate.ini"), "w", newline="") as f:
            f.write(f"[UpdateSettings]\r\nHost={host}\r\nPort={port}\r\n")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, KORVEL_DATA_HOME=home,
                   KORVEL_COMMAND_PORT=str(free_port()))
        if windowed:
            env.update(DISPLAY=":korvel-none", QT_QPA_PLATFORM="offscreen")
        began = time.monotonic()
        command = [program, data]
        if resolver:
            command = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/resolv.conf && exec "$2" "$3"', "sh",
                       resolver, program, data]
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return wait_for_greeting(process, ftp_port, began), stop(process)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()


def wait_for_greeting(process, port, began):
    while not greeting(port):
        if process.poll() is not None or time.monotonic() - began > 60:
            raise RuntimeError("the program did not start")
        time.sleep(0.002)
    return time.monotonic() - began


def stop(process):
    stopping = time.monotonic()
    process.send_signal(signal.SIGTERM)
    process.wait(60)
    return time.monotonic() - stopping


def one_vsftpd_start(vsftpd):
    """vsftpd in the foreground on a free loopback port, anonymous, over an empty folder."""
    with tempfile.TemporaryDirectory(prefix="korvel_update_bench_vsftpd_") as root:
        port = free_port()
        config = os.path.join(root, "vsftpd.conf")
        empty = os.path.join(root, "empty")
        os.makedirs(empty, mode=0o755)
        os.chmod(root, 0o755)
        with open(config, "w") as f:
            f.write(f"listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port={port}\n"
                    f"background=NO\nanonymous_enable=YES\nlocal_enable=NO\nanon_root={empty}\n"
                    f"seccomp_sandbox=NO\nxferlog_enable=NO\nsecure_chroot_dir={empty}\n")
        began = time.monotonic()
        process = subprocess.Popen([vsftpd, config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return wait_for_greeting(process, port, began), stop(process)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()


def main():
    program = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    vsftpd = sys.argv[3] if len(sys.argv) > 3 else None
    hole_port, keep_hole = blackhole()
    silent_port, keep_silent = silent_server()
    scratch = tempfile.TemporaryDirectory(prefix="korvel_update_bench_names_")
    cases = [
        ("check off", "127.0.0.1", hole_port, False, False, None),
        ("blackholed host", "127.0.0.1", hole_port, True, False, None),
        ("silent update server", "127.0.0.1", silent_port, True, False, None),
        ("unroutable 192.0.2.1", "192.0.2.1", 4995, True, False, None),
    ]
    keep_names = []
    if can_replace_resolver():
        # A name under .invalid: no query could ever reach a real host.
        resolver, keep_names = silent_name_server(scratch.name)
        # The same start through unshare and mount with the check off is this case's baseline.
        cases.append(("check off, own resolver", "updates.korvelftp.invalid", 4995, False, False, resolver))
        cases.append(("silent name server", "updates.korvelftp.invalid", 4995, True, False, resolver))
    cases += [
        ("check off, window", "127.0.0.1", hole_port, False, True, None),
        ("blackholed host, window", "127.0.0.1", hole_port, True, True, None),
    ]
    peer = None
    if vsftpd:
        peer = statistics.median(one_vsftpd_start(vsftpd)[0] for _ in range(runs))
        print(f"vsftpd start to its greeting: median {peer * 1000:.1f} ms")
    # The cases take turns run by run, so that a machine growing busier or quieter meanwhile
    # weighs on every case alike, the check-off baselines included.
    starts = {case[0]: [] for case in cases}
    ends = {case[0]: [] for case in cases}
    for _ in range(runs):
        for name, host, port, check_on, windowed, resolver in cases:
            start, end = one_start(program, host, port, check_on, windowed, resolver)
            starts[name].append(start)
            ends[name].append(end)
    baseline = {}
    print(f"{'case':28} {'start median':>13} {'min':>8} {'max':>8} {'/off':>6} {'/vsftpd':>8} {'end median':>11}")
    for name, host, port, check_on, windowed, resolver in cases:
        median = statistics.median(starts[name])
        kind = (windowed, resolver is not None)
        if not check_on:
            baseline[kind] = median
        ratio = median / baseline[kind]
        to_peer = f"{median / peer:8.2f}" if peer else f"{'-':>8}"
        print(f"{name:28} {median * 1000:10.1f} ms {min(starts[name]) * 1000:5.0f} ms {max(starts[name]) * 1000:5.0f} ms"
              f" {ratio:6.2f} {to_peer} {statistics.median(ends[name]) * 1000:8.1f} ms")
    for s in keep_hole + keep_silent + keep_names:
        s.close()
    scratch.cleanup()


if __name__ == "__main__":
    main()
