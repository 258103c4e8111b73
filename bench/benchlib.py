"""What every part of the benchmark runner shares: running and measuring processes, helpers that
stay up during a run (virtual boxes, proxies), the box's event log, test files, and the formatting
of figures. The peers the runner talks to itself (adb's server, an echo server) are in peers.py;
the rows are in rows_*.py; run_bench.py runs them.
"""

import hashlib
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import time
import zipfile

MIB = 1024 * 1024
PAYLOAD = 1024 * 1024  # bytes per WRTE in flight on both clients: the ceiling's numerator


class BenchError(Exception):
    pass


def log(text):
    import sys
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Build:
    """The programs of one build folder."""

    def __init__(self, build_dir):
        self.dir = build_dir
        self.kestro = os.path.join(build_dir, "src", "cli", "kestro")
        self.tvbox = os.path.join(build_dir, "tools", "tvbox", "kestro-tvbox")
        self.bench = os.path.join(build_dir, "bench", "kestro-bench")
        self.proxy = os.path.join(build_dir, "tools", "delay_proxy", "delay_proxy")
        self.peak_rss = os.path.join(build_dir, "bench", "kestro-peak-rss")
        self.key_steps = os.path.join(build_dir, "bench", "kestro-key-steps")
        self.box_receive = os.path.join(build_dir, "bench", "kestro-box-receive-bench")
        self.keeper = os.path.join(build_dir, "bench", "kestro-keeper-proto")
        self.keeper_key = os.path.join(build_dir, "bench", "kestro-keeper-key")
        required = (self.kestro, self.tvbox, self.bench, self.proxy, self.peak_rss, self.key_steps, self.box_receive,
                    self.keeper, self.keeper_key)
        for path in required:
            if not os.access(path, os.X_OK):
                raise BenchError(f"{path} is missing: build the target kestro_bench_programs (bench/run.sh does)")
        cache = os.path.join(build_dir, "CMakeCache.txt")
        self.build_type = "?"
        if os.path.exists(cache):
            with open(cache) as f:
                m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", f.read(), re.M)
                if m:
                    self.build_type = m.group(1)
        self._help = None

    def kestro_help(self):
        if self._help is None:
            r = subprocess.run([self.kestro, "--help"], capture_output=True, text=True)
            self._help = r.stdout + r.stderr
        return self._help

    def has_multi_box(self):
        """Whether `kestro` takes several -s and --jobs (the multi-box command line)."""
        return "--jobs" in self.kestro_help()


class Measured:
    """Outcome of one process run by Runner.run()."""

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


class Runner:
    """Runs commands under kestro-peak-rss (exit status, wall time, peak RSS) in a scratch folder, and
    stops at the end everything that was started with start()."""

    def __init__(self, build, scratch):
        self.build = build
        self.scratch = scratch
        self.cleanups = []
        self.counter = 0

    def run(self, cmd, env, sample_sockets=False, timeout=300):
        """Output goes to files rather than pipes, so a chatty process never blocks on us while we sample.
        With sample_sockets, the command's open sockets are counted from /proc every 2 ms."""
        out_path = os.path.join(self.scratch, "last.out")
        err_path = os.path.join(self.scratch, "last.err")
        report_path = os.path.join(self.scratch, "last.rss")
        if os.path.exists(report_path):
            os.unlink(report_path)
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen([self.build.peak_rss, "--report", report_path, "--", *cmd], env=env, stdout=out,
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
                    # The launcher measures the time, so waiting here costs the figure nothing.
                    try:
                        proc.wait(max(0.01, deadline - time.monotonic()))
                    except subprocess.TimeoutExpired:
                        pass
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

    def check(self, cmd, env, what, **kwargs):
        m = self.run(cmd, env, **kwargs)
        if m.status != 0:
            raise BenchError(f"{what} failed with status {m.status}: {(m.stderr or m.stdout).strip()[-2000:]}")
        return m

    def start(self, cmd, env, pattern, count, name, timeout=20):
        """Starts a long-running helper, waits for `count` lines matching `pattern` on its stdout and
        returns (process, matches). The helper is stopped at the end of the run, or by stop()."""
        self.counter += 1
        log_path = os.path.join(self.scratch, f"{name}-{self.counter}.log")
        logfile = open(log_path, "wb")
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=logfile, stdin=subprocess.DEVNULL)
        self.cleanups.append(lambda: stop_process(proc))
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

    def start_box(self, env, name, extra=(), events_name=None):
        """One kestro-tvbox on a free port of 127.0.0.1; returns (process, "127.0.0.1:PORT", Events)."""
        events_path = os.path.join(self.scratch, (events_name or name) + "-events.jsonl")
        proc, found = self.start(
            [self.build.tvbox, "--listen", "127.0.0.1:0", "--model", "BenchBox", "--auth", "accept",
             "--data-dir", os.path.join(self.scratch, name + "-data"), "--events", events_path, *extra],
            env, r"listening on (127\.0\.0\.1:\d+)", 1, name)
        return proc, found[0].group(1), Events(events_path)

    def start_proxy(self, env, target, rtt_ms, rate_mbit=0):
        """One delay_proxy in front of `target`; returns (process, "127.0.0.1:PORT")."""
        cmd = [self.build.proxy, "--target", target, "--rtt-ms", str(rtt_ms)]
        if rate_mbit:
            cmd += ["--rate-mbit", str(rate_mbit)]
        proc, found = self.start(cmd, env, r"listening on (127\.0\.0\.1:\d+)", 1, "proxy")
        return proc, found[0].group(1)

    def cleanup(self):
        while self.cleanups:
            fn = self.cleanups.pop()
            try:
                fn()
            except Exception as e:  # keep cleaning up
                log(f"clean-up: {e}")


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


def make_apk(path, size):
    """A package of about `size` bytes that the virtual box installs: a stored (uncompressed) zip
    with a manifest the box accepts without a name (plain text, not compiled XML: the box reads a
    compiled manifest in full and refuses a broken one, but lets a text one through), and random
    assets that make up the size."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_STORED) as z:
        z.writestr("AndroidManifest.xml", b"<manifest/>")
        z.writestr("classes.dex", b"dex\n035\x00")
        left, index = max(size - 4096, 0), 0
        while left > 0:
            n = min(left, 4 * MIB)
            z.writestr(f"assets/blob{index}.bin", os.urandom(n))
            left -= n
            index += 1


class Events:
    """A box's event log (JSON lines), read incrementally."""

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

    def wait_for(self, predicate, count, timeout):
        """Reads new events until `count` of them satisfy `predicate`; returns every event read."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            seen += self.new()
            if sum(1 for e in seen if predicate(e)) >= count:
                return seen
            if time.monotonic() > deadline:
                raise BenchError(f"the box recorded {sum(1 for e in seen if predicate(e))} of {count} expected events "
                                 f"within {timeout} s")
            time.sleep(0.005)


def verify_pushes(new_events, digest, size, expected):
    pushes = [e for e in new_events if e.get("event") == "push"]
    good = [e for e in pushes if e.get("sha256") == digest and e.get("size") == size]
    if len(good) != expected:
        raise BenchError(f"the box received {len(good)} intact pushes of {size} bytes, expected {expected} "
                         f"(push events: {pushes[:5]})")


def fmt(value, digits=1):
    if value is None:
        return "—"
    return f"{value:.{digits}f}"


def ratio(better_if_larger, other):
    """How many times better kestro is: ours ÷ adb for rates, adb ÷ ours for times and memory."""
    if better_if_larger is None or other is None or other == 0:
        return None
    return better_if_larger / other


def fmt_ratio(value):
    return "—" if value is None else f"{value:.2f}×"


def verdict(met, text):
    """The target column: the target and whether this run met it."""
    if met is None:
        return text
    return f"{text} {'✅' if met else '❌'}"


class Row:
    """One line of the table."""

    def __init__(self, measurement, kestro, adb="—", ratio_value=None, target="", notes="", met=None):
        self.measurement = measurement
        self.kestro = kestro
        self.adb = adb
        self.ratio = ratio_value
        self.target = target
        self.notes = notes
        self.met = met

    def cells(self):
        return [self.measurement, self.kestro, self.adb, fmt_ratio(self.ratio), verdict(self.met, self.target),
                self.notes]


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"
