#!/usr/bin/env python3
"""Benchmarks of the kestro command against Debian's adb, on virtual TV boxes, in one run.

It starts one kestro-tvbox on 127.0.0.1 and a private adb server (its own HOME and -P port)
connected to the same box, and compares whole commands, kestro's and adb's interleaved:

  * push on loopback, and through tools/delay_proxy at several round trips and with a rate limit
    standing for Wi-Fi, against the ceiling of one 1 MiB WRTE per round trip (or the rate);
  * install of a large APK on loopback and through the proxy, both clients streaming; the bytes left
    in /data/local/tmp meanwhile; a box with little free space;
  * the peak memory of a 1 GiB push;
  * a cold key press (`kestro key home` against `adb shell input keyevent 3` with adb's server
    running), where our milliseconds go, and the same press through a kept connection (a prototype);
  * a cold shell command against adb's, and the round trip on an open connection;
  * ten presses 50 ms apart on a box whose `input` takes 700 ms to start;
  * one APK on 50 boxes through the proxy: `kestro -s … install` against adb in a loop and under
    `xargs -P 4`;
  * the virtual box's own receive rate;
  * a scan of a /24 inside a network namespace (root only).

Every pushed or installed file is checked against its SHA-256 on the box. Everything it starts it
also stops, the adb server included. Traffic goes to 127.0.0.0/8 and, for the scan, to addresses
inside a namespace this script creates and deletes. The table goes to standard output and to
bench/RESULTS.md (--output).
"""

import argparse
import datetime
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from benchlib import BenchError, Build, Runner, load_average, log  # noqa: E402
from peers import AdbServer  # noqa: E402
import rows_keys  # noqa: E402
import rows_scale  # noqa: E402
import rows_scan  # noqa: E402
import rows_transfer  # noqa: E402

# The rows in the order of the table; each name can be left out with --skip NAME.
SECTIONS = [
    ("push", rows_transfer.push_loopback),
    ("proxy", rows_transfer.push_through_proxy),
    ("install", rows_transfer.install_rows),
    ("memory", rows_transfer.push_memory),
    ("key", rows_keys.key_press),
    ("shell", rows_keys.shell_round_trip),
    ("burst", rows_keys.key_burst),
    ("scale", rows_scale.scale_rows),
    ("box", rows_transfer.box_receive),
    ("scan", rows_scan.scan_rows),
]


class Context:
    """What every row needs: the options, the runner, the main box and the adb server."""

    def __init__(self, args, build, runner, scratch):
        self.args = args
        self.build = build
        self.runner = runner
        self.scratch = scratch
        self.notes = []
        self.adb = None
        self.loopback_seconds_per_mib = None
        self.env = dict(os.environ)
        for name, folder in (("KESTRO_CONFIG_DIR", "kestro-config"), ("KESTRO_DATA_DIR", "kestro-data"),
                             ("HOME", "kestro-home")):
            self.env[name] = os.path.join(scratch, folder)
            os.makedirs(self.env[name], exist_ok=True)
        self.serial = None
        self.events = None
        self.box_data = os.path.join(scratch, "box-data")

    def kestro(self, *words):
        return [self.build.kestro, *words]

    def clear_pushed_files(self):
        """Removes what the pushes left on the main box, so tmpfs does not fill up over a run."""
        folder = os.path.join(self.box_data, "data", "local", "tmp")
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            if name.startswith("bench_"):
                os.unlink(os.path.join(folder, name))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(HERE),
                                                                                        "build-bench")))
    parser.add_argument("--output", help="markdown file for the table (default bench/RESULTS.md; with --smoke, "
                        "smoke-results.md in the build folder, so a smoke run never replaces the real table)")
    parser.add_argument("--push-mib", type=int, default=100, help="loopback push size")
    parser.add_argument("--repeat", type=int, default=5, help="runs of each loopback push (median)")
    parser.add_argument("--proxy-mib", type=int, default=100, help="push size through the proxy")
    parser.add_argument("--rtts", default="1,5,20", help="round trips of the proxy rows without a rate limit, in ms")
    parser.add_argument("--wifi", default="5@300", help="RTT_MS@MBIT of the rate-limited proxy row ('' for none)")
    parser.add_argument("--proxy-repeat", type=int, default=3, help="runs of each proxy push (median)")
    parser.add_argument("--install-mib", type=int, default=50)
    parser.add_argument("--install-rtt", type=float, default=5)
    parser.add_argument("--install-repeat", type=int, default=3)
    parser.add_argument("--small-box-apk-mib", type=int, default=100)
    parser.add_argument("--small-box-free-mib", type=int, default=120)
    parser.add_argument("--big-mib", type=int, default=1024, help="size of the push whose peak memory is measured")
    parser.add_argument("--key-runs", type=int, default=20)
    parser.add_argument("--adb-cold-runs", type=int, default=5)
    parser.add_argument("--shell-runs", type=int, default=20, help="cold `shell echo x` commands of each client")
    parser.add_argument("--shell-count", type=int, default=300, help="round trips on an open connection")
    parser.add_argument("--burst-input-start", type=int, default=700, help="the slow box's `input` start, in ms")
    parser.add_argument("--burst-input-jitter", type=int, default=300,
                        help="the random extra of the second slow box's `input`, in ms")
    parser.add_argument("--burst-gap-ms", type=int, default=50)
    parser.add_argument("--scale-boxes", type=int, default=50)
    parser.add_argument("--scale-mib", type=int, default=20)
    parser.add_argument("--scale-rtt", type=float, default=5)
    parser.add_argument("--scale-jobs", type=int, default=4)
    parser.add_argument("--box-receive-mib", type=int, default=1024)
    parser.add_argument("--box-receive-repeat", type=int, default=3)
    parser.add_argument("--skip", default="", help="comma-separated sections to leave out: "
                        + ", ".join(name for name, _ in SECTIONS))
    parser.add_argument("--skip-scan", action="store_true", help="the same as --skip scan")
    parser.add_argument("--smoke", action="store_true",
                        help="a very short run that proves the harness works (figures mean nothing)")
    args = parser.parse_args()
    if args.smoke:
        args.push_mib, args.repeat, args.proxy_mib, args.rtts, args.proxy_repeat = 2, 1, 1, "2", 1
        args.wifi, args.install_mib, args.install_repeat, args.big_mib = "2@200", 1, 1, 4
        args.small_box_apk_mib, args.small_box_free_mib = 5, 6
        args.key_runs, args.adb_cold_runs, args.shell_runs, args.shell_count = 2, 1, 2, 20
        args.burst_input_start, args.burst_input_jitter, args.scale_boxes, args.scale_mib = 100, 50, 3, 1
        args.box_receive_mib, args.box_receive_repeat, args.skip_scan = 16, 1, True
    skipped = {s.strip() for s in args.skip.split(",") if s.strip()}
    if args.skip_scan:
        skipped.add("scan")
    unknown = skipped - {name for name, _ in SECTIONS}
    if unknown:
        parser.error(f"unknown sections in --skip: {', '.join(sorted(unknown))}")
    args.skipped = skipped
    args.skip_scan = "scan" in skipped
    if not args.output:
        args.output = os.path.join(args.build_dir, "smoke-results.md") if args.smoke else os.path.join(HERE, "RESULTS.md")
    return args


def main():
    args = parse_args()
    build = Build(args.build_dir)
    # On tmpfs the box's writes never wait for the disk, which would otherwise add its own noise.
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    scratch = tempfile.mkdtemp(prefix="kestro-bench-", dir=shm)
    runner = Runner(build, scratch)

    def on_signal(signum, _frame):
        runner.cleanup()
        shutil.rmtree(scratch, ignore_errors=True)
        sys.exit(128 + signum)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    load_before = load_average()
    try:
        ctx = Context(args, build, runner, scratch)
        rows = run_all(ctx)
    finally:
        runner.cleanup()
        shutil.rmtree(scratch, ignore_errors=True)

    table = render(rows, ctx.notes, args, build, ctx.adb is not None, load_before)
    print(table)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(table)
    log(f"table written to {args.output}")
    return 0


def run_all(ctx):
    run = ctx.runner
    _, ctx.serial, ctx.events = run.start_box(ctx.env, "box", events_name="box")
    log(f"box on {ctx.serial}")
    # The first command makes the client key (RSA generation is not what we measure).
    run.check(ctx.kestro("-s", ctx.serial, "connect"), ctx.env, "kestro connect")
    if shutil.which("adb"):
        ctx.adb = AdbServer(ctx.scratch)
        run.cleanups.append(ctx.adb.stop)
        ctx.adb.start()
        ctx.adb.connect(ctx.serial)
        log(f"adb server on port {ctx.adb.port}, connected to {ctx.serial}")
    ctx.events.new()
    rows = []
    for name, section in SECTIONS:
        if name in ctx.args.skipped:
            continue
        log(f"--- {name} (load average {load_average()})")
        rows += section(ctx)
    return rows


def render(rows, notes, args, build, have_adb, load_before):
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
        "| measurement | kestro | adb | ratio | target | notes |",
        "|---|---:|---:|---:|---|---|",
    ]
    for row in rows:
        lines.append("| " + " | ".join(cell.replace("|", "\\|") for cell in row.cells()) + " |")
    header = [
        "<!-- Written by bench/run_bench.py; do not edit by hand. -->",
        f"Benchmark {'SMOKE RUN (figures mean nothing) ' if args.smoke else ''}of "
        f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}: build type {build.build_type}, adb {adb_version}, "
        f"{os.cpu_count()} × {cpu}, Linux {platform.release()}, load average {load_before} at the start and "
        f"{load_average()} at the end. Virtual boxes (kestro-tvbox) on loopback for both clients; their files on tmpfs.",
        "",
        "Ratio: how many times better kestro is (> 1 = kestro better: rates kestro ÷ adb, times and memory "
        "adb ÷ kestro). Target: ✅ met in this run, ❌ not met.",
        "",
    ]
    return "\n".join(header + lines + [""] + [f"- {note}" for note in notes]) + "\n"


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        log(f"run_bench: {e}")
        sys.exit(1)
