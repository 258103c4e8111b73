"""Rows of transfers: pushes on loopback and through the delay proxy (with and without a rate limit),
installs on loopback and through the proxy (with the bytes they leave in /data/local/tmp, and a box
with little room), the peak memory of a 1 GiB push, and the virtual box's own receive
rate. Every row runs whole commands, kestro's and adb's interleaved, and checks every pushed file's
SHA-256 in the box's event log."""

import json
import os
import subprocess

from benchlib import (MIB, PAYLOAD, BenchError, Row, fmt, log, make_apk, make_file, median, ratio, sha256_of,
                      stop_process, verify_pushes)
from peers import EchoServer, echo_round_trip


def is_push(event):
    return event.get("event") == "push"


def push_loopback(ctx):
    args, run, adb = ctx.args, ctx.runner, ctx.adb
    size = args.push_mib * MIB
    path = os.path.join(ctx.scratch, "push.bin")
    make_file(path, size)
    digest = sha256_of(path)
    ours, theirs = [], []
    for i in range(args.repeat):
        # A path of its own for every push: the box hashes a file behind its writing, and a file
        # overwritten before its hash is done has no digest to check.
        ours.append(run.check(ctx.kestro("-s", ctx.serial, "push", path, f"/data/local/tmp/bench_ours_{i}.bin"), ctx.env,
                              "kestro push").seconds)
        if adb:
            theirs.append(run.check(adb.cmd("-s", ctx.serial, "push", path, f"/data/local/tmp/bench_adb_{i}.bin"),
                                    adb.env, "adb push").seconds)
        log(f"push {i + 1}/{args.repeat}: kestro {ours[-1]:.3f} s" + (f", adb {theirs[-1]:.3f} s" if adb else ""))
    expected = args.repeat * (2 if adb else 1)
    verify_pushes(ctx.events.wait_for(is_push, expected, 30), digest, size, expected)
    ctx.clear_pushed_files()
    os.unlink(path)
    ours_rate = size / MIB / median(ours)
    adb_rate = size / MIB / median(theirs) if adb else None
    ctx.loopback_seconds_per_mib = median(ours) / args.push_mib
    r = ratio(ours_rate, adb_rate)
    return [Row(f"push {args.push_mib} MiB, loopback (MiB/s)", fmt(ours_rate), fmt(adb_rate), r, "≥ 1.2×",
                f"whole commands, median of {args.repeat}: `kestro push` (its handshake included) and `adb push` "
                "(its server already connected)", met=None if r is None else r >= 1.2)]


def proxy_links(args):
    """(round trip in ms, rate limit in Mbit/s or 0) of the proxy rows."""
    links = [(float(rtt), 0) for rtt in args.rtts.split(",") if rtt]
    if args.wifi:
        rtt, rate = args.wifi.split("@")
        links.append((float(rtt), float(rate)))
    return links


def calibrate(ctx, rtt_ms, rate_mbit):
    """The round trip of a small message through a proxy like the row's, as measured."""
    echo = EchoServer()
    try:
        probe, via = ctx.runner.start_proxy(ctx.env, f"127.0.0.1:{echo.port}", rtt_ms, rate_mbit)
        try:
            return echo_round_trip("127.0.0.1", int(via.rsplit(":", 1)[1]))
        finally:
            stop_process(probe)
    finally:
        echo.close()


def push_through_proxy(ctx):
    args, run, adb = ctx.args, ctx.runner, ctx.adb
    size = args.proxy_mib * MIB
    path = os.path.join(ctx.scratch, "push-proxy.bin")
    make_file(path, size)
    digest = sha256_of(path)
    rows, calibration = [], []
    for rtt_ms, rate_mbit in proxy_links(args):
        measured_rtt = calibrate(ctx, rtt_ms, rate_mbit)
        calibration.append(f"{rtt_ms:g} ms{f' at {rate_mbit:g} Mbit/s' if rate_mbit else ''} → "
                           f"{measured_rtt * 1000:.3f} ms")
        proxy, via = run.start_proxy(ctx.env, ctx.serial, rtt_ms, rate_mbit)
        ours, theirs = [], []
        try:
            if adb:
                adb.connect(via)
            for i in range(args.proxy_repeat):
                ours.append(run.check(ctx.kestro("-s", via, "push", path, f"/data/local/tmp/bench_proxy_ours_{i}.bin"),
                                      ctx.env, "kestro push through the proxy", timeout=900).seconds)
                if adb:
                    theirs.append(run.check(adb.cmd("-s", via, "push", path, f"/data/local/tmp/bench_proxy_adb_{i}.bin"),
                                            adb.env, "adb push through the proxy", timeout=900).seconds)
            if adb:
                adb.disconnect(via)
            expected = args.proxy_repeat * (2 if adb else 1)
            verify_pushes(ctx.events.wait_for(is_push, expected, 30), digest, size, expected)
            ctx.clear_pushed_files()
        finally:
            stop_process(proxy)
        ours_rate = size / median(ours)
        adb_rate = size / median(theirs) if adb else None
        rows.append(proxy_row(ctx, rtt_ms, rate_mbit, ours_rate, adb_rate))
        log(f"push via proxy {rtt_ms:g} ms {rate_mbit:g} Mbit/s: kestro {ours_rate / MIB:.1f} MiB/s"
            + (f", adb {adb_rate / MIB:.1f} MiB/s" if adb else ""))
    os.unlink(path)
    ctx.notes.append("Round trip of a 100-byte echo through the delay proxy (median of 50): " + ", ".join(calibration)
                     + ".")
    return rows


def proxy_row(ctx, rtt_ms, rate_mbit, ours_rate, adb_rate):
    args = ctx.args
    rtt = rtt_ms / 1000
    by_round_trip = PAYLOAD / rtt
    rate_bytes = rate_mbit * 1e6 / 8 if rate_mbit else None
    ceiling = min(by_round_trip, rate_bytes) if rate_bytes else by_round_trip
    share = ours_rate / ceiling
    r = ratio(ours_rate, adb_rate)
    # One WRTE in flight: each megabyte costs a round trip plus the time to put it on the link
    # (the rate limit) or to get it through the box and both ends (loopback time per MiB).
    local = ctx.loopback_seconds_per_mib or 0
    per_wrte = rtt + (PAYLOAD / rate_bytes if rate_bytes else local)
    bound = PAYLOAD / per_wrte
    if rate_bytes:
        name = f"push {args.proxy_mib} MiB via proxy, {rtt_ms:g} ms and {rate_mbit:g} Mbit/s (MiB/s)"
        ceiling_text = f"ceiling {rate_mbit:g} Mbit/s = {ceiling / MIB:.2f} MiB/s"
        bound_text = (f"one 1 MiB WRTE per round trip can reach 1 MiB ÷ ({rtt_ms:g} ms + {PAYLOAD / rate_bytes * 1000:.1f} ms "
                      f"to send it) = {bound / MIB:.1f} MiB/s, {100 * bound / ceiling:.0f} % of the rate")
    else:
        name = f"push {args.proxy_mib} MiB via proxy, RTT {rtt_ms:g} ms (MiB/s)"
        ceiling_text = f"ceiling 1 MiB ÷ {rtt_ms:g} ms = {ceiling / MIB:.0f} MiB/s"
        bound_text = (f"with our loopback time per MiB ({local * 1000:.1f} ms) added to the round trip, "
                      f"{bound / MIB:.0f} MiB/s ({100 * ours_rate / bound:.0f} % of that)") if local else ""
    met = share >= 0.9 and (r is None or r >= 1.0)
    notes = (f"{100 * share:.0f} % of the {ceiling_text}; " + bound_text +
             (f"; adb {100 * adb_rate / ceiling:.0f} % of the ceiling" if adb_rate else "") +
             f"; whole commands, median of {args.proxy_repeat}")
    return Row(name, fmt(ours_rate / MIB), fmt(adb_rate / MIB) if adb_rate else "—", r,
               "≥ 1.0× and ≥ 90 % of ceiling", notes, met=met)


def _timed_installs(ctx, serial, path, repeat):
    """Installs `path` on `serial` with kestro and adb in turn, `repeat` times; their times."""
    run, adb = ctx.runner, ctx.adb
    ours, theirs = [], []
    # adb stays connected to the main box for the rows after this one.
    other_box = serial != ctx.serial
    if adb and other_box:
        adb.connect(serial)
    for _ in range(repeat):
        m = run.check(ctx.kestro("-s", serial, "install", path), ctx.env, "kestro install", timeout=900)
        if "安装成功" not in m.stdout:
            raise BenchError(f"kestro install printed {m.stdout!r}")
        ours.append(m.seconds)
        if adb:
            m = run.check(adb.cmd("-s", serial, "install", path), adb.env, "adb install", timeout=900)
            if "Success" not in m.stdout:
                raise BenchError(f"adb install printed {m.stdout!r}")
            theirs.append(m.seconds)
    if adb and other_box:
        adb.disconnect(serial)
    return ours, theirs


def _streamed_installs(events, digest, size, expected):
    """The box's install events: `expected` streamed installs of the intact package, none through
    /data/local/tmp; returns their largest tmpPeakBytes."""
    seen = events.wait_for(lambda e: e.get("event") == "install", expected, 30)
    installs = [e for e in seen if e.get("event") == "install"]
    good = [e for e in installs if e.get("verdict") == "Success" and e.get("streamed") and e.get("sha256") == digest
            and e.get("size") == size]
    if len(good) != expected or any(e.get("event") == "push" for e in seen):
        raise BenchError(f"expected {expected} intact streamed installs and no push, the box recorded: "
                         f"{[(e.get('event'), e.get('verdict'), e.get('streamed')) for e in seen][:8]}")
    return max(e.get("tmpPeakBytes", 0) for e in good)


def install_rows(ctx):
    """A 50 MiB APK installed by both clients, both streaming into the package manager, on loopback
    and through the proxy; the bytes the box held in /data/local/tmp meanwhile, against an old box
    without `cmd`; and a box with little room."""
    args, run = ctx.args, ctx.runner
    path = os.path.join(ctx.scratch, "bench.apk")
    make_apk(path, args.install_mib * MIB)
    size = os.path.getsize(path)
    digest = sha256_of(path)
    per_client = args.install_repeat * (2 if ctx.adb else 1)
    rows = []
    peaks = {}

    def timing_row(label, ours, theirs, peak):
        ours_s, adb_s = median(ours), median(theirs) if ctx.adb else None
        r = ratio(adb_s, ours_s)
        peaks[label] = peak
        return Row(f"install {args.install_mib} MiB APK, {label} (s)", fmt(ours_s, 2), fmt(adb_s, 2), r, "≥ 1.0×",
                   f"whole `kestro install` and `adb install`, both streamed into `cmd package install -S` (the box "
                   f"lists `cmd`), median of {args.install_repeat}; every package's SHA-256 checked on the box",
                   met=None if r is None else r >= 1.0)

    ctx.events.new()
    ours, theirs = _timed_installs(ctx, ctx.serial, path, args.install_repeat)
    rows.append(timing_row("loopback", ours, theirs, _streamed_installs(ctx.events, digest, size, per_client)))

    proxy, via = run.start_proxy(ctx.env, ctx.serial, args.install_rtt)
    try:
        ours, theirs = _timed_installs(ctx, via, path, args.install_repeat)
    finally:
        stop_process(proxy)
    rows.append(timing_row(f"via proxy, RTT {args.install_rtt:g} ms", ours, theirs,
                           _streamed_installs(ctx.events, digest, size, per_client)))

    # An old box (no features): both clients push the package first.
    _, old, old_events = run.start_box(ctx.env, "oldbox", extra=("--features", "none"))
    _timed_installs(ctx, old, path, 1)
    seen = old_events.wait_for(lambda e: e.get("event") == "install", 2 if ctx.adb else 1, 30)
    old_peaks = [e.get("tmpPeakBytes", 0) for e in seen if e.get("event") == "install"]
    streamed_peak = max(peaks.values())
    rows.append(Row(f"peak bytes in /data/local/tmp during a {args.install_mib} MiB install (MiB)",
                    fmt(streamed_peak / MIB, 0), fmt(streamed_peak / MIB, 0), None, "0 for kestro on a box with `cmd`",
                    f"the box's largest `tmpPeakBytes` over every streamed install above (kestro's and adb's); on a box "
                    f"without `cmd` both push first: kestro {fmt(old_peaks[0] / MIB, 1)} MiB"
                    + (f", adb {fmt(old_peaks[1] / MIB, 1)} MiB" if len(old_peaks) > 1 else ""),
                    met=streamed_peak == 0))

    # 120 MiB free, a 100 MiB package: it fits once (streamed), not twice (copy, then install).
    big = os.path.join(ctx.scratch, "big.apk")
    make_apk(big, args.small_box_apk_mib * MIB)
    free = f"{args.small_box_free_mib}M"
    outcomes = {}
    for kind, extra in (("streamed", ("--free-space", free)), ("copy", ("--free-space", free, "--features", "none"))):
        _, serial, _ = run.start_box(ctx.env, f"smallbox-{kind}", extra=extra)
        result = subprocess.run(ctx.kestro("-s", serial, "install", big), env=ctx.env, capture_output=True, text=True,
                                timeout=900)
        outcomes[f"kestro {kind}"] = result.stdout.strip() or result.stderr.strip().splitlines()[0]
        if ctx.adb and kind == "streamed":
            ctx.adb.connect(serial)
            result = subprocess.run(ctx.adb.cmd("-s", serial, "install", big), env=ctx.adb.env, capture_output=True,
                                    text=True, timeout=900)
            outcomes["adb streamed"] = (result.stdout.strip() or result.stderr.strip()).splitlines()[-1]
            ctx.adb.disconnect(serial)
    os.unlink(big)
    os.unlink(path)
    streamed_ok = "安装成功" in outcomes["kestro streamed"]
    copy_refused = "INSTALL_FAILED_INSUFFICIENT_STORAGE" in outcomes["kestro copy"]
    rows.append(Row(f"{args.small_box_apk_mib} MiB APK on a box with {args.small_box_free_mib} MiB free",
                    "installed" if streamed_ok else "not installed",
                    ("installed" if "Success" in outcomes.get("adb streamed", "") else "not installed") if ctx.adb else "—",
                    None, "streamed installs, copy-then-install refused",
                    "; ".join(f"{k}: {v}" for k, v in outcomes.items()), met=streamed_ok and copy_refused))
    return rows


def push_memory(ctx):
    """The peak RSS of a push of a large file: the file must not be held in memory."""
    args, run, adb = ctx.args, ctx.runner, ctx.adb
    size = args.big_mib * MIB
    path = os.path.join(ctx.scratch, "big.bin")
    make_file(path, size)
    digest = sha256_of(path)
    m = run.check(ctx.kestro("-s", ctx.serial, "push", path, "/data/local/tmp/bench_big_ours.bin"), ctx.env,
                  "kestro push")
    ours_mib, ours_s = m.max_rss_kib / 1024, m.seconds
    adb_text, adb_total, adb_s = "—", None, None
    if adb:
        adb.reset_peak()
        m = run.check(adb.cmd("-s", ctx.serial, "push", path, "/data/local/tmp/bench_big_adb.bin"), adb.env, "adb push")
        client, server = m.max_rss_kib / 1024, adb.peak_rss_kib() / 1024
        adb_text, adb_total, adb_s = f"{client:.1f} + {server:.1f}", client + server, m.seconds
    expected = 2 if adb else 1
    verify_pushes(ctx.events.wait_for(is_push, expected, 60), digest, size, expected)
    os.unlink(path)
    ctx.clear_pushed_files()
    r = ratio(adb_total, ours_mib)
    label = f"{args.big_mib // 1024} GiB" if args.big_mib >= 1024 else f"{args.big_mib} MiB"
    return [Row(f"peak memory of a {label} push (MiB RSS)", fmt(ours_mib), adb_text, r, "≤ 16 MiB",
                f"kestro: the one process that pushes ({size / MIB / ours_s:.0f} MiB/s); adb: client process + "
                f"server (its peak during the push, VmHWM)" + (f" ({size / MIB / adb_s:.0f} MiB/s)" if adb_s else ""),
                met=ours_mib <= 16)]


def box_receive(ctx):
    args, run = ctx.args, ctx.runner
    m = run.check([ctx.build.box_receive, "--mib", str(args.box_receive_mib), "--repeat", str(args.box_receive_repeat),
                   "--data-dir", os.path.join(ctx.scratch, "receive-box"), "--json"], ctx.env,
                  "kestro-box-receive-bench", timeout=600)
    result = json.loads(m.stdout)
    gbps = result["median_gbps"]
    return [Row("the virtual box alone takes a push (GB/s)", fmt(gbps, 2), "—", None, "≥ 2 GB/s",
                f"`kestro-box-receive-bench`: a raw client pushes {args.box_receive_mib} MiB in 1 MiB WRTEs with "
                f"checksums, one in flight, into a box in the same process; median of {args.box_receive_repeat}; "
                f"the box's network thread spends {result['network_thread_cpu_s_per_gib']:.3f} s CPU per GiB",
                met=gbps >= 2)]
