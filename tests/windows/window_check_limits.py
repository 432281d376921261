#!/usr/bin/env python3
"""How tests/windows/window_check.py ends when a wait goes past its limit, without Wine: its
parts are replaced by small ones that wait on a real `sleep` with a limit of a second, each case
run as a process of its own (its exit code, its output, a SIGTERM).

- Wine hanging once (a wait marked as a Wine one past its limit): the part says so in one line,
  the later parts are not run, then the whole check is made again from the start, on a fresh
  work folder, and passes.
- Wine hanging every time: made again once only, then it gives up, exit 1.
- A step past its limit that is not Wine's (the program or the installer not answering), and a
  fault of the check itself: each is one failed line, no traceback, no second run, and the later
  parts still run.
- Stopped by SIGTERM (the script's overall limit): the summary all the same.

    window_check_limits.py
"""

import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

# The check's main(), its parts replaced by these. `marker` tells a fresh work folder: the first
# part leaves it, and finds it there if the folder was not made anew.
DRIVER = r"""
import sys
import time
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import window_check as w

work = Path(sys.argv[2])
behaviour = sys.argv[3]
runs = work.parent / "runs"


class Run(w.CheckRun):
    def part_first(self):
        marker = self.work / "marker"
        w.check(not marker.exists(), "the work folder is a fresh one")
        marker.write_text("x")
        with open(runs, "a") as f:
            f.write("run\n")

    def part_waits(self):
        number = len(runs.read_text().split())
        if behaviour == "hang-once" and number == 1 or behaviour == "hang-always":
            w.bounded(["sleep", "30"], "sleep 30 (Wine stands-in)", 1, hang=True)
        elif behaviour == "late":
            w.bounded(["sleep", "30"], "sleep 30 (the installer stands-in)", 1)
        elif behaviour == "term":
            time.sleep(30)
        w.check(True, "the wait ended in time")

    def part_fault(self):
        if behaviour == "late":
            {}["missing"]
        w.check(True, "no fault")

    def part_last(self):
        w.check(True, "the last part ran")


w.PARTS = [("first", "part_first", "first"), ("waits", "part_waits", "a wait"),
           ("fault", "part_fault", "a fault"), ("last", "part_last", "last")]
w.CheckRun = Run
sys.argv = ["window_check.py", "--portable", "p", "--installer", "i", "--work", str(work)]
sys.exit(w.main())
"""

CASES = [
    # behaviour, exit code, lines that must be in the output, lines that must not
    ("hang-once", 0,
     ["HANG [waits] sleep 30 (Wine stands-in): no answer within 1 s",
      "not run  fault", "not run  last",
      "the whole check again from the start, with a fresh Wine prefix",
      "(run 2 of at most 2)", "parts: 4 passed, 0 failed, 0 not run"],
     ["FAIL", "giving up", "Traceback"]),
    ("hang-always", 1,
     ["(run 2 of at most 2)", "HANG     waits", "not run  last", "giving up"],
     ["FAIL", "Traceback", "run 3"]),
    ("late", 1,
     ["FAIL [waits] sleep 30 (the installer stands-in): no answer within 1 s",
      "FAIL [fault] stopped by KeyError: 'missing' (trace in",
      "passed   last", "parts: 2 passed, 2 failed, 0 not run"],
     ["HANG", "run 2 of", "Traceback"]),
]


def check(ok, what, out=""):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok and out:
        print(out)
    return ok


def main():
    failed = 0
    with tempfile.TemporaryDirectory(prefix="plovarin-check-limits-") as tmp:
        for behaviour, code, present, absent in CASES:
            case = Path(tmp) / behaviour
            case.mkdir()
            start = time.monotonic()
            r = subprocess.run([sys.executable, "-c", DRIVER, str(HERE), str(case / "work"), behaviour],
                               capture_output=True, text=True, timeout=120)
            out = r.stdout + r.stderr
            missing = [line for line in present if line not in out]
            found = [line for line in absent if line in out]
            failed += not check(r.returncode == code and not missing and not found,
                                f"{behaviour}: exit {r.returncode} (wanted {code}), missing {missing}, "
                                f"unwanted {found}, {time.monotonic() - start:.0f} s", out)

        # The overall limit of scripts/package-windows stops the check with SIGTERM.
        case = Path(tmp) / "term"
        case.mkdir()
        proc = subprocess.Popen([sys.executable, "-c", DRIVER, str(HERE), str(case / "work"), "term"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 60
        while not (case / "runs").exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        try:
            out, _ = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
        wanted = ["STOP stopped by signal SIGTERM", "STOPPED  waits", "not run  last", "parts: 1 passed"]
        missing = [line for line in wanted if line not in out]
        failed += not check(proc.returncode == 1 and not missing and "Traceback" not in out,
                            f"SIGTERM: exit {proc.returncode}, summary printed (missing {missing})", out)
    print("all passed" if not failed else f"{failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
