"""Interrupting a test run leaves nothing behind.

Runs two end-to-end tests (a session bus with the accessibility bus, WebKitWebDriver with the
launcher, the development update service) through the test runner and through CTest alone; they
are held at their end until a signal comes (TORVI_E2E_HOLD), so however loaded the machine, the
run is interrupted while their processes run. It checks that no process of the run is left and
that its temporary folder is as it was. This process is the child subreaper of the runs, so
whatever a run leaves behind is adopted here, where it is found; a mark in the runs' environment
finds anything that left this tree all the same. Whatever ends this test, its run ends with it.

    TORVI_TEST_DIR=<build folder> python3 -m unittest interrupt_test
"""

import ctypes
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from process_table import descendants, end_all, marked, wait_until_gone

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "run.py")
# Only end-to-end tests, so the run never includes this test: together they start every program
# below.
SUBSET = (r"^e2e\.test_(desktop\.test_the_item_its_menu_and_its_actions"
          r"|install\.test_installing_from_the_page_shows_progress_and_places_the_files)$")
PROGRAMS = ("Xvfb", "dbus-daemon", "WebKitWebDriver", "Launcher.exe", "torvi_dev_update_service")
INNER = "TORVI_INTERRUPT_TEST_INNER"
PR_SET_CHILD_SUBREAPER = 36
PR_SET_PDEATHSIG = 1
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Bounds, not timings: on a loaded machine an end-to-end test takes long to start its processes.
START_BOUND = 240
STOP_BOUND = 90
_running = []  # the cases whose run has started and not been cleaned up


def _end_with_this_process():
    """In the child: SIGTERM when this test ends, however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def _stop_the_runs(number, frame):
    """Stopped itself, this test stops its run as that run's own signal would, then ends."""
    for stop in STOP_SIGNALS:
        signal.signal(stop, signal.SIG_IGN)
    for case in _running:
        case.stop_leftovers(grace=8)
        shutil.rmtree(case.scratch, ignore_errors=True)
    os._exit(128 + number)


class InterruptedRunTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get(INNER):
            raise unittest.SkipTest("inside an interrupted run of its own")
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        for number in STOP_SIGNALS:
            signal.signal(number, _stop_the_runs)

    def setUp(self):
        build = os.environ.get("TORVI_TEST_DIR")
        if not build or not os.path.isfile(os.path.join(build, "tests", "CTestTestfile.cmake")):
            raise RuntimeError("TORVI_TEST_DIR must name the build folder")
        self.scratch = tempfile.mkdtemp(prefix="torvi-interrupt-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        # A CTest folder of its own: the run's results and logs stay out of the build's.
        self.test_dir = os.path.join(self.scratch, "ctest")
        os.makedirs(self.test_dir)
        with open(os.path.join(self.test_dir, "CTestTestfile.cmake"), "w") as testfile:
            testfile.write('subdirs("%s")\n' % os.path.join(os.path.abspath(build), "tests"))
        self.tmp = os.path.join(self.scratch, "tmp")
        os.makedirs(self.tmp)
        self.mark = "%s=%s" % (INNER, uuid.uuid4().hex)
        self.run = None
        _running.append(self)
        self.addCleanup(_running.remove, self)
        self.addCleanup(self.stop_leftovers)

    def leftovers(self):
        return {**descendants(), **marked(self.mark)}

    def stop_leftovers(self, grace=0):
        """This run's processes go, after up to `grace` seconds for the run to stop them itself
        (SIGTERM to its session, as a terminal's signal): so the next case and other runs start
        clean."""
        if self.run and self.run.poll() is None and grace:
            try:
                os.killpg(self.run.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            wait_until_gone(self.leftovers, grace)
        end_all(self.leftovers, 2, 2)

    def start(self, command):
        env = dict(os.environ, TMPDIR=self.tmp, TORVI_E2E_HOLD="1")
        env[INNER] = self.mark.partition("=")[2]
        output = open(os.path.join(self.scratch, "output.txt"), "w+")
        self.addCleanup(output.close)
        # A session of its own, like a terminal's: a signal to its group is what Ctrl-C sends.
        self.run = subprocess.Popen(command, env=env, stdout=output, stderr=subprocess.STDOUT,
                                    start_new_session=True, preexec_fn=_end_with_this_process)
        return self.run, output

    def wait_until_started(self, run, output):
        """Until the end-to-end tests have made their temporary folders and every program of
        PROGRAMS was seen running (the tests hold them until the signal). Gives what ran."""
        seen = set()
        deadline = time.monotonic() + START_BOUND
        while True:
            running = set(descendants().values())
            seen |= running
            if seen >= set(PROGRAMS) and glob.glob(os.path.join(self.tmp, "**", "torvi-e2e-*"), recursive=True):
                return running
            if run.poll() is not None or time.monotonic() > deadline:
                output.seek(0)
                self.fail("the end-to-end tests did not start their processes within %d s (seen: %s; "
                          "not seen: %s):\n%s" % (START_BOUND, ", ".join(sorted(seen)) or "nothing",
                                                 ", ".join(p for p in PROGRAMS if p not in seen),
                                                 output.read()[-3000:]))
            time.sleep(0.2)

    def test_an_interrupted_run_stops_everything_and_removes_its_temporary_files(self):
        runner = [sys.executable, RUNNER, self.test_dir, "--output-on-failure", "-j", "5", "-R", SUBSET]
        ctest = ["ctest", "--test-dir", self.test_dir, "-j", "5", "-R", SUBSET]
        # (what runs, how it is interrupted, the exit code it ends with, what it says)
        cases = [
            ("the runner, Ctrl-C", runner, "group", signal.SIGINT, 130, "SIGINT: CTest stopped while running e2e."),
            ("the runner, SIGTERM", runner, "process", signal.SIGTERM, 143, "SIGTERM: CTest stopped while running e2e."),
            # CTest ends at once and leaves its tests running: each stops itself and what it started.
            ("CTest alone, Ctrl-C", ctest, "group", signal.SIGINT, -signal.SIGINT, None),
        ]
        for what, command, target, number, code, said in cases:
            with self.subTest(what):
                self.stop_leftovers()  # of a case that failed
                before = os.listdir(self.tmp)
                run, output = self.start(command)
                running = self.wait_until_started(run, output)
                (os.killpg if target == "group" else os.kill)(run.pid, number)
                try:
                    self.assertEqual(run.wait(timeout=STOP_BOUND), code)
                except subprocess.TimeoutExpired:
                    self.fail("the run did not end within %d s of %s" % (STOP_BOUND, number.name))
                output.seek(0)
                text = output.read()
                self.assertEqual(wait_until_gone(self.leftovers, STOP_BOUND), {},
                                 "%s left processes behind (%s ran):\n%s" % (what, ", ".join(sorted(running)),
                                                                             text[-3000:]))
                self.assertEqual(os.listdir(self.tmp), before, "%s left temporary files" % what)
                if said:
                    self.assertIn(said, text)
                    stopped = next(line for line in text.splitlines() if line.startswith("[test] stopped "))
                    for name in ("Xvfb", "dbus-daemon", "WebKitWebDriver"):  # alive from a test's start
                        self.assertIn(name, stopped)


if __name__ == "__main__":
    unittest.main()
