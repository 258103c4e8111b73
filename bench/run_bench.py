#!/usr/bin/env python3
"""Benchmarks of the kestro command and client core against Debian's adb, on one virtual TV box.

One run starts one kestro-tvbox on 127.0.0.1, a private adb server (its own HOME and -P port) that
is connected to the same box, and measures, interleaving the two clients:

  * push of a large file (wall time of the whole command; peak RSS of our process),
  * one key press from a cold start of the command (kestro's handshake included; adb's server is
    already connected, as people use it),
  * one shell round trip on an open connection (kestro: in-process, median; adb: `adb shell`, which
    includes the start of its client process),
  * push through a delaying proxy at 5 ms and 20 ms round trip, against the stop-and-wait ceiling of
    one 65,536-byte WRTE per round trip,
  * a scan of a /24 inside a network namespace where every address but the three boxes drops
    its packets (root only).

Everything it starts it also stops, the adb server included. Traffic goes to 127.0.0.1 and, for
the scan, to addresses inside a namespace this script creates and deletes.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024 * 1024
CEILING_WRTE = 65536  # bytes per round trip with one WRTE in flight
SCAN_PREFIX = "10.213.7"  # exists only inside the benchmark's own namespace
SCAN_BOXES = [("2", "BenchBox A"), ("10", "BenchBox B"), ("100", "BenchBox C")]


RUNNER = None  # the Build whose helper programs run_measured() uses


class BenchError(Exception):
    pass


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Measured:
    """Outcome of one process run by run_measured()."""

    def __init__(self, status, seconds, max_rss_kib, max_sockets, stdout, stderr):
        self.status = status
        self.seconds = seconds
        self.max_rss_kib = max_rss_kib
        self.max_sockets = max_sockets
        self.stdout = stdout
        self.stderr = stderr


def count_sockets(pid):
    count = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                    count += 1
            except OSError:
                pass
    except OSError:
        return None
    return count


def child_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
        return int(children[0]) if children else None
    except OSError:
        return None


def run_measured(cmd, env, scratch, sample_sockets=False, timeout=300):
    """Runs cmd under kestro-peak-rss, which reports its exit status, wall time and peak RSS.

    Output goes to files rather than pipes, so a chatty process never blocks on us while we sample.
    With sample_sockets, the command's open sockets are counted from /proc every 2 ms.
    """
    out_path = os.path.join(scratch, "last.out")
    err_path = os.path.join(scratch, "last.err")
    report_path = os.path.join(scratch, "last.rss")
    if os.path.exists(report_path):
        os.unlink(report_path)
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen([RUNNER.peak_rss, "--report", report_path, "--", *cmd], env=env, stdout=out,
                                stderr=err, stdin=subprocess.DEVNULL)
        max_sockets = 0
        deadline = time.monotonic() + timeout
        while proc.poll() is None:
            if time.monotonic() > deadline:
                child = child_of(proc.pid)
                if child:
                    os.kill(child, signal.SIGKILL)
                proc.wait()
                raise BenchError(f"{' '.join(cmd)} did not end within {timeout} s")
            if sample_sockets:
                child = child_of(proc.pid)
                n = count_sockets(child) if child else None
                if n is not None:
                    max_sockets = max(max_sockets, n)
                time.sleep(0.002)
            else:
                time.sleep(0.005)
    with open(out_path, encoding="utf-8", errors="replace") as f:
        stdout = f.read()
    with open(err_path, encoding="utf-8", errors="replace") as f:
        stderr = f.read()
    try:
        with open(report_path) as f:
            status, seconds, rss = f.read().split()
    except (OSError, ValueError):
        raise BenchError(f"kestro-peak-rss gave no report for {' '.join(cmd)}: {stderr.strip()}")
    return Measured(int(status), float(seconds), int(rss), max_sockets, stdout, stderr)


def check(measured, what):
    if measured.status != 0:
        raise BenchError(f"{what} failed with status {measured.status}: {measured.stderr.strip()}")
    return measured


def start_listening(cmd, env, pattern, count, scratch, name, timeout=15):
    """Starts a long-running helper and waits for `count` lines matching `pattern` on its stdout."""
    log_path = os.path.join(scratch, name + ".log")
    logfile = open(log_path, "wb")
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=logfile, stdin=subprocess.DEVNULL)
    found = []
    deadline = time.monotonic() + timeout
    os.set_blocking(proc.stdout.fileno(), False)
    buffered = b""
    while len(found) < count:
        if time.monotonic() > deadline or proc.poll() is not None:
            stop_process(proc)
            with open(log_path, encoding="utf-8", errors="replace") as f:
                raise BenchError(f"{name} did not start: {f.read().strip()}")
        chunk = proc.stdout.read()
        if chunk:
            buffered += chunk
            *lines, buffered = buffered.split(b"\n")
            for line in lines:
                m = re.search(pattern, line.decode("utf-8", "replace"))
                if m:
                    found.append(m)
        else:
            time.sleep(0.01)
    return proc, found


def stop_process(proc, grace=5):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def median(values):
    return statistics.median(values) if values else float("nan")


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def make_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MIB)
            f.write(os.urandom(n))
            left -= n


class Events:
    """The box's event log (JSON lines), read incrementally."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def new(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        end = data.rfind(b"\n") + 1
        self.offset += end
        return [json.loads(line) for line in data[:end].splitlines() if line.strip()]


class AdbServer:
    """A private adb server: its own HOME (so its own key) and its own port; always killed."""

    def __init__(self, scratch):
        self.home = os.path.join(scratch, "adb-home")
        os.makedirs(self.home, exist_ok=True)
        self.port = free_port()
        self.env = dict(os.environ)
        self.env["HOME"] = self.home
        for var in ("ADB_VENDOR_KEYS", "ANDROID_SERIAL", "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_PORT"):
            self.env.pop(var, None)
        self.started = False

    def cmd(self, *args):
        return ["adb", "-P", str(self.port), *args]

    def run(self, *args, timeout=60):
        return subprocess.run(self.cmd(*args), env=self.env, capture_output=True, text=True, timeout=timeout)

    def start(self):
        self.started = True
        r = self.run("start-server")
        if r.returncode != 0:
            raise BenchError("adb start-server failed: " + r.stderr.strip())

    def connect(self, serial, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.run("connect", serial)
            # The first connect answers "failed to authenticate" while the key is being accepted.
            state = self.run("-s", serial, "get-state")
            if state.returncode == 0 and state.stdout.strip() == "device":
                return
            time.sleep(0.2)
        raise BenchError(f"adb could not connect to {serial} within {timeout} s")

    def disconnect(self, serial):
        self.run("disconnect", serial)

    def server_pids(self):
        """The server process that belongs to our port (found by its command line, never by name)."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if b"fork-server" in args and f"tcp:{self.port}".encode() in args:
                pids.append(int(entry))
        return pids

    def peak_rss_kib(self):
        peak = 0
        for pid in self.server_pids():
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak = max(peak, int(line.split()[1]))
            except OSError:
                pass
        return peak

    def stop(self):
        if not self.started:
            return
        pids = self.server_pids()
        try:
            self.run("kill-server", timeout=10)
        except Exception:
            pass
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.started = False


class ScanNamespace:
    """A network namespace with a /24 on a veth pair; packets to port 5555 of every address but
    the boxes are dropped, so those probes wait their whole timeout. Deleted in stop()."""

    def __init__(self):
        self.name = f"kestro-bench-{os.getpid()}"
        self.created = False

    def ip(self, *args):
        r = subprocess.run(["ip", *args], capture_output=True, text=True)
        if r.returncode != 0:
            raise BenchError(f"ip {' '.join(args)}: {r.stderr.strip()}")

    def start(self):
        self.ip("netns", "add", self.name)
        self.created = True
        ns = ["-n", self.name]
        self.ip(*ns, "link", "set", "lo", "up")
        self.ip(*ns, "link", "add", "kb0", "type", "veth", "peer", "name", "kb1")
        self.ip(*ns, "addr", "add", f"{SCAN_PREFIX}.1/24", "dev", "kb0")
        for suffix, _ in SCAN_BOXES:
            self.ip(*ns, "addr", "add", f"{SCAN_PREFIX}.{suffix}/32", "dev", "kb0")
        self.ip(*ns, "link", "set", "kb0", "up")
        self.ip(*ns, "link", "set", "kb1", "up")
        rules = [["-A", "OUTPUT", "-p", "tcp", "--dport", "5555", "-d", f"{SCAN_PREFIX}.{s}", "-j", "ACCEPT"]
                 for s, _ in SCAN_BOXES]
        rules.append(["-A", "OUTPUT", "-p", "tcp", "--dport", "5555", "-j", "DROP"])
        for rule in rules:
            r = subprocess.run(["ip", "netns", "exec", self.name, "iptables", *rule], capture_output=True, text=True)
            if r.returncode != 0:
                raise BenchError("iptables in the namespace: " + r.stderr.strip())

    def exec_prefix(self):
        return ["ip", "netns", "exec", self.name]

    def stop(self):
        if self.created:
            subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
            self.created = False


def scan_unavailable_reason(build):
    if os.geteuid() != 0:
        return "needs root to create a network namespace"
    if not shutil.which("ip") or not shutil.which("iptables"):
        return "ip or iptables not installed"
    if not os.path.exists(build.kestro):
        return "kestro command not built"
    r = subprocess.run([build.kestro, "scan", "--help"], capture_output=True, text=True)
    if r.returncode != 0:
        return "kestro scan not available"
    return None


class Build:
    def __init__(self, build_dir):
        self.kestro = os.path.join(build_dir, "src", "cli", "kestro")
        self.tvbox = os.path.join(build_dir, "tools", "tvbox", "kestro-tvbox")
        self.bench = os.path.join(build_dir, "bench", "kestro-bench")
        self.proxy = os.path.join(build_dir, "tools", "delay_proxy", "delay_proxy")
        self.peak_rss = os.path.join(build_dir, "bench", "kestro-peak-rss")
        for path in (self.kestro, self.tvbox, self.bench, self.proxy, self.peak_rss):
            if not os.access(path, os.X_OK):
                raise BenchError(f"{path} is missing: build the targets kestro kestro-tvbox kestro-bench delay_proxy "
                                 "kestro-peak-rss")
        cache = os.path.join(build_dir, "CMakeCache.txt")
        self.build_type = "?"
        if os.path.exists(cache):
            with open(cache) as f:
                m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", f.read(), re.M)
                if m:
                    self.build_type = m.group(1)


def fmt(value, digits=1):
    if value is None:
        return "—"
    return f"{value:.{digits}f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "/work/build-bench"))
    parser.add_argument("--output", default=os.path.join(HERE, "RESULTS.md"),
                        help="markdown file for the table (default bench/RESULTS.md)")
    parser.add_argument("--push-mib", type=int, default=100)
    parser.add_argument("--proxy-mib", type=int, default=20)
    parser.add_argument("--rtts", default="5,20", help="round trips of the proxy rows, in ms")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each loopback push (median)")
    parser.add_argument("--key-runs", type=int, default=15)
    parser.add_argument("--shell-count", type=int, default=300)
    parser.add_argument("--adb-shell-runs", type=int, default=30)
    parser.add_argument("--adb-cold-runs", type=int, default=5)
    parser.add_argument("--skip-scan", action="store_true")
    parser.add_argument("--smoke", action="store_true",
                        help="a very short run that proves the harness works (figures mean nothing)")
    args = parser.parse_args()
    if args.smoke:
        args.push_mib, args.proxy_mib, args.rtts, args.repeat = 2, 1, "2", 1
        args.key_runs, args.shell_count, args.adb_shell_runs, args.skip_scan = 2, 20, 2, True
        args.adb_cold_runs = 1

    build = Build(args.build_dir)
    global RUNNER
    RUNNER = build
    have_adb = shutil.which("adb") is not None
    # On tmpfs the box's writes never wait for the disk, which would otherwise add its own noise.
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    scratch = tempfile.mkdtemp(prefix="kestro-bench-", dir=shm)
    cleanups = []

    def cleanup_all(*_):
        while cleanups:
            fn = cleanups.pop()
            try:
                fn()
            except Exception as e:  # keep cleaning up
                log(f"clean-up: {e}")

    def on_signal(signum, _frame):
        cleanup_all()
        shutil.rmtree(scratch, ignore_errors=True)
        sys.exit(128 + signum)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    rows = []
    notes = []
    try:
        rows, notes = run_all(args, build, have_adb, scratch, cleanups)
    finally:
        cleanup_all()
        shutil.rmtree(scratch, ignore_errors=True)

    table = render(rows, notes, args, build, have_adb)
    print(table)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(table)
    log(f"table written to {args.output}")
    return 0


def run_all(args, build, have_adb, scratch, cleanups):
    rows, notes = [], []
    env = dict(os.environ)
    env["KESTRO_CONFIG_DIR"] = os.path.join(scratch, "kestro-config")
    env["KESTRO_DATA_DIR"] = os.path.join(scratch, "kestro-data")
    env["HOME"] = os.path.join(scratch, "kestro-home")
    for d in ("KESTRO_CONFIG_DIR", "KESTRO_DATA_DIR", "HOME"):
        os.makedirs(env[d], exist_ok=True)

    events_path = os.path.join(scratch, "box-events.jsonl")
    box, found = start_listening(
        [build.tvbox, "--listen", "127.0.0.1:0", "--model", "BenchBox", "--auth", "accept",
         "--data-dir", os.path.join(scratch, "box-data"), "--events", events_path],
        env, r"listening on (127\.0\.0\.1:\d+)", 1, scratch, "tvbox")
    cleanups.append(lambda: stop_process(box))
    serial = found[0].group(1)
    events = Events(events_path)
    log(f"box on {serial}")

    # The first command makes the client key (RSA generation is not what we measure).
    check(run_measured([build.kestro, "-s", serial, "connect"], env, scratch), "kestro connect")

    adb = None
    if have_adb:
        adb = AdbServer(scratch)
        cleanups.append(adb.stop)
        adb.start()
        adb.connect(serial)
        log(f"adb server on port {adb.port}, connected to {serial}")
    events.new()

    # --- push of a large file on loopback ---------------------------------------------------
    size = args.push_mib * MIB
    big = os.path.join(scratch, "push.bin")
    make_file(big, size)
    digest = sha256_of(big)
    ours_times, ours_rss, adb_times, adb_rss = [], [], [], []
    for i in range(args.repeat):
        m = check(run_measured([build.kestro, "-s", serial, "push", big, "/data/local/tmp/bench_ours.bin"], env, scratch),
                  "kestro push")
        ours_times.append(m.seconds)
        ours_rss.append(m.max_rss_kib)
        if adb:
            m = check(run_measured(adb.cmd("-s", serial, "push", big, "/data/local/tmp/bench_adb.bin"), adb.env, scratch),
                      "adb push")
            adb_times.append(m.seconds)
            adb_rss.append(m.max_rss_kib)
        log(f"push {i + 1}/{args.repeat}: kestro {ours_times[-1]:.3f} s" + (f", adb {adb_times[-1]:.3f} s" if adb else ""))
    verify_pushes(events.new(), digest, size, args.repeat * (2 if adb else 1))
    ours_rate = size / MIB / median(ours_times)
    adb_rate = size / MIB / median(adb_times) if adb else None
    rows.append((f"push {args.push_mib} MiB, loopback (MiB/s, whole command)", fmt(ours_rate), fmt(adb_rate),
                 ratio(ours_rate, adb_rate), f"median of {args.repeat}; kestro's time includes its handshake"))
    adb_client_rss = max(adb_rss) / 1024 if adb else None
    adb_server_rss = adb.peak_rss_kib() / 1024 if adb else None
    memory_row = len(rows)

    # --- one key press from a cold start --------------------------------------------------------
    ours_keys, adb_keys, ours_key_rss = [], [], []
    for _ in range(args.key_runs):
        m = check(run_measured([build.kestro, "-s", serial, "key", "home"], env, scratch), "kestro key")
        ours_keys.append(m.seconds)
        ours_key_rss.append(m.max_rss_kib)
        if adb:
            adb_keys.append(check(run_measured(adb.cmd("-s", serial, "shell", "input", "keyevent", "3"), adb.env, scratch),
                                  "adb shell input").seconds)
    adb_cold = []
    if adb:
        # For comparison with a handshake on adb's side too: no server running, so the press
        # needs the server's start, its connection and its handshake.
        cold_script = os.path.join(scratch, "adb-cold-key.sh")
        with open(cold_script, "w") as f:
            f.write(f"adb -P {adb.port} connect {serial} >/dev/null && "
                    f"adb -P {adb.port} -s {serial} wait-for-device shell input keyevent 3\n")
        for _ in range(args.adb_cold_runs):
            adb.stop()
            adb.started = True  # the script starts it again; stop() must find it at the end
            adb_cold.append(check(run_measured(["sh", cold_script], adb.env, scratch), "adb cold key press").seconds)
        adb.connect(serial)
    keys = [e for e in events.new() if e.get("event") == "key" and e.get("code") == 3]
    expected = args.key_runs * (2 if adb else 1) + len(adb_cold)
    if len(keys) != expected:
        raise BenchError(f"the box recorded {len(keys)} HOME key presses, expected {expected}")
    rows.insert(memory_row, (
        "peak memory during the push (MiB RSS)", fmt(max(ours_rss) / 1024),
        f"{fmt(adb_client_rss)} + {fmt(adb_server_rss)}" if adb else "—",
        ratio(adb_client_rss + adb_server_rss, max(ours_rss) / 1024) if adb else "—",
        f"kestro: the one process that does the push (a key press peaks at {max(ours_key_rss) / 1024:.1f} MiB, so "
        "the file adds nothing); adb: client process + server (the server's peak so far, VmHWM)"))
    ours_key = median(ours_keys) * 1000
    adb_key = median(adb_keys) * 1000 if adb else None
    rows.append(("one key press, cold start of the command (ms)", fmt(ours_key), fmt(adb_key), ratio(adb_key, ours_key),
                 f"median of {args.key_runs}; kestro: process start + TCP + handshake (RSA signature) + shell; "
                 "adb: `adb shell input keyevent 3` with its server already connected"))
    if adb:
        adb_cold_ms = median(adb_cold) * 1000
        rows.append(("one key press, adb without a running server (ms)", fmt(ours_key), fmt(adb_cold_ms),
                     ratio(adb_cold_ms, ours_key),
                     f"median of {len(adb_cold)}; adb: server start + `adb connect` (handshake) + "
                     "`adb wait-for-device shell input keyevent 3`; kestro: the row above"))

    # --- one shell round trip on an open connection ---------------------------------------------
    m = check(run_measured([build.bench, "shell-rtt", "--target", serial, "--count", str(args.shell_count)], env, scratch),
              "kestro-bench shell-rtt")
    shell = json.loads(m.stdout)
    ours_rtt = shell["median_s"] * 1000
    adb_rtt = None
    if adb:
        times = []
        for _ in range(args.adb_shell_runs):
            r = check(run_measured(adb.cmd("-s", serial, "shell", "echo", "x"), adb.env, scratch), "adb shell echo")
            if r.stdout.strip() != "x":
                raise BenchError(f"adb shell echo x printed {r.stdout!r}")
            times.append(r.seconds)
        adb_rtt = median(times) * 1000
    rows.append(("one shell round trip, open connection (ms)", fmt(ours_rtt, 3), fmt(adb_rtt, 3), ratio(adb_rtt, ours_rtt),
                 f"kestro: in-process median of {shell['count']} (p90 {shell['p90_s'] * 1000:.3f} ms); "
                 f"adb: `adb shell echo x`, median of {args.adb_shell_runs}, includes its client process start"))
    events.new()

    # --- push through the delaying proxy ------------------------------------------------------
    small_size = args.proxy_mib * MIB
    small = os.path.join(scratch, "push-proxy.bin")
    make_file(small, small_size)
    small_digest = sha256_of(small)
    echo = EchoServer()
    cleanups.append(echo.close)
    direct_rtt = echo_round_trip("127.0.0.1", echo.port)
    calibration = []
    for rtt_text in args.rtts.split(","):
        rtt_ms = float(rtt_text)
        probe, found = start_listening([build.proxy, "--target", f"127.0.0.1:{echo.port}", "--rtt-ms", str(rtt_ms)], env,
                                       r"listening on 127\.0\.0\.1:(\d+)", 1, scratch, f"proxy-echo-{rtt_text}")
        try:
            measured_rtt = echo_round_trip("127.0.0.1", int(found[0].group(1)))
        finally:
            stop_process(probe)
        calibration.append(f"{rtt_text} ms → {measured_rtt * 1000:.3f} ms")
        proxy, found = start_listening([build.proxy, "--target", serial, "--rtt-ms", str(rtt_ms)], env,
                                       r"listening on (127\.0\.0\.1:\d+)", 1, scratch, f"proxy-{rtt_text}")
        try:
            via = found[0].group(1)
            m = check(run_measured([build.bench, "push", "--target", via, "--file", small,
                                    "--remote", "/data/local/tmp/bench_proxy_ours.bin"], env, scratch, timeout=900),
                      "kestro-bench push through the proxy")
            result = json.loads(m.stdout)
            ours_rate_bps = small_size / result["push_s"][0]
            adb_rate_bps = None
            if adb:
                adb.connect(via)
                r = check(run_measured(adb.cmd("-s", via, "push", small, "/data/local/tmp/bench_proxy_adb.bin"),
                                       adb.env, scratch, timeout=900), "adb push through the proxy")
                adb_rate_bps = small_size / r.seconds
                adb.disconnect(via)
            verify_pushes(events.new(), small_digest, small_size, 2 if adb else 1)
        finally:
            stop_process(proxy)
        ceiling = CEILING_WRTE / (rtt_ms / 1000)
        pct = 100 * ours_rate_bps / ceiling
        pct_measured = 100 * ours_rate_bps / (CEILING_WRTE / measured_rtt)
        verdict = "within 15 %" if pct >= 85 else "below 85 %"
        rows.append((f"push {args.proxy_mib} MiB via proxy, RTT {rtt_text} ms (MiB/s)", fmt(ours_rate_bps / MIB, 2),
                     fmt(adb_rate_bps / MIB, 2) if adb_rate_bps else "—",
                     f"{pct:.1f} % of ceiling",
                     f"ceiling 65,536 B ÷ {rtt_text} ms = {ceiling / MIB:.2f} MiB/s ({verdict}; {pct_measured:.1f} % against the "
                     f"round trip measured through the proxy); kestro: push alone on "
                     f"an open connection; adb: whole `adb push`" + (f" ({100 * adb_rate_bps / ceiling:.0f} % of that ceiling)" if adb_rate_bps else "")))

    notes.append(f"Round trip of a 100-byte echo through the delay proxy (median of 50): "
                 + ", ".join(calibration) + f"; without the proxy {direct_rtt * 1000:.3f} ms.")

    # --- scan of a quiet /24 ----------------------------------------------------------------------
    reason = "skipped by request" if args.skip_scan else scan_unavailable_reason(build)
    if reason:
        rows.append(("scan of a /24, 3 boxes, rest silent (s)", "skipped", "—", "—", reason))
        rows.append(("peak open sockets during the scan", "skipped", "—", "—", reason))
    else:
        rows.extend(run_scan(build, env, scratch, cleanups))
    return rows, notes


def echo_round_trip(host, port, count=50):
    """Median round trip of a 100-byte message to an echo server, in seconds."""
    with socket.create_connection((host, port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        times = []
        for _ in range(count):
            start = time.perf_counter()
            s.sendall(b"x" * 100)
            got = 0
            while got < 100:
                chunk = s.recv(100 - got)
                if not chunk:
                    raise BenchError("the echo server closed the connection")
                got += len(chunk)
            times.append(time.perf_counter() - start)
    return median(times)


class EchoServer:
    """A loopback echo server on a thread: measures what round trip the proxy really adds."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    def close(self):
        self.sock.close()


def verify_pushes(new_events, digest, size, expected):
    pushes = [e for e in new_events if e.get("event") == "push"]
    good = [e for e in pushes if e.get("sha256") == digest and e.get("size") == size]
    if len(good) != expected:
        raise BenchError(f"the box received {len(good)} intact pushes of {size} bytes, expected {expected} "
                         f"(push events: {pushes})")


def ratio(better_if_larger, other):
    """How many times better kestro is: ours÷adb for rates, adb÷ours for times and memory."""
    if better_if_larger is None or other is None or other == 0:
        return "—"
    return f"{better_if_larger / other:.2f}×"


def run_scan(build, env, scratch, cleanups):
    ns = ScanNamespace()
    cleanups.append(ns.stop)
    ns.start()
    specs = []
    for suffix, model in SCAN_BOXES:
        specs += ["--box", f"listen={SCAN_PREFIX}.{suffix}:5555,model={model}"]
    boxes, _ = start_listening(
        ns.exec_prefix() + [build.tvbox, "--allow-non-loopback", "--auth", "accept", *specs,
                            "--data-dir", os.path.join(scratch, "scan-boxes"),
                            "--events", os.path.join(scratch, "scan-events.jsonl")],
        env, r"listening on", len(SCAN_BOXES), scratch, "scan-boxes")
    cleanups.append(lambda: stop_process(boxes))
    m = check(run_measured(ns.exec_prefix() + [build.kestro, "scan", "--prefix", SCAN_PREFIX, "--json"], env, scratch,
                           sample_sockets=True, timeout=120), "kestro scan")
    found = json.loads(m.stdout)
    expected = sorted(([f"{SCAN_PREFIX}.{s}", model] for s, model in SCAN_BOXES), key=lambda pair: pair[0])
    got = [[d["host"], d["model"]] for d in found]
    if got != expected:
        raise BenchError(f"kestro scan found {got}, expected {expected}")
    stop_process(boxes)
    ns.stop()
    return [
        ("scan of a /24, 3 boxes, rest silent (s)", fmt(m.seconds, 2), "—", "—",
         "whole `kestro scan` inside a namespace, 251 addresses drop SYNs; expected ≈ 8 s (254 probes, 32 at once, 1 s each)"),
        ("peak open sockets during the scan", str(m.max_sockets), "—", "—",
         "sampled from /proc/PID/fd every 2 ms; probes are capped at 32"),
    ]


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def render(rows, notes, args, build, have_adb):
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M)
            cpu = m.group(1) if m else cpu
    except OSError:
        pass
    adb_version = "not installed"
    if have_adb:
        r = subprocess.run(["adb", "version"], capture_output=True, text=True)
        m = re.search(r"Version (\S+)", r.stdout)
        adb_version = m.group(1) if m else r.stdout.strip().splitlines()[0]
    lines = [
        "| measurement | kestro | adb | ratio | notes |",
        "|---|---:|---:|---:|---|",
    ]
    for row in rows:
        lines.append("| " + " | ".join(row) + " |")
    header = [
        "<!-- Written by bench/run_bench.py; do not edit by hand. -->",
        f"Benchmark {'SMOKE RUN (figures mean nothing) ' if args.smoke else ''}of "
        f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}: build type {build.build_type}, adb {adb_version}, "
        f"{os.cpu_count()} × {cpu}, Linux {platform.release()}, load average {load_average()} at the end. "
        "One kestro-tvbox on 127.0.0.1 for both clients; the box's files on tmpfs.",
        "",
        "Ratio: how many times better kestro is (> 1 = kestro better; rates ours ÷ adb, times and memory adb ÷ ours); "
        "for the proxy rows, kestro's throughput as a share of the stop-and-wait ceiling.",
        "",
    ]
    return "\n".join(header + lines + [""] + notes) + "\n"


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        log(f"run_bench: {e}")
        sys.exit(1)
