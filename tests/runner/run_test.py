"""The test runner on a CTest folder of stand-in tests: it passes CTest's result on, lists each
skipped test with its reason, stops what a test left running, below it or elsewhere with the
run's mark, naming each by its program, and removes what the tests left in their temporary
folder.

    python3 -m unittest run_test
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from process_table import marked

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")

# name, shell command, CTest properties
TESTS = [
    ("passes", "true", ""),
    ("googletest_skip", "printf '[ RUN      ] Suite.Case\\nsuite.cpp:53: Skipped\\nno JSON test suite at /x\\n\\n"
     "[  SKIPPED ] Suite.Case (0 ms)\\n'", 'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"'),
    ("googletest_skip_without_message", "printf 'suite.cpp:9: Skipped\\n\\n[  SKIPPED ] Suite.Other\\n'",
     'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"'),
    ("unittest_skip", "printf \"test_x (m.C.test_x) ... skipped 'no tray host here'\\n\\nOK (skipped=1)\\n\"",
     'SKIP_REGULAR_EXPRESSION "OK \\\\(skipped="'),
    ("group_stand_in", "echo 'skipped: the end-to-end tests were left out on request' >&2",
     'SKIP_REGULAR_EXPRESSION "^skipped: "'),
    ("leaves_a_process", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo started", ""),
    # A browser's helper writes its whole command line over its first argument.
    ("leaves_a_browser", "setsid bash -c 'exec -a \"/usr/lib/chromium/chromium --type=renderer --lang=en-US "
     "--field-trial-handle=3,i,1/2 /usr/lib/chromium/x\" sleep 300' </dev/null >/dev/null 2>&1 &", ""),
    # Asks for a process outside the runner's tree that carries the run's mark (as a bus that
    # starts a service would), and waits until it runs.
    ("leaves_a_process_outside", "env | grep '^TORVI_TEST_RUN_' > \"$RUNNER_TEST_HANDOFF/mark.tmp\" && "
     "mv \"$RUNNER_TEST_HANDOFF/mark.tmp\" \"$RUNNER_TEST_HANDOFF/mark\" && "
     "i=0; until [ -e \"$RUNNER_TEST_HANDOFF/started\" ] || [ $i -ge 600 ]; do sleep 0.1; i=$((i+1)); done", ""),
    ("leaves_files", "mkdir \"$TMPDIR/left-folder\" && touch \"$TMPDIR/left-file\"", ""),
]


class RunnerTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="torvi-runner-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.tmp = os.path.join(self.scratch, "tmp")
        os.makedirs(self.tmp)
        self.mark = "TORVI_RUNNER_TEST=" + uuid.uuid4().hex

    def marked(self):
        return list(marked(self.mark))

    def ctest_folder(self, name, tests):
        test_dir = os.path.join(self.scratch, name)
        os.makedirs(test_dir)
        with open(os.path.join(test_dir, "CTestTestfile.cmake"), "w") as testfile:
            for name, command, properties in tests:
                testfile.write('add_test(%s "/bin/sh" "-c" "%s")\n' % (name, command.replace("\\", "\\\\")
                                                                         .replace('"', '\\"').replace("$", "\\$")))
                if properties:
                    testfile.write("set_tests_properties(%s PROPERTIES %s)\n" % (name, properties))
        return [test_dir, "--output-on-failure"]

    def run_tests(self, tests, unread=False, then=()):
        """Runs the tests through the runner, and then the tests `then` in a run of their own;
        gives its result and the process that a test asked for outside the runner. With `unread`,
        no one reads the runner's output (the reader of its pipe has gone, as a pipe's reader
        stopped with it does)."""
        runs = self.ctest_folder("ctest", tests) + (["--then"] + self.ctest_folder("then", then) if then else [])
        handoff = os.path.join(self.scratch, "handoff")
        os.makedirs(handoff)
        env = dict(os.environ, TMPDIR=self.tmp, RUNNER_TEST_HANDOFF=handoff)
        env.update([self.mark.split("=")])
        self.addCleanup(lambda: [os.kill(pid, 9) for pid in self.marked()])
        streams = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if unread:
            read, write = os.pipe()
            os.close(read)
            streams = dict(stdout=write, stderr=write)
        with subprocess.Popen([sys.executable, RUNNER, *runs], env=env, text=True, **streams) as run:
            if unread:
                os.close(write)
            # The process a test asked for: a child of this test, not of the runner.
            outside = None
            while run.poll() is None and outside is None:
                try:
                    with open(os.path.join(handoff, "mark")) as mark:
                        entries = mark.read().split()
                except FileNotFoundError:
                    time.sleep(0.05)
                    continue
                outside = subprocess.Popen(["bash", "-c", "exec -a outside sleep 300"],
                                           env=dict(os.environ, **dict(entry.split("=", 1) for entry in entries)))
                self.addCleanup(outside.wait)
                self.addCleanup(lambda: outside.poll() is None and outside.kill())
                open(os.path.join(handoff, "started"), "w").close()
            stdout, stderr = run.communicate(timeout=120)
        return subprocess.CompletedProcess(run.args, run.returncode, stdout, stderr), outside

    def test_result_skips_leftover_processes_and_files(self):
        done, outside = self.run_tests(TESTS)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        report = [line for line in done.stderr.splitlines() if line.startswith("[test]")]
        self.assertEqual(report, [
            "[test] still running after the tests ended, stopped: chromium, outside, sleep",
            "[test] skipped 4 tests:",
            "[test]   googletest_skip: no JSON test suite at /x",
            "[test]   googletest_skip_without_message: no reason given",
            "[test]   unittest_skip: no tray host here",
            "[test]   group_stand_in: the end-to-end tests were left out on request",
            "[test] removed what the tests left in the temporary folder: left-file, left-folder",
        ])
        self.assertIn("100% tests passed", done.stdout)
        self.assertEqual(outside.wait(timeout=30), -signal.SIGTERM)
        self.assertEqual(self.marked(), [])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_failing_run_gives_ctest_status_after_the_next_run(self):
        done, _ = self.run_tests([("passes", "true", ""), ("fails", "echo broken; exit 1", "")],
                                 then=[("runs_next", "true", "")])
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("broken", done.stdout)
        self.assertIn("fails (Failed)", done.stdout)
        self.assertIn("runs_next ...", done.stdout)
        self.assertIn("[test] then: ctest --test-dir %s --output-on-failure" % os.path.join(self.scratch, "then"),
                      done.stderr)
        self.assertNotIn("[test] skipped", done.stderr)

    def test_a_run_whose_output_no_one_reads_still_cleans_up(self):
        done, outside = self.run_tests([test for test in TESTS if test[0].startswith(("passes", "leaves_"))],
                                       unread=True)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(outside.wait(timeout=30), -signal.SIGTERM)
        self.assertEqual(self.marked(), [])
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main()
