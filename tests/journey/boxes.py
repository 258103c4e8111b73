"""Virtual TV boxes (kestro-tvbox) on loopback addresses, and what their event logs received."""

import json
import os
import random
import subprocess

from desktop import JourneyError, stop_process, wait_until


class Boxes:
    """One kestro-tvbox process hosting boxes on 127.0.X.<n>:5555 of a /24 picked at random."""

    def __init__(self, tvbox, workdir, boxes, attempts=5):
        """`boxes` maps the last number of each address to its settings ("model=…,auth=…")."""
        self.workdir = workdir
        self.events_file = os.path.join(workdir, "box-events.jsonl")
        for _ in range(attempts):
            self.prefix = f"127.0.{random.randint(16, 250)}"
            specs = [f"listen={self.prefix}.{last}:5555,{settings}" for last, settings in boxes.items()]
            command = [tvbox, "--data-dir", os.path.join(workdir, "boxes"), "--events", self.events_file]
            for spec in specs:
                command += ["--box", spec]
            self.log_path = os.path.join(workdir, "tvbox.log")
            log = open(self.log_path, "w")
            self.process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                wait_until(lambda: self._listening() >= len(boxes) or self.process.poll() is not None, 15,
                           "the boxes to listen")
            except JourneyError:
                self.stop()
                raise
            if self.process.poll() is None:
                return
            # Another run holds that network's port; try another network.
        raise JourneyError(f"kestro-tvbox did not start (see {self.log_path})")

    def _listening(self):
        with open(self.log_path) as log:
            return sum(1 for line in log if line.startswith("listening on"))

    def address(self, last):
        return f"{self.prefix}.{last}"

    def host(self, last):
        """How the boxes and the app name the box: "127.0.X.<last>:5555"."""
        return f"{self.address(last)}:5555"

    def events(self, name=None, box=None):
        """The events logged so far, oldest first; only those named `name`, of the box `box` (a host)."""
        if not os.path.exists(self.events_file):
            return []
        found = []
        with open(self.events_file, encoding="utf-8") as log:
            for line in log:
                line = line.strip()
                if not line:
                    continue
                try:
                    event = json.loads(line)
                except json.JSONDecodeError:
                    continue  # a line still being written
                if name is not None and event.get("event") != name:
                    continue
                if box is not None and event.get("box") != box:
                    continue
                found.append(event)
        return found

    def wait_for(self, what, condition, timeout=30):
        """Waits until `condition(events)` holds for the whole log; returns its result."""
        return wait_until(lambda: condition(self.events()), timeout, what)

    def stop(self):
        stop_process(self.process)


def count(events, name, **fields):
    return sum(1 for e in events if e.get("event") == name and all(e.get(k) == v for k, v in fields.items()))
