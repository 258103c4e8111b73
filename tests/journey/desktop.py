"""A desktop of the test's own: an X server (Xvfb), a D-Bus session with the accessibility bus,
a person's pointer and keyboard (xdotool, which sends XTest events) and screenshots.

What is on screen is read the way a screen reader reads it: Qt's accessibility tree through
AT-SPI. Every element has a role, a name (the text a person sees) and a place on the screen; a
click goes to the middle of that place.
"""

import os
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass


class JourneyError(AssertionError):
    pass


def wait_until(condition, timeout, what, interval=0.05):
    """Polls `condition` until it returns something true, at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise JourneyError(f"waited {timeout:g} s for {what}")
        time.sleep(interval)


def stop_process(process, timeout=10):
    """Ends a process that was started in a session of its own, with what it started, if it still runs."""
    if process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def require(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        raise JourneyError("missing programs: " + ", ".join(missing) +
                           " (scripts/install-deps.sh installs them)")


@dataclass
class Element:
    role: str
    name: str
    description: str
    x: int
    y: int
    width: int
    height: int
    enabled: bool = True
    checked: bool = False
    focused: bool = False

    @property
    def centre(self):
        return (self.x + self.width // 2, self.y + self.height // 2)

    def __str__(self):
        return f"[{self.role}] {self.name!r} at {self.x},{self.y} {self.width}x{self.height}"


class Desktop:
    """Starts Xvfb and a D-Bus session; stop() ends everything it started."""

    def __init__(self, workdir, width=480, height=900):
        require("Xvfb", "xdotool", "import", "dbus-daemon")
        self.workdir = workdir
        self.env = dict(os.environ)
        self._processes = []
        try:
            self._start_x(width, height)
            self._start_dbus()
            self.env["XDG_RUNTIME_DIR"] = self._private_dir("runtime")
            # The AT-SPI client library reads these when it starts.
            os.environ.update({k: self.env[k] for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")})
            import gi
            gi.require_version("Atspi", "2.0")
            from gi.repository import Atspi
            self.atspi = Atspi
        except BaseException:
            # No one else can stop what was started before the failure (the X server, D-Bus).
            self.stop()
            raise

    def _private_dir(self, name):
        path = os.path.join(self.workdir, name)
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.chmod(path, 0o700)
        return path

    def _start_x(self, width, height):
        # The machine's network namespace may be shared with other desktops: an X server elsewhere
        # that holds the abstract socket of the display number ours was given would take our
        # clients (libxcb tries that socket first). A display that a client cannot reach is kept
        # running while the next one is started, so that the next server is given another number.
        unusable = []
        try:
            for attempt in range(5):
                xvfb, display = self._launch_xvfb(width, height, attempt)
                env = dict(self.env, DISPLAY=display)
                reachable = subprocess.run(["xdotool", "getdisplaygeometry"], env=env, capture_output=True,
                                           timeout=30).returncode == 0
                if reachable:
                    self._processes.append(xvfb)
                    self.env["DISPLAY"] = display
                    return
                unusable.append(xvfb)
            raise JourneyError("no X server of ours could be reached (see xvfb-*.log)")
        finally:
            for xvfb in unusable:
                stop_process(xvfb)

    def _launch_xvfb(self, width, height, attempt):
        read_end, write_end = os.pipe()
        log = open(os.path.join(self.workdir, f"xvfb-{attempt}.log"), "w")
        xvfb = subprocess.Popen(
            ["Xvfb", "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp", "-displayfd", str(write_end)],
            pass_fds=(write_end,), stdout=log, stderr=log, start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            number = pipe.readline().strip()
        if not number:
            stop_process(xvfb)
            raise JourneyError(f"Xvfb did not start (see xvfb-{attempt}.log)")
        return xvfb, ":" + number.decode()

    def _start_dbus(self):
        read_end, write_end = os.pipe()
        log = open(os.path.join(self.workdir, "dbus.log"), "w")
        # Its own process group: the accessibility bus and registry that it starts on demand end with it.
        dbus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", f"--print-address={write_end}"],
            pass_fds=(write_end,), stdout=log, stderr=log, env=self.env, start_new_session=True)
        os.close(write_end)
        self._processes.append(dbus)
        with os.fdopen(read_end, "rb") as pipe:
            address = pipe.readline().strip()
        if not address:
            raise JourneyError("dbus-daemon did not start (see dbus.log)")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address.decode()

    def stop(self):
        for process in reversed(self._processes):
            stop_process(process)

    # ---- a person's hands ----

    def xdotool(self, *args):
        result = subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True, text=True)
        if result.returncode != 0:
            raise JourneyError(f"xdotool {' '.join(map(str, args))} failed: {result.stderr.strip()}")
        return result.stdout

    def click(self, element_or_point):
        x, y = element_or_point.centre if isinstance(element_or_point, Element) else element_or_point
        self.xdotool("mousemove", "--sync", x, y, "click", 1)

    def press(self, element_or_point):
        """Presses the left button over the element and keeps it down (see release())."""
        x, y = element_or_point.centre if isinstance(element_or_point, Element) else element_or_point
        self.xdotool("mousemove", "--sync", x, y, "mousedown", 1)

    def release(self):
        self.xdotool("mouseup", 1)

    def drag(self, start, end, steps=12):
        """Presses at `start`, moves to `end` in small steps and lets go, as a finger swipes."""
        (x0, y0), (x1, y1) = start, end
        self.xdotool("mousemove", "--sync", x0, y0, "mousedown", 1)
        for k in range(1, steps + 1):
            self.xdotool("mousemove", "--sync", x0 + (x1 - x0) * k // steps, y0 + (y1 - y0) * k // steps)
            time.sleep(0.015)
        self.xdotool("mouseup", 1)

    def key(self, *keys):
        self.xdotool("key", "--delay", 60, *keys)

    def key_down(self, key):
        """Presses a key and keeps it down (see key_up()); the X server repeats it meanwhile."""
        self.xdotool("keydown", key)

    def key_up(self, key):
        self.xdotool("keyup", key)

    def type(self, text):
        self.xdotool("type", "--delay", 40, text)

    def focus(self, window_id):
        self.xdotool("windowfocus", "--sync", window_id)

    def window_id(self, title):
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=self.env,
                                capture_output=True, text=True)
        ids = result.stdout.split()
        return ids[0] if ids else None

    def screenshot(self, window_id, path):
        subprocess.run(["import", "-window", str(window_id), path], env=self.env, check=True, capture_output=True)

    # ---- what is on screen ----

    def application(self, name):
        desktop = self.atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == name:
                return app
        return None

    def elements(self, application):
        """Every element of the application that is on screen now."""
        found = []
        showing = self.atspi.StateType.SHOWING
        enabled = self.atspi.StateType.ENABLED
        checked = self.atspi.StateType.CHECKED
        focused = self.atspi.StateType.FOCUSED

        def walk(node):
            try:
                count = node.get_child_count()
                for i in range(count):
                    child = node.get_child_at_index(i)
                    if child is None:
                        continue
                    states = child.get_state_set()
                    if states.contains(showing):
                        extents = child.get_extents(self.atspi.CoordType.SCREEN)
                        if extents.width > 0 and extents.height > 0:
                            found.append(Element(child.get_role_name(), child.get_name() or "",
                                                 child.get_description() or "", extents.x, extents.y,
                                                 extents.width, extents.height, states.contains(enabled),
                                                 states.contains(checked), states.contains(focused)))
                    walk(child)
            except Exception:  # an element that went away while it was read
                pass

        # States come from the client library's cache, which keeps what the application announced;
        # a focus that moved without an announcement would read stale, so they are asked afresh.
        try:
            application.clear_cache()
        except Exception:
            pass
        walk(application)
        return found
