"""The built kestro-app in the test's desktop, and what its window shows."""

import json
import os
import subprocess
import time

from desktop import JourneyError, stop_process, wait_until


class App:
    NAME = "kestro-app"
    TITLE = "Kestro"

    def __init__(self, desktop, executable, workdir, scan_prefix, timeout=60, geometry=None):
        """`geometry` ("x,y,width,height") is the window's place as a run before left it in the
        settings; without it the app picks its first-start size."""
        self.desktop = desktop
        self.timeout = timeout
        self.home = os.path.join(workdir, "home")
        self.config_dir = os.path.join(workdir, "config")
        self.data_dir = os.path.join(workdir, "data")
        os.makedirs(os.path.join(self.home, "Downloads"), exist_ok=True)
        if geometry:
            os.makedirs(self.config_dir, exist_ok=True)
            with open(os.path.join(self.config_dir, "defaults.json"), "w") as settings:
                json.dump({"strings": {"com.kestro.window.geometry": geometry}}, settings)
        env = dict(desktop.env)
        env.update({
            "HOME": self.home,
            "QT_QPA_PLATFORM": "xcb",
            # Qt offers its accessibility tree to AT-SPI only when asked to, or when a screen reader runs.
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "LANG": "C.UTF-8",
            # The X server has no GPU, so Qt Quick draws with its software renderer, as the UI tests
            # do. (Through OpenGL, Mesa would draw with llvmpipe, whose code generator keeps memory
            # until the process ends, in blocks that LeakSanitizer reports and cannot be told about.)
            "QT_QUICK_BACKEND": "software",
        })
        env.pop("QT_QPA_PLATFORMTHEME", None)
        self.log_path = os.path.join(workdir, "app.log")
        log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [executable, "--scan-prefix", scan_prefix, "--config-dir", self.config_dir, "--data-dir", self.data_dir],
            env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.window = self.wait(lambda: desktop.window_id(self.TITLE), "the window to open")
        desktop.focus(self.window)
        self.wait(lambda: desktop.application(self.NAME), "the window's accessibility tree")

    @property
    def downloads(self):
        return os.path.join(self.home, "Downloads")

    def log_tail(self, lines=40):
        with open(self.log_path, errors="replace") as log:
            return "".join(log.readlines()[-lines:])

    def check_running(self):
        status = self.process.poll()
        if status is not None:
            raise JourneyError(f"kestro-app ended with status {status}:\n{self.log_tail()}")

    def wait(self, condition, what, timeout=None):
        def check():
            self.check_running()
            return condition()
        return wait_until(check, timeout or self.timeout, what)

    # ---- the screen ----

    def elements(self):
        """What the window shows now, inside the window's frame."""
        application = self.desktop.application(self.NAME)
        if application is None:
            return []
        elements = self.desktop.elements(application)
        frame = next((e for e in elements if e.role == "frame"), None)
        if frame is None:
            return elements
        return [e for e in elements
                if e is frame or (frame.x <= e.centre[0] < frame.x + frame.width and
                                  frame.y <= e.centre[1] < frame.y + frame.height)]

    def find(self, name, role=None, exact=True, elements=None):
        """The elements on screen named `name` (or whose name contains it), top to bottom."""
        found = [e for e in (elements if elements is not None else self.elements())
                 if (e.name == name if exact else name in e.name) and (role is None or e.role == role)]
        return sorted(found, key=lambda e: (e.y, e.x))

    def shows(self, name, role=None, exact=True):
        return bool(self.find(name, role, exact))

    def wait_for(self, name, role=None, exact=True, timeout=None):
        """Waits until an element named `name` is on screen; returns the topmost."""
        def first():
            found = self.find(name, role, exact)
            return found[0] if found else None
        return self.wait(first, f"{name!r} on screen" + (f" as {role}" if role else ""), timeout)

    def wait_gone(self, name, role=None, exact=True, timeout=None):
        self.wait(lambda: not self.find(name, role, exact), f"{name!r} to leave the screen", timeout)

    def settled(self, name, role=None, exact=True, timeout=None, still=0.3):
        """The element once it can be used: enabled, and in the same place for `still` seconds (a
        page that slides in, or a sheet that moves up, takes no clicks on its way; on a loaded
        machine a frame may come late, so two looks a moment apart can both catch it mid-way)."""
        seen = {"element": None, "since": 0.0}

        def steady():
            found = [e for e in self.find(name, role, exact) if e.enabled]
            element = found[0] if found else None
            now = time.monotonic()
            if element is None or element != seen["element"]:
                seen["element"], seen["since"] = element, now
                return None
            return element if now - seen["since"] >= still else None
        return self.wait(steady, f"{name!r} to be usable" + (f" as {role}" if role else ""), timeout)

    def tap(self, name, role=None, exact=True):
        element = self.settled(name, role, exact)
        self.desktop.click(element)
        return element

    def focused(self):
        """The element that has the keyboard focus, if it is on screen. The focus scopes around it
        (the window's content, a page) count as focused too; the control is the innermost one."""
        focused = [e for e in self.elements() if e.focused]
        return min(focused, key=lambda e: e.width * e.height, default=None)

    def tab_to(self, name, role=None, limit=40):
        """Presses Tab until the element named `name` has the focus (at most `limit` times)."""
        for _ in range(limit):
            now = self.focused()
            if now is not None and now.name == name and (role is None or now.role == role):
                return now
            self.desktop.key("Tab")
            time.sleep(0.05)
        raise JourneyError(f"Tab never reached {name!r}; the focus is on {self.focused()}")

    def texts(self):
        return [e.name for e in self.elements() if e.name]

    def dump(self):
        return "\n".join(str(e) for e in self.elements())

    def screenshot(self, path):
        self.desktop.screenshot(self.window, path)

    # ---- the end ----

    def quit_with_keyboard(self):
        """Ctrl+Q, and the exit status once the app has ended."""
        self.desktop.key("ctrl+q")
        try:
            return self.process.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            raise JourneyError("kestro-app did not quit after Ctrl+Q")

    def stop(self):
        # SIGTERM quits the app as Ctrl+Q does; an app under ASan takes a while to report.
        stop_process(self.process, timeout=30)
