"""A run of the app as a person uses it: numbered steps, each followed by a screenshot, with what
the screen shows and what the box received checked after every step.

A journey is a list of step functions, each taking the Journey; adding a step is adding a function
to a list (see scenarios.py).
"""

import hashlib
import os
import shutil
import traceback

from app import App
from boxes import Boxes
from desktop import Desktop, JourneyError


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class Journey:
    def __init__(self, args, boxes, screen=(480, 900), geometry="0,0,390,844"):
        """`boxes` maps the last number of each box's address to its kestro-tvbox settings; the
        X server's screen is `screen` (width, height) and the window starts at `geometry`."""
        self.artifacts = args.artifacts
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(os.path.join(self.artifacts, "screenshots"))
        self.workdir = os.path.join(self.artifacts, "run")
        os.makedirs(self.workdir)
        self.timeout = args.timeout
        self.step_number = 0
        self.desktop = None
        self.boxes = None
        self.app = None
        try:
            self.desktop = Desktop(self.workdir, *screen)
            self.boxes = Boxes(args.tvbox, self.workdir, boxes)
            self.app = App(self.desktop, args.app, self.workdir, self.boxes.prefix, timeout=self.timeout,
                           geometry=geometry)
        except BaseException:
            self.stop()
            raise

    def run(self, steps):
        """Runs the steps in order; on a failure keeps a screenshot and the screen's contents."""
        try:
            for step in steps:
                self.step_number += 1
                name = f"{self.step_number:02d}-{step.__name__.replace('_', '-')}"
                print(f"== {name}", flush=True)
                try:
                    step(self)
                except BaseException:
                    self.keep_failure(name)
                    raise
                self.screenshot(name)
        finally:
            self.stop()

    def screenshot(self, name):
        if self.app and self.app.process.poll() is None:
            self.app.screenshot(os.path.join(self.artifacts, "screenshots", name + ".png"))

    def keep_failure(self, name):
        try:
            self.screenshot(name + "-FAILED")
            with open(os.path.join(self.artifacts, name + "-FAILED.txt"), "w") as report:
                report.write(traceback.format_exc())
                report.write("\n== on screen\n" + (self.app.dump() if self.app else ""))
                report.write("\n\n== app log\n" + (self.app.log_tail(200) if self.app else ""))
        except Exception as error:  # the report must not hide the failure itself
            print(f"could not keep the failure's report: {error}")

    def stop(self):
        for part in (self.app, self.boxes, self.desktop):
            if part is not None:
                try:
                    part.stop()
                except Exception as error:
                    print(f"stopping {type(part).__name__}: {error}")

    # ---- helpers for steps ----

    def expect(self, condition, what):
        if not condition:
            raise JourneyError(what)

    def wait_for_box(self, what, condition, timeout=None):
        return self.boxes.wait_for(what, condition, timeout or self.timeout)
