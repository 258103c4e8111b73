"""The scan rows: `kestro scan` of a /24 inside a network namespace that this module creates and
deletes, where every address but three boxes drops its packets (root only). The kernel's neighbour
table of the namespace knows the three boxes, as a home network's table knows the TVs that are on."""

import json
import os
import shutil
import subprocess
import time

from benchlib import BenchError, Row, stop_process

SCAN_PREFIX = "10.213.7"  # exists only inside the benchmark's own namespace
SCAN_BOXES = [("2", "BenchBox A"), ("10", "BenchBox B"), ("100", "BenchBox C")]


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
        for i, (suffix, _) in enumerate(SCAN_BOXES):
            self.ip(*ns, "neigh", "replace", f"{SCAN_PREFIX}.{suffix}", "lladdr", f"02:00:00:00:00:{i + 1:02x}",
                    "dev", "kb0", "nud", "permanent")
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


def listing_times(cmd, env, count, timeout=60):
    """Seconds from the start of `cmd` until each of its first `count` output lines arrived."""
    started = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    times = []
    try:
        for _ in range(count):
            line = proc.stdout.readline()
            if not line:
                break
            times.append(time.monotonic() - started)
        proc.wait(timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if len(times) < count:
        raise BenchError(f"kestro scan listed {len(times)} boxes, expected {count}")
    return times


def scan_rows(ctx):
    names = ["scan of a /24, 3 boxes, rest silent (s)", "peak open sockets during the scan",
             "first box listed, neighbour table knows it (s)", "all 3 boxes listed (s)"]
    reason = "skipped by request" if ctx.args.skip_scan else scan_unavailable_reason(ctx.build)
    if reason:
        return [Row(name, "skipped", notes=reason) for name in names]
    run = ctx.runner
    ns = ScanNamespace()
    run.cleanups.append(ns.stop)
    ns.start()
    specs = []
    for suffix, model in SCAN_BOXES:
        specs += ["--box", f"listen={SCAN_PREFIX}.{suffix}:5555,model={model}"]
    # The boxes let anybody in, so that the scan learns their models from their own CNXN.
    boxes, _ = run.start(
        ns.exec_prefix() + [ctx.build.tvbox, "--allow-non-loopback", "--auth", "off", *specs,
                            "--data-dir", os.path.join(ctx.scratch, "scan-boxes"),
                            "--events", os.path.join(ctx.scratch, "scan-events.jsonl")],
        ctx.env, r"listening on", len(SCAN_BOXES), "scan-boxes")
    # No system bus: an avahi-daemon of the machine would browse the machine's own network.
    env = dict(ctx.env, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(ctx.scratch, "no-system-bus"))
    m = run.check(ns.exec_prefix() + [ctx.build.kestro, "scan", "--prefix", SCAN_PREFIX, "--json"], env,
                  "kestro scan", sample_sockets=True, timeout=120)
    found = [json.loads(line) for line in m.stdout.splitlines() if line.strip()]
    expected = sorted(([f"{SCAN_PREFIX}.{s}", model] for s, model in SCAN_BOXES), key=lambda pair: pair[0])
    got = [[d["box"], d["model"]] for d in found]
    if got != expected:
        raise BenchError(f"kestro scan found {got}, expected {expected}")
    times = listing_times(ns.exec_prefix() + [ctx.build.kestro, "scan", "--prefix", SCAN_PREFIX], env,
                          len(SCAN_BOXES))
    stop_process(boxes)
    ns.stop()
    return [
        Row(names[0], f"{m.seconds:.2f}", target="≤ 8.4 s", met=m.seconds <= 8.4,
            notes="whole `kestro scan` inside a namespace, 251 addresses drop SYNs; 254 probes, 32 at once, 1 s each"),
        Row(names[1], str(m.max_sockets), target="≤ 32",
            notes="sampled from /proc/PID/fd every 2 ms", met=m.max_sockets <= 32),
        Row(names[2], f"{times[0]:.2f}", target="≤ 0.3 s", met=times[0] <= 0.3,
            notes="from the start of `kestro scan` to its first line; the neighbours are probed first"),
        Row(names[3], f"{times[-1]:.2f}", target="≤ 0.5 s", met=times[-1] <= 0.5,
            notes="the third line, while the 251 silent probes go on"),
    ]
