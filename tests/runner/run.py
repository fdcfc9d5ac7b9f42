#!/usr/bin/env python3
"""Runs CTest and cleans up after it, however the run ends (what ./dev test runs).

    run.py TEST_DIR [ctest arguments...]

CTest interrupted by a signal ends at once and leaves its tests running, so this process stands
between: it is the child subreaper of everything below it (what a test leaves running is adopted
here, not by init), and CTest with its tests runs in a process group of its own. SIGINT, SIGTERM
and SIGHUP stop that group (the end-to-end tests, each in a group of its own, get SIGTERM when
CTest ends and stop what they started); whatever still runs below this process a while later is
stopped too, and the run says what was stopped. The tests get a temporary folder of their own
(TMPDIR), removed at the end. Last, the run lists every test it skipped, with the reason.
"""

import collections
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

from process_table import descendants, reap

PR_SET_CHILD_SUBREAPER = 36
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
GRACE_AFTER_INTERRUPT = 20.0  # for the end-to-end tests to stop their own processes
GRACE_AFTER_RUN = 3.0
GRACE_AFTER_SIGTERM = 5.0


def say(text):
    print("[test] " + text, file=sys.stderr, flush=True)


def signal_each(pids, number):
    for pid in pids:
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass


def wait_for_descendants(seconds):
    deadline = time.monotonic() + seconds
    while True:
        reap()
        left = descendants()
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.1)


def stop_descendants(grace):
    """Waits `grace` seconds for what runs below this process to end, then stops the rest:
    SIGTERM, SIGKILL a few seconds later. Gives the names of what had to be stopped."""
    left = wait_for_descendants(grace)
    if not left:
        return []
    signal_each(left, signal.SIGTERM)
    signal_each(wait_for_descendants(GRACE_AFTER_SIGTERM), signal.SIGKILL)
    wait_for_descendants(GRACE_AFTER_SIGTERM)
    return sorted(left.values())


def counted(names):
    return ", ".join(name if count == 1 else "%s ×%d" % (name, count)
                     for name, count in sorted(collections.Counter(names).items()))


def remove_folder(folder):
    """Removes the tests' temporary folder; gives the names of what the tests left in it."""
    left = sorted(os.listdir(folder))
    shutil.rmtree(folder, ignore_errors=True)
    if os.path.exists(folder):  # a test interrupted between `chattr +i` and `chattr -i`
        subprocess.run(["chattr", "-R", "-i", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(folder, ignore_errors=True)
    if os.path.exists(folder):
        say("could not remove %s" % folder)
    return left


def skip_reason(output):
    """The reason a skipped test gave: GoogleTest's message after "Skipped", unittest's
    "skipped '…'", a line starting with "skipped: ", else the output's last line."""
    lines = [line.rstrip() for line in output.splitlines()]
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") or line == "Skipped":
            message = []
            for following in lines[i + 1:]:
                if not following or following.startswith("[  SKIPPED ]"):
                    break
                message.append(following.strip())
            return " ".join(message) or "no reason given"
        found = re.search(r"\.\.\. skipped '(.*)'$", line)
        if found:
            return found.group(1)
        if line.startswith("skipped: "):
            return line[len("skipped: "):]
    return next((line for line in reversed(lines) if line.strip()), "no reason given")


def report_skipped(junit):
    try:
        cases = ElementTree.parse(junit).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError):
        return
    skipped = [(case.get("name"), "disabled" if case.get("status") == "disabled" else
                skip_reason(case.findtext("system-out") or ""))
               for case in cases if case.get("status") in ("notrun", "disabled")]
    if skipped:
        say("skipped %d test%s:" % (len(skipped), "" if len(skipped) == 1 else "s"))
        for name, reason in skipped:
            say("  %s: %s" % (name, reason))


class Run:
    START = re.compile(r"^\s*Start\s+\d+: (\S+)$")
    END = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) ")

    def __init__(self):
        self.ctest = None
        self.interrupted = None
        self.seen = {}  # what ran below this process when the signal came
        self.running = []  # names of the tests started and not finished, in start order

    def start(self, test_dir, arguments, tmp):
        self.junit = os.path.join(os.path.abspath(test_dir), "Testing", "Temporary", "LastTestResults.xml")
        os.makedirs(os.path.dirname(self.junit), exist_ok=True)
        if os.path.exists(self.junit):
            os.remove(self.junit)
        self.ctest = subprocess.Popen(
            ["ctest", "--test-dir", test_dir, "--output-junit", self.junit, *arguments],
            env=dict(os.environ, TMPDIR=tmp), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, process_group=0)
        if self.interrupted is not None:
            self.stop(self.interrupted, None)

    def stop(self, number, frame):
        if self.interrupted is None:
            self.interrupted = number
            self.seen = descendants()
        if self.ctest:
            try:
                os.killpg(self.ctest.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def relay_output(self):
        """CTest's output, passed on line by line; notes which tests run."""
        for raw in self.ctest.stdout:
            sys.stdout.buffer.write(raw)
            sys.stdout.flush()
            line = raw.decode(errors="replace").rstrip("\n")
            if started := self.START.match(line):
                self.running.append(started.group(1))
            elif ended := self.END.match(line):
                if ended.group(1) in self.running:
                    self.running.remove(ended.group(1))
        return self.ctest.wait()


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    run = Run()
    for number in STOP_SIGNALS:
        signal.signal(number, run.stop)
    tmp = tempfile.mkdtemp(prefix="torvi-tests-")
    # Like /tmp: tests that run a program as another user make their folders in it too.
    os.chmod(tmp, 0o1777)
    run.start(argv[1], argv[2:], tmp)
    status = run.relay_output()
    for number in STOP_SIGNALS:
        signal.signal(number, signal.SIG_IGN)

    if run.interrupted is not None:
        name = signal.Signals(run.interrupted).name
        say("%s: CTest stopped%s" % (name, " while running " + ", ".join(run.running) if run.running else ""))
        forced = stop_descendants(GRACE_AFTER_INTERRUPT)
        say("stopped %s" % (counted(run.seen.values()) or "nothing"))
        if forced:
            say("of which still running %.0f s after CTest ended: %s" % (GRACE_AFTER_INTERRUPT, counted(forced)))
    else:
        forced = stop_descendants(GRACE_AFTER_RUN)
        if forced:
            say("still running after the tests ended, stopped: %s" % counted(forced))
        report_skipped(run.junit)
    left = remove_folder(tmp)
    if left:
        say("removed what the tests left in the temporary folder: %s" % ", ".join(left[:10])
            + (" and %d more" % (len(left) - 10) if len(left) > 10 else ""))
    return 128 + run.interrupted if run.interrupted is not None else status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
