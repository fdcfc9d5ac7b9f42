"""Interrupting a test run leaves nothing behind.

Runs a few end-to-end tests (a session bus with the accessibility bus, WebKitWebDriver, the
development update service) through the test runner and through CTest alone, interrupts the run
once they have started their processes, and checks that no process of the run is left and that
its temporary folder is as it was. This process is the child subreaper of the runs, so whatever a
run leaves behind is adopted here, where it is found; a mark in the runs' environment finds
anything that left this tree all the same.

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

from process_table import descendants, marked, reap

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "run.py")
# Only end-to-end tests, so the run never includes this test.
SUBSET = r"^e2e\.test_(desktop|install)\."
INNER = "TORVI_INTERRUPT_TEST_INNER"
PR_SET_CHILD_SUBREAPER = 36
# Bounds, not timings: on a loaded machine an end-to-end test takes long to start its processes.
START_BOUND = 240
STOP_BOUND = 90


class InterruptedRunTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get(INNER):
            raise unittest.SkipTest("inside an interrupted run of its own")
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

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
        self.addCleanup(self.stop_leftovers)

    def leftovers(self, bound):
        """What is left of the run after up to `bound` seconds (processes may still be ending)."""
        deadline = time.monotonic() + bound
        while True:
            reap()
            left = {**descendants(), **marked(self.mark)}
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.2)

    def stop_leftovers(self):
        """After a failure: this run's processes go, so the next case and other runs start clean."""
        for number in (signal.SIGTERM, signal.SIGKILL):
            for pid in self.leftovers(0):
                try:
                    os.kill(pid, number)
                except ProcessLookupError:
                    pass
            time.sleep(1)
        reap()

    def start(self, command):
        env = dict(os.environ, TMPDIR=self.tmp)
        env[INNER] = self.mark.partition("=")[2]
        output = open(os.path.join(self.scratch, "output.txt"), "w+")
        self.addCleanup(output.close)
        # A session of its own, like a terminal's: a signal to its group is what Ctrl-C sends.
        run = subprocess.Popen(command, env=env, stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
        return run, output

    def wait_until_started(self, run, output):
        """Until the end-to-end tests have their X servers, session bus, WebKitWebDriver and
        temporary folders, and, for a while longer, the launcher and the update service too."""
        wanted, hoped = {"Xvfb", "dbus-daemon", "WebKitWebDriver"}, {"Launcher.exe", "torvi_dev_update_service"}
        deadline = time.monotonic() + START_BOUND
        while True:
            running = set(descendants().values())
            if wanted <= running and glob.glob(os.path.join(self.tmp, "**", "torvi-e2e-*"), recursive=True):
                deadline = min(deadline, time.monotonic() + 30)
                if hoped <= running or time.monotonic() > deadline:
                    return running
            elif run.poll() is not None or time.monotonic() > deadline:
                output.seek(0)
                self.fail("the end-to-end tests did not start their processes (running: %s):\n%s"
                          % (", ".join(sorted(running)), output.read()[-3000:]))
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
                self.assertEqual(self.leftovers(STOP_BOUND), {}, "%s left processes behind (%s ran):\n%s"
                                 % (what, ", ".join(sorted(running)), text[-3000:]))
                self.assertEqual(os.listdir(self.tmp), before, "%s left temporary files" % what)
                if said:
                    self.assertIn(said, text)
                    stopped = next(line for line in text.splitlines() if line.startswith("[test] stopped "))
                    for name in ("Xvfb", "dbus-daemon", "WebKitWebDriver"):
                        self.assertIn(name, stopped)


if __name__ == "__main__":
    unittest.main()
