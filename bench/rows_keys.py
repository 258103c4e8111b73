"""Rows of key presses and shell commands: a cold `kestro key home` against `adb shell input keyevent
3` with adb's server running, where our milliseconds go (kestro-key-steps), the same press through
a kept connection (a prototype), a cold shell command against adb's, and ten quick presses on a
box whose `input` takes 700 ms to start."""

import json
import os
import subprocess
import time

from benchlib import BenchError, Row, fmt, log, median, ratio, stop_process

# The steps kestro-key-steps times, in the order of a key press, and how the note names them.
STEPS = [
    ("process_start", "process start"),
    ("runtime", "network thread"),
    ("openssl_init", "OpenSSL start (without its configuration file and error texts)"),
    ("key_load", "key file read and parsed"),
    ("prepare", "OpenSSL's set-up of signing, with a throwaway signature (the command does this while it connects)"),
    ("first_signature", "first signature of a token"),
    ("tcp", "TCP"),
    ("handshake", "handshake (CNXN, AUTH, a warm signature, CNXN)"),
    ("shell", "`input keyevent 3` through the key sender, until its status line"),
    ("close", "closing"),
    ("runtime_stop", "network thread joined"),
    ("exit", "process exit"),
]


def key_press(ctx):
    args, run, adb, build = ctx.args, ctx.runner, ctx.adb, ctx.build
    # Every way of pressing HOME that is measured, run in turn so that they share the machine's load.
    ways = [("kestro", ctx.kestro("-s", ctx.serial, "key", "home"), ctx.env)]
    if adb:
        ways.append(("adb", adb.cmd("-s", ctx.serial, "shell", "input", "keyevent", "3"), adb.env))
    socket_path = os.path.join(ctx.scratch, "keeper.sock")
    keeper, _ = run.start([build.keeper, "--target", ctx.serial, "--socket", socket_path], ctx.env, r"listening on", 1,
                          "keeper")
    ways.append(("keeper", [build.keeper_key, socket_path, "3"], ctx.env))
    times = {name: [] for name, _, _ in ways}
    rss = []
    for _ in range(args.key_runs):
        for name, cmd, env in ways:
            m = run.check(cmd, env, f"key press ({name})")
            times[name].append(m.seconds * 1000)
            if name == "kestro":
                rss.append(m.max_rss_kib)
    stop_process(keeper)
    steps = key_steps(ctx)
    adb_cold = adb_without_server(ctx) if adb else []
    expected = args.key_runs * (len(ways) + 1) + len(adb_cold)
    keys = ctx.events.wait_for(lambda e: e.get("event") == "key" and e.get("code") == 3, expected, 10)
    got = sum(1 for e in keys if e.get("event") == "key" and e.get("code") == 3)
    if got != expected:
        raise BenchError(f"the box recorded {got} HOME key presses, expected {expected}")

    ms = {name: median(values) for name, values in times.items()}
    adb_ms = ms.get("adb")
    r = ratio(adb_ms, ms["kestro"])
    rows = [Row("one key press, cold start of the command (ms)", fmt(ms["kestro"]), fmt(adb_ms), r,
                "as measured",
                f"median of {args.key_runs}: `kestro key home` (process start, TCP, handshake with an RSA signature, "
                f"shell; peak {max(rss) / 1024:.1f} MiB) against `adb shell input keyevent 3` with its server "
                "already connected (no handshake)")]
    prototypes = [
        ("keeper", "prototype: a kept connection",
         "`kestro-keeper-key SOCKET 3` through `kestro-keeper-proto`, which keeps one connection to the box open "
         "(as adb's server does) and presses through one KeySender"),
    ]
    for name, label, note in prototypes:
        if name in ms:
            rows.append(Row(f"one key press, {label} (ms)", fmt(ms[name]), fmt(adb_ms), ratio(adb_ms, ms[name]), "",
                            f"median of {args.key_runs}: {note}; not what ships"))
    if adb_cold:
        cold_ms = median(adb_cold) * 1000
        rows.append(Row("one key press, adb without a running server (ms)", fmt(ms["kestro"]), fmt(cold_ms),
                        ratio(cold_ms, ms["kestro"]), "",
                        f"median of {len(adb_cold)}: adb's server start, `adb connect` (handshake) and "
                        "`adb wait-for-device shell input keyevent 3`; kestro: the first row"))
    ctx.notes.append(steps_note(steps, ms["kestro"]))
    return rows


def key_steps(ctx):
    """Median milliseconds of each step of a cold key press, from kestro-key-steps runs."""
    runs = []
    for _ in range(ctx.args.key_runs):
        m = ctx.runner.check([ctx.build.key_steps, "--target", ctx.serial], ctx.env, "kestro-key-steps")
        result = json.loads(m.stdout)
        if result.get("since_launch") is not None:
            result["exit"] = m.seconds * 1000 - result["since_launch"]
        result["total"] = m.seconds * 1000
        runs.append(result)
    return {name: median([r[name] for r in runs if r.get(name) is not None])
            for name in [s for s, _ in STEPS] + ["warm_signature", "total"] if any(r.get(name) is not None for r in runs)}


def steps_note(steps, command_ms):
    parts = [f"{label} {steps[name]:.2f}" for name, label in STEPS if name in steps]
    counted = sum(steps[name] for name, _ in STEPS if name in steps)
    crypto = sum(steps.get(name, 0) for name in ("openssl_init", "key_load", "prepare", "first_signature"))
    return ("Where the milliseconds of a cold key press go (`kestro-key-steps`, the steps of `kestro key home` with the "
            "client core one at a time, medians in ms): " + "; ".join(parts) +
            f". Together {counted:.1f} ms (the program's own wall time {steps.get('total', 0):.1f} ms; `kestro key home` "
            f"{command_ms:.1f} ms). The key's first use (OpenSSL's start, the key, the first signature) takes {crypto:.1f} ms, "
            f"of which a signature itself, once warm, is {steps.get('warm_signature', 0):.2f} ms.")


def adb_without_server(ctx):
    """A press with no adb server running: its start, its connection and its handshake included."""
    adb, run = ctx.adb, ctx.runner
    script = os.path.join(ctx.scratch, "adb-cold-key.sh")
    with open(script, "w") as f:
        f.write(f"adb -P {adb.port} connect {ctx.serial} >/dev/null && "
                f"adb -P {adb.port} -s {ctx.serial} wait-for-device shell input keyevent 3\n")
    times = []
    for _ in range(ctx.args.adb_cold_runs):
        adb.stop()
        adb.started = True  # the script starts it again; stop() must find it at the end
        times.append(run.check(["sh", script], adb.env, "adb cold key press").seconds)
    adb.connect(ctx.serial)
    return times


def shell_round_trip(ctx):
    args, run, adb = ctx.args, ctx.runner, ctx.adb
    ours, theirs = [], []
    for _ in range(args.shell_runs):
        m = run.check(ctx.kestro("-s", ctx.serial, "shell", "echo", "x"), ctx.env, "kestro shell echo")
        if m.stdout != "x\n":
            raise BenchError(f"kestro shell echo x printed {m.stdout!r}")
        ours.append(m.seconds)
        if adb:
            m = run.check(adb.cmd("-s", ctx.serial, "shell", "echo", "x"), adb.env, "adb shell echo")
            if m.stdout.strip() != "x":
                raise BenchError(f"adb shell echo x printed {m.stdout!r}")
            theirs.append(m.seconds)
    m = run.check([ctx.build.bench, "shell-rtt", "--target", ctx.serial, "--count", str(args.shell_count)], ctx.env,
                  "kestro-bench shell-rtt")
    open_rtt = json.loads(m.stdout)
    ctx.events.new()
    ours_ms, adb_ms = median(ours) * 1000, median(theirs) * 1000 if adb else None
    return [
        Row("`shell echo x`, cold start of the command (ms)", fmt(ours_ms), fmt(adb_ms), ratio(adb_ms, ours_ms), "",
            f"median of {args.shell_runs}: whole `kestro shell echo x` (handshake included) against whole "
            "`adb shell echo x` (server already connected)"),
        Row("shell round trip on an open connection (ms)", fmt(open_rtt["median_s"] * 1000, 3), "—", None, "",
            f"client core in one process, median of {open_rtt['count']} (p90 {open_rtt['p90_s'] * 1000:.3f} ms); "
            "adb has no figure to compare: each of its commands is a process of its own"),
    ]


BURST_CODES = list(range(7, 17))  # the digit keys 0 to 9: ten different codes show the order
# `kestro remote` has no digit keys; these ten bytes of a terminal give ten different codes:
# up, down, left, right, Enter (OK), Backspace (back), h (home), m (menu), + and - (volume).
REMOTE_BYTES = [b"\x1b[A", b"\x1b[B", b"\x1b[D", b"\x1b[C", b"\r", b"\x7f", b"h", b"m", b"+", b"-"]
REMOTE_CODES = [19, 20, 21, 22, 23, 4, 3, 82, 24, 25]


def key_burst(ctx):
    """Ten presses 50 ms apart on a box whose `input` takes 700 ms to start, and on one where that
    start varies by up to 300 ms more, as it does on real boxes."""
    args, run, adb = ctx.args, ctx.runner, ctx.adb
    start_ms = args.burst_input_start
    _, serial, events = run.start_box(ctx.env, "slow-input-box", ["--input-start", str(start_ms)])
    _, jitter_serial, jitter_events = run.start_box(
        ctx.env, "jitter-input-box", ["--input-start", str(start_ms), "--input-jitter", str(args.burst_input_jitter)])
    gap = args.burst_gap_ms / 1000

    remote = remote_burst(ctx, serial, events, gap)
    ours = sender_burst(ctx, serial, events)
    remote_jitter = remote_burst(ctx, jitter_serial, jitter_events, gap)
    adb_seq = adb_at_once = None
    if adb:
        adb_seq = adb_burst(ctx, serial, events, None)
        adb_at_once = adb_burst(ctx, jitter_serial, jitter_events, gap)

    target_s = 2 * start_ms / 1000 + 0.2
    remote_note = (f"`kestro -s BOX remote` with ten keys written to its input {args.burst_gap_ms} ms apart (arrows, "
                   "Enter, Backspace, h, m, +, -)")
    rows = [
        Row("ten quick presses, `kestro remote` vs adb one after another (s)", shown(remote, REMOTE_CODES),
            shown(adb_seq), ratio(adb_seq[0], remote[0]) if adb_seq else None, f"≤ {target_s:.1f} s, in order",
            f"ten presses {args.burst_gap_ms} ms apart, box `--input-start {start_ms}`: time from the first press until "
            f"the tenth key is recorded on the box; kestro: {remote_note}; adb: ten `adb shell input keyevent`, each "
            "waiting for the one before", met=in_order(remote, REMOTE_CODES) and remote[0] <= target_s),
        Row("ten quick presses, the key sender alone (s)", shown(ours), shown(adb_seq),
            ratio(adb_seq[0], ours[0]) if adb_seq else None, f"≤ {target_s:.1f} s, in order",
            "the same through one adb::KeySender from `kestro-bench key-burst`, without the command around it",
            met=in_order(ours) and ours[0] <= target_s),
        Row("ten quick presses, `kestro remote` vs adb all at once, start varying (s)",
            shown(remote_jitter, REMOTE_CODES), shown(adb_at_once),
            ratio(adb_at_once[0], remote_jitter[0]) if adb_at_once else None, "in order",
            f"a box with `--input-start {start_ms} --input-jitter {args.burst_input_jitter}`; kestro: {remote_note}; "
            f"adb: ten `adb shell input keyevent` started {args.burst_gap_ms} ms apart without waiting"
            + (f"; the digits arrived as {' '.join(str(c - 7) for c in adb_at_once[1])}" if adb_at_once else ""),
            met=in_order(remote_jitter, REMOTE_CODES)),
    ]
    log(f"key burst: remote {shown(remote, REMOTE_CODES)}, sender {shown(ours)}, "
        f"remote with jitter {shown(remote_jitter, REMOTE_CODES)}")
    return rows


def in_order(outcome, codes=BURST_CODES):
    return outcome[1] == codes


def shown(outcome, codes=BURST_CODES):
    if outcome is None:
        return "—"
    return f"{outcome[0]:.2f} s, {'in order' if in_order(outcome, codes) else 'out of order'}"


def sender_burst(ctx, serial, events):
    """The presses through one KeySender (kestro-bench key-burst)."""
    m = ctx.runner.check([ctx.build.bench, "key-burst", "--target", serial, "--codes", ",".join(map(str, BURST_CODES)),
                          "--gap-ms", str(ctx.args.burst_gap_ms)], ctx.env, "kestro-bench key-burst", timeout=120)
    result = json.loads(m.stdout)
    if any(result["errors"]):
        raise BenchError(f"the key sender failed: {result['errors']}")
    return burst_outcome(events, result["first_press_epoch_s"])


def adb_burst(ctx, serial, events, gap):
    """Ten `adb shell input keyevent`: one after another (gap None), or each started `gap` after the
    one before without waiting for it."""
    adb = ctx.adb
    adb.connect(serial)
    events.new()
    first = time.time()
    procs = []
    for i, code in enumerate(BURST_CODES):
        cmd = adb.cmd("-s", serial, "shell", "input", "keyevent", str(code))
        if gap is None:
            r = subprocess.run(cmd, env=adb.env, capture_output=True, timeout=60)
            if r.returncode != 0:
                raise BenchError(f"adb shell input keyevent failed: {r.stderr!r}")
            continue
        delay = first + i * gap - time.time()
        if delay > 0:
            time.sleep(delay)
        procs.append(subprocess.Popen(cmd, env=adb.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    for p in procs:
        p.wait(60)
    outcome = burst_outcome(events, first)
    adb.disconnect(serial)
    return outcome


def remote_burst(ctx, serial, events, gap):
    """Ten presses through `kestro remote`, written to its input `gap` seconds apart."""
    proc = subprocess.Popen(ctx.kestro("-s", serial, "remote"), env=ctx.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        banner = proc.stdout.readline().decode("utf-8", "replace")
        if not banner.startswith("遥控器"):
            raise BenchError(f"kestro remote did not start: {banner!r} {proc.stderr.read(2000)!r}")
        events.new()
        first = time.time()
        for i, data in enumerate(REMOTE_BYTES):
            delay = first + i * gap - time.time()
            if delay > 0:
                time.sleep(delay)
            proc.stdin.write(data)
            proc.stdin.flush()
        outcome = burst_outcome(events, first)
        proc.stdin.write(b"q")
        proc.stdin.close()
        proc.wait(60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if proc.returncode != 0:
        raise BenchError(f"kestro remote ended with status {proc.returncode}")
    return outcome


def burst_outcome(events, first_epoch, timeout=60):
    """(seconds from the first press to the tenth recorded key, the codes in the order recorded)."""
    seen = events.wait_for(lambda e: e.get("event") == "key", len(BURST_CODES), timeout)
    keys = [e for e in seen if e.get("event") == "key"]
    if len(keys) != len(BURST_CODES):
        raise BenchError(f"the box recorded {len(keys)} keys, expected {len(BURST_CODES)}: {keys}")
    return keys[-1]["time"] - first_epoch, [e["code"] for e in keys]
