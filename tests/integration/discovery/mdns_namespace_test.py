#!/usr/bin/env python3
"""`kestro scan` learns the names boxes announce over mDNS, inside network namespaces of its own.

Three namespaces: a LAN with a bridge, a scanning host and a TV host, each host on the bridge by a
veth. The scanning host runs a private D-Bus system bus, avahi-daemon on that bus (its /run in a
mount namespace of its own), and a virtual box that announces itself with --mdns. The TV host runs a
virtual box that asks for authentication and an independent mDNS responder (python3-zeroconf)
registering _googlecast._tcp with fn="客厅电视" and _adb._tcp. Nothing leaves the namespaces.

Usage: mdns_namespace_test.py KESTRO KESTRO_TVBOX
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

KESTRO, TVBOX = sys.argv[1], sys.argv[2]
PID = os.getpid()
NS_LAN, NS_SCAN, NS_TV = (f"kestro-mdns-{PID}-{part}" for part in ("lan", "scan", "tv"))
NET = "10.211.%d" % (PID % 200 + 20)
SCAN_IP, TV_IP = NET + ".1", NET + ".2"

ZEROCONF = r'''
import socket, sys, time
from zeroconf import IPVersion, ServiceInfo, Zeroconf
address = sys.argv[1]
zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
packed = [socket.inet_aton(address)]
services = [
    ServiceInfo("_googlecast._tcp.local.", "Living-Room-TV._googlecast._tcp.local.", addresses=packed, port=8009,
                properties={"fn": "客厅电视", "md": "Chromecast"}, server="living-room-tv.local."),
    ServiceInfo("_adb._tcp.local.", "adb-K1234567._adb._tcp.local.", addresses=packed, port=5555,
                server="living-room-tv.local."),
]
for info in services:
    zc.register_service(info)
print("registered", flush=True)
while True:
    time.sleep(1)
'''

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow send_type="method_call"/>
  </policy>
</busconfig>
'''

AVAHI_CONFIG = '''[server]
host-name=kestro-scan-{pid}
use-ipv4=yes
use-ipv6=no
allow-interfaces=vscan
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
'''

failures = []
processes = []


def expect(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def run(*args, check=True, **kwargs):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kwargs)


def start(name, args, env=None, log_dir=None):
    log = open(os.path.join(log_dir, name + ".log"), "w")
    process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env)
    processes.append((name, process, log))
    return process


def wait_until(what, condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    print(f"gave up after {seconds} s waiting for {what}", flush=True)
    return False


def unescaped(line):
    """avahi-browse -p writes bytes outside plain ASCII as \\DDD (decimal)."""
    out = bytearray()
    i = 0
    raw = line.encode()
    while i < len(raw):
        if raw[i:i + 1] == b"\\" and raw[i + 1:i + 4].isdigit():
            out.append(int(raw[i + 1:i + 4]))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return out.decode(errors="replace")


def in_ns(ns, *args):
    return ["ip", "netns", "exec", ns, *args]


def make_network():
    for ns in (NS_LAN, NS_SCAN, NS_TV):
        run("ip", "netns", "add", ns)
    run("ip", "-n", NS_LAN, "link", "add", "br0", "type", "bridge")
    run("ip", "-n", NS_LAN, "link", "set", "br0", "up")
    for ns, ifname, address in ((NS_SCAN, "vscan", SCAN_IP), (NS_TV, "vtv", TV_IP)):
        run("ip", "-n", NS_LAN, "link", "add", ifname, "type", "veth", "peer", "name", ifname + "-br")
        run("ip", "-n", NS_LAN, "link", "set", ifname, "netns", ns)
        run("ip", "-n", NS_LAN, "link", "set", ifname + "-br", "master", "br0", "up")
        run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", ns, "addr", "add", address + "/24", "dev", ifname)
        run("ip", "-n", ns, "link", "set", ifname, "up", "multicast", "on")


def main():
    if os.geteuid() != 0:
        print("FAIL this test makes network namespaces and needs root", flush=True)
        return 1
    for tool in ("avahi-daemon", "avahi-browse", "dbus-daemon"):
        if not shutil.which(tool):
            print(f"FAIL {tool} is missing (scripts/install-deps.sh installs it)", flush=True)
            return 1
    work = tempfile.mkdtemp(prefix="kestro-mdns-")
    try:
        make_network()
        bus_socket = os.path.join(work, "system_bus_socket")
        with open(os.path.join(work, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(socket=bus_socket))
        with open(os.path.join(work, "avahi.conf"), "w") as f:
            f.write(AVAHI_CONFIG.format(pid=PID))
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + bus_socket,
                   KESTRO_CONFIG_DIR=os.path.join(work, "config"), KESTRO_DATA_DIR=os.path.join(work, "data"))

        start("dbus", in_ns(NS_SCAN, "dbus-daemon", "--config-file=" + os.path.join(work, "bus.conf"), "--nofork"),
              env, work)
        wait_until("the private system bus", lambda: os.path.exists(bus_socket), 10)
        # avahi-daemon keeps its pid file and socket in /run: a /run of its own, so that nothing of
        # the machine's is touched.
        start("avahi", in_ns(NS_SCAN, "unshare", "--mount", "--propagation", "private", "sh", "-c",
                             "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && "
                             "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " + os.path.join(work, "avahi.conf")),
              env, work)
        avahi_up = wait_until("avahi-daemon on the private bus",
                              lambda: run(*in_ns(NS_SCAN, "avahi-browse", "-at", "-p"), check=False, env=env,
                                          timeout=10).returncode == 0, 20)
        expect(avahi_up, "avahi-daemon answers on the private system bus")

        start("box-scan", in_ns(NS_SCAN, TVBOX, "--listen", SCAN_IP + ":5555", "--allow-non-loopback", "--auth", "off",
                                "--model", "Bedroom Box", "--mdns", "卧室盒子", "--data-dir", os.path.join(work, "box1"),
                                "--events", os.path.join(work, "box1.events")), env, work)
        start("box-tv", in_ns(NS_TV, TVBOX, "--listen", TV_IP + ":5555", "--allow-non-loopback", "--auth", "accept",
                              "--data-dir", os.path.join(work, "box2"), "--events", os.path.join(work, "box2.events")),
              dict(os.environ), work)
        # Debian's Python, where python3-zeroconf is installed.
        zeroconf = start("zeroconf", in_ns(NS_TV, "/usr/bin/python3", "-c", ZEROCONF, TV_IP), dict(os.environ), work)
        expect(wait_until("zeroconf to register", lambda: "registered" in open(os.path.join(work, "zeroconf.log")).read()
                          or zeroconf.poll() is not None, 30) and zeroconf.poll() is None,
               "python3-zeroconf registered the TV's services")

        def browsed():
            result = run(*in_ns(NS_SCAN, "avahi-browse", "-rpt", "_adb._tcp"), check=False, env=env, timeout=20)
            return [unescaped(line) for line in result.stdout.splitlines() if line.startswith("=")]
        expect(wait_until("the box's own advertisement", lambda: any("卧室盒子" in line and SCAN_IP in line
                                                                     for line in browsed()), 20),
               "avahi-browse sees the virtual box's _adb._tcp advertisement")

        scan = run(*in_ns(NS_SCAN, KESTRO, "scan", "--interface", "vscan", "--json"), check=False, env=env, timeout=120)
        expect(scan.returncode == 0, f"kestro scan --json ends well ({scan.returncode}): {scan.stderr}")
        listed = {entry["box"]: entry for entry in (json.loads(line) for line in scan.stdout.splitlines() if line.strip())}
        tv = listed.get(TV_IP, {})
        expect({"name": "客厅电视", "source": "_googlecast._tcp", "model": "Chromecast"} in (tv.get("mdns_names") or []),
               f"the TV's friendly name and its source: {tv}")
        expect(tv.get("needs_authorization") is True and tv.get("model") == "Android TV",
               "the TV asked for authentication and got none from the scan")
        own = listed.get(SCAN_IP, {})
        expect(own.get("model") == "Bedroom Box" and {"name": "卧室盒子", "source": "_adb._tcp"} in (own.get("mdns_names") or []),
               f"the virtual box's model and its mDNS name: {own}")

        human = run(*in_ns(NS_SCAN, KESTRO, "scan", "--interface", "vscan"), check=False, env=env, timeout=120)
        tv_lines = [line for line in human.stdout.splitlines() if line.startswith(TV_IP + " ")]
        expect(len(tv_lines) == 1 and "客厅电视" in tv_lines[0] and "_googlecast._tcp" in tv_lines[0],
               f"kestro scan lists the TV as 客厅电视 with its source: {human.stdout!r}")

        # Without avahi-daemon the scan says so once and goes on.
        no_bus = dict(env, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-bus"))
        alone = run(*in_ns(NS_SCAN, KESTRO, "scan", "--interface", "vscan", "--json"), check=False, env=no_bus, timeout=120)
        expect(alone.returncode == 0 and alone.stderr.count("avahi-daemon") == 1,
               f"without avahi-daemon the scan says so once: {alone.stderr!r}")
        expect(TV_IP in [json.loads(line)["box"] for line in alone.stdout.splitlines() if line.strip()],
               "and still lists the boxes")

        events = open(os.path.join(work, "box2.events")).read()
        expect('"event":"auth"' not in events and '"event":"cnxn"' in events,
               "the TV's event log shows the scans' CNXN and no login")
    finally:
        for name, process, log in reversed(processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            log.close()
        if failures:
            for name, _, _ in processes:
                path = os.path.join(work, name + ".log")
                print(f"--- {name}.log\n" + open(path, errors="replace").read()[-2000:], flush=True)
        for ns in (NS_SCAN, NS_TV, NS_LAN):
            for inside in run("ip", "netns", "pids", ns, check=False).stdout.split():
                run("kill", "-9", inside, check=False)
            run("ip", "netns", "del", ns, check=False)
        shutil.rmtree(work, ignore_errors=True)
    print("mdns namespace test: " + ("FAILED: " + "; ".join(failures) if failures else "passed"), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
