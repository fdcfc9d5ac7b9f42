#!/usr/bin/env python3
"""Runs CTest and cleans up after it, however the run ends (what ./dev test runs).

    run.py TEST_DIR [ctest arguments...] [--then TEST_DIR [ctest arguments...]]...

Each TEST_DIR is one CTest run, one after the other; the status is the first failing run's.
CTest interrupted by a signal ends at once and leaves its tests running, so this process stands
between: it is the child subreaper of everything below it (what a test leaves running is adopted
here, not by init), and CTest with its tests runs in a process group of its own. SIGINT, SIGTERM
and SIGHUP stop that group (the end-to-end tests, each in a group of its own, get SIGTERM when
CTest ends and stop what they started). However the run ends, whatever still runs below this
process a while later, or carries the run's mark in its environment (a variable of this run's
own that every process of the run inherits, so that what left the tree is found too), is
stopped, and the run says what was stopped. The tests get a temporary folder of their own
(TMPDIR), removed at the end. Last, the run lists every test it skipped, with the reason. An
interrupted run is the last.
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
import uuid
import xml.etree.ElementTree as ElementTree

from process_table import descendants, end_all, marked, wait_until_gone

PR_SET_CHILD_SUBREAPER = 36
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# An interrupted run ends within about 15 s of the signal: the end-to-end tests stop their own
# processes meanwhile, and what is left then is stopped here.
GRACE_AFTER_INTERRUPT = 10.0
GRACE_AFTER_RUN = 3.0
GRACE_AFTER_SIGTERM = 3.0
GRACE_AFTER_SIGKILL = 2.0


def quiet(stream):
    """Once no one reads the stream (a pipe's reader stopped with the run), it goes nowhere: the
    clean-up goes on, and the exit status stays the run's."""
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, stream.fileno())
    os.close(null)


def say(text):
    try:
        print("[test] " + text, file=sys.stderr, flush=True)
    except OSError:
        quiet(sys.stderr)


def stop_leftovers(find, grace):
    """Waits `grace` seconds for what `find()` gives to end, then stops the rest. Gives the names
    of what had to be stopped."""
    if not wait_until_gone(find, grace):
        return []
    return sorted(end_all(find, GRACE_AFTER_SIGTERM, GRACE_AFTER_SIGKILL).values())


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

    def __init__(self, test_dir, arguments):
        self.test_dir = test_dir
        self.arguments = arguments
        self.ctest = None
        self.junit = None
        self.interrupted = None
        self.seen = {}  # what ran below this process when the signal came
        self.running = []  # names of the tests started and not finished, in start order
        self.mark = "TORVI_TEST_RUN_%s=1" % uuid.uuid4().hex
        self.relaying = True

    def processes(self):
        """{pid: program name} of what this run started and still runs."""
        return {**descendants(), **marked(self.mark)}

    def start(self, tmp):
        self.junit = os.path.join(os.path.abspath(self.test_dir), "Testing", "Temporary", "LastTestResults.xml")
        os.makedirs(os.path.dirname(self.junit), exist_ok=True)
        if os.path.exists(self.junit):
            os.remove(self.junit)
        env = dict(os.environ, TMPDIR=tmp)
        env.update([self.mark.split("=")])
        self.ctest = subprocess.Popen(
            ["ctest", "--test-dir", self.test_dir, "--output-junit", self.junit, *self.arguments],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, process_group=0)
        if self.interrupted is not None:
            self.stop(self.interrupted)

    def stop(self, number):
        if self.interrupted is None:
            self.interrupted = number
            self.seen = self.processes()
        if self.ctest:
            try:
                os.killpg(self.ctest.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def relay_output(self):
        """CTest's output, passed on line by line; notes which tests run."""
        for raw in self.ctest.stdout:
            if self.relaying:
                try:
                    sys.stdout.buffer.write(raw)
                    sys.stdout.flush()
                except OSError:
                    self.relaying = False
                    quiet(sys.stdout)
            line = raw.decode(errors="replace").rstrip("\n")
            if started := self.START.match(line):
                self.running.append(started.group(1))
            elif ended := self.END.match(line):
                if ended.group(1) in self.running:
                    self.running.remove(ended.group(1))
        return self.ctest.wait()

    def run(self):
        """Runs CTest to its end and cleans up after it; gives the status."""
        tmp = tempfile.mkdtemp(prefix="torvi-tests-")
        # Like /tmp: tests that run a program as another user make their folders in it too.
        os.chmod(tmp, 0o1777)
        status = 1
        try:
            self.start(tmp)
            status = self.relay_output()
        finally:
            # Whatever ended the relay, nothing of the run outlives this process.
            status = self.finish(status, tmp)
        return status

    def finish(self, status, tmp):
        if self.interrupted is not None:
            name = signal.Signals(self.interrupted).name
            say("%s: CTest stopped%s" % (name, " while running " + ", ".join(self.running) if self.running else ""))
            forced = stop_leftovers(self.processes, GRACE_AFTER_INTERRUPT)
            say("stopped %s" % (counted(self.seen.values()) or "nothing"))
            if forced:
                say("of which still running %.0f s after CTest ended: %s" % (GRACE_AFTER_INTERRUPT, counted(forced)))
        else:
            forced = stop_leftovers(self.processes, GRACE_AFTER_RUN)
            if forced:
                say("still running after the tests ended, stopped: %s" % counted(forced))
            if self.junit:
                report_skipped(self.junit)
        left = remove_folder(tmp)
        if left:
            say("removed what the tests left in the temporary folder: %s" % ", ".join(left[:10])
                + (" and %d more" % (len(left) - 10) if len(left) > 10 else ""))
        return 128 + self.interrupted if self.interrupted is not None else status


def split_runs(arguments):
    """[(TEST_DIR, [ctest arguments...]), ...] of the command line's runs."""
    runs = [[]]
    for argument in arguments:
        if argument == "--then":
            runs.append([])
        else:
            runs[-1].append(argument)
    return [(run[0], run[1:]) for run in runs] if all(runs) else []


def main(argv):
    runs = [Run(test_dir, arguments) for test_dir, arguments in split_runs(argv[1:])]
    if not runs:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    current = []
    interrupted = []

    def stop(number, frame):
        interrupted.append(number)
        for run in current:
            run.stop(number)

    for number in STOP_SIGNALS:
        signal.signal(number, stop)
    status = 0
    for index, run in enumerate(runs):
        current[:] = [run]
        if interrupted:  # between two runs
            return 128 + interrupted[0]
        if index:
            say("then: ctest --test-dir %s %s" % (run.test_dir, " ".join(run.arguments)))
        result = run.run()
        if run.interrupted is not None:
            return result
        status = status or result
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
