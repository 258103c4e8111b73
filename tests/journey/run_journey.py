"""Runs one journey of the built kestro-app in a desktop of its own:

    python3 run_journey.py --app build/src/ui/app/kestro-app --tvbox build/tools/tvbox/kestro-tvbox \\
        --artifacts build/tests/journey/journey --scenario journey

Screenshots of every step go to ARTIFACTS/screenshots, with the logs of the app, the boxes and the
X server in ARTIFACTS/run. The exit status is 0 when every step passed.
"""

import argparse
import sys

from desktop import JourneyError
from journey import Journey
from scenarios import JOURNEYS


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True, help="the kestro-app executable")
    parser.add_argument("--tvbox", required=True, help="the kestro-tvbox executable")
    parser.add_argument("--artifacts", required=True, help="folder for screenshots and logs (emptied first)")
    parser.add_argument("--scenario", choices=sorted(JOURNEYS), default="journey")
    parser.add_argument("--timeout", type=float, default=60, help="longest wait for any one thing, in seconds")
    args = parser.parse_args()

    boxes, steps, *layout = JOURNEYS[args.scenario]
    try:
        Journey(args, boxes, **(layout[0] if layout else {})).run(steps)
    except JourneyError as error:
        print(f"journey {args.scenario} failed: {error}", file=sys.stderr)
        return 1
    print(f"journey {args.scenario}: {len(steps)} steps passed; screenshots in {args.artifacts}/screenshots")
    return 0


if __name__ == "__main__":
    sys.exit(main())
