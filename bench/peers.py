"""The peers of the benchmark runner besides the virtual boxes: a private adb server (its own HOME
and port, always killed) and a loopback echo server that measures the round trip the delay proxy
really adds."""

import os
import signal
import socket
import subprocess
import threading
import time

from benchlib import BenchError, free_port, median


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

    def connect(self, serial, timeout=30):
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
        """The server's peak RSS since it started or since reset_peak() (VmHWM)."""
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

    def reset_peak(self):
        """Starts the server's VmHWM over from its current RSS (needs to own the process or root)."""
        for pid in self.server_pids():
            try:
                with open(f"/proc/{pid}/clear_refs", "w") as f:
                    f.write("5")
            except OSError:
                pass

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
