"""The scale figure: one APK installed on many virtual boxes (one kestro-tvbox process with a `--box`
entry each on 127.0.96.N) through one delay_proxy process that serves an address per box
(127.0.97.N), by one `kestro -s … -s … install` against adb one box after another and adb
under `xargs -P`. Every box's copy of the APK is checked against its SHA-256."""

import os
import shlex

from benchlib import MIB, BenchError, Events, Row, log, make_apk, ratio, sha256_of

BOX_PREFIX = "127.0.96"
PROXY_PREFIX = "127.0.97"


def scale_rows(ctx):
    args, run, adb = ctx.args, ctx.runner, ctx.adb
    n = args.scale_boxes
    specs = []
    for i in range(1, n + 1):
        specs += ["--box", f"listen={BOX_PREFIX}.{i}:0,model=Scale {i},auth=accept"]
    events_path = os.path.join(ctx.scratch, "scale-events.jsonl")
    _, found = run.start([ctx.build.tvbox, "--data-dir", os.path.join(ctx.scratch, "scale-boxes"), "--events",
                          events_path, *specs], ctx.env, r"listening on (127\.0\.96\.\d+:\d+)", n, "scale-boxes",
                         timeout=60)
    events = Events(events_path)
    boxes = sorted((m.group(1) for m in found), key=lambda a: int(a.split(":")[0].rsplit(".", 1)[1]))
    routes = []
    for box in boxes:
        host = box.split(":")[0]
        routes += ["--route", f"{PROXY_PREFIX}.{host.rsplit('.', 1)[1]}:0={box}"]
    _, found = run.start([ctx.build.proxy, "--rtt-ms", str(args.scale_rtt), *routes], ctx.env,
                         r"listening on (127\.0\.97\.\d+:\d+) for (127\.0\.96\.\d+:\d+)", n, "scale-proxy", timeout=30)
    via_of = {m.group(2): m.group(1) for m in found}
    serials = [via_of[box] for box in boxes]

    apk = os.path.join(ctx.scratch, "scale.apk")
    make_apk(apk, args.scale_mib * MIB)
    size, digest = os.path.getsize(apk), sha256_of(apk)
    jobs = args.scale_jobs
    label = f"install {args.scale_mib} MiB APK on {n} boxes via proxy, RTT {args.scale_rtt:g} ms"

    ours = None
    if ctx.build.has_multi_box():
        cmd = ctx.kestro(*[w for s in serials for w in ("-s", s)], "--jobs", str(jobs), "install", apk)
        ours = run.check(cmd, ctx.env, f"kestro install on {n} boxes", timeout=1800)
        check_every_box(events, boxes, digest, size, "kestro")
        log(f"scale: kestro {ours.seconds:.2f} s, {ours.max_rss_kib / 1024:.1f} MiB")
    else:
        log("scale: this kestro has no multi-box command line (no --jobs in its --help); its side is not run")

    loop = xargs = None
    if adb:
        for serial in serials:
            adb.connect(serial)
        events.new()
        listing = os.path.join(ctx.scratch, "scale-serials.txt")
        with open(listing, "w") as f:
            f.write("\n".join(serials) + "\n")
        adb_words = " ".join(shlex.quote(w) for w in adb.cmd())
        one_after_another = (f"while read -r s; do {adb_words} -s \"$s\" install {shlex.quote(apk)} >/dev/null || "
                             f"exit 1; done < {shlex.quote(listing)}")
        loop = adb_phase(ctx, events, boxes, digest, size, ["sh", "-c", one_after_another], "adb one after another")
        parallel = (f"xargs -P {jobs} -I{{}} {adb_words} -s {{}} install {shlex.quote(apk)} < {shlex.quote(listing)} "
                    ">/dev/null")
        xargs = adb_phase(ctx, events, boxes, digest, size, ["sh", "-c", parallel], f"adb under xargs -P {jobs}")
        for serial in serials:
            adb.disconnect(serial)

    ours_text = "not run" if ours is None else f"{ours.seconds:.1f} s, {ours.max_rss_kib / 1024:.1f} MiB"
    kestro_note = ("kestro: this build has no multi-box command line (`-s` given more than once, `--jobs`); the row "
                   "runs once it has" if ours is None else
                   f"kestro: one `kestro -s … --jobs {jobs} install` (its {n} handshakes included), its peak RSS")
    rows = []
    for phase, name, target in ((loop, "adb one box after another", "faster"),
                                (xargs, f"adb under `xargs -P {jobs}`", "≥ 1.0×, ≤ 64 MiB")):
        if phase is None and ours is None:
            continue
        r = ratio(phase[0], ours.seconds) if phase and ours else None
        met = None
        if ours is not None and phase is not None:
            met = r >= 1.0 and (ours.max_rss_kib / 1024 <= 64 if "64" in target else True)
        adb_text = "—" if phase is None else f"{phase[0]:.1f} s, {phase[1]:.1f} + {phase[2]:.1f} MiB"
        rows.append(Row(f"{label}, vs {name} (s, peak MiB)", ours_text, adb_text, r, target,
                        f"{kestro_note}; adb: every box already connected to its server, the whole shell command "
                        "timed; memory: its largest client process + the server's peak; every box's SHA-256 checked",
                        met=met))
    return rows


def adb_phase(ctx, events, boxes, digest, size, cmd, what):
    adb = ctx.adb
    adb.reset_peak()
    m = ctx.runner.check(cmd, adb.env, what, timeout=3600)
    check_every_box(events, boxes, digest, size, what)
    log(f"scale: {what} {m.seconds:.2f} s")
    return m.seconds, m.max_rss_kib / 1024, adb.peak_rss_kib() / 1024


def check_every_box(events, boxes, digest, size, who):
    seen = events.wait_for(lambda e: e.get("event") == "install", len(boxes), 60)
    # The package reached the box intact by a push (an old box) or streamed into its package manager.
    pushed = {e.get("box") for e in seen if e.get("event") in ("push", "install") and e.get("sha256") == digest
              and e.get("size") == size}
    installed = {e.get("box") for e in seen if e.get("event") == "install" and e.get("verdict") == "Success"}
    missing = [b for b in boxes if b not in pushed or b not in installed]
    if missing:
        raise BenchError(f"{who}: {len(missing)} boxes lack an intact copy or a successful install: {missing[:5]}")
