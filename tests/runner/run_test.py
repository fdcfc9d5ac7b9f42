"""The test runner on a CTest folder of stand-in tests: it passes CTest's result on, lists each
skipped test with its reason, stops what a test left running and removes what the tests left in
their temporary folder.

    python3 -m unittest run_test
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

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
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/environ" % entry, "rb") as environ:
                    if self.mark.encode() in environ.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def run_tests(self, tests):
        test_dir = os.path.join(self.scratch, "ctest")
        os.makedirs(test_dir)
        with open(os.path.join(test_dir, "CTestTestfile.cmake"), "w") as testfile:
            for name, command, properties in tests:
                testfile.write('add_test(%s "/bin/sh" "-c" "%s")\n' % (name, command.replace("\\", "\\\\")
                                                                         .replace('"', '\\"').replace("$", "\\$")))
                if properties:
                    testfile.write("set_tests_properties(%s PROPERTIES %s)\n" % (name, properties))
        env = dict(os.environ, TMPDIR=self.tmp)
        env.update([self.mark.split("=")])
        done = subprocess.run([sys.executable, RUNNER, test_dir, "--output-on-failure"], env=env,
                              capture_output=True, text=True, timeout=120)
        self.addCleanup(lambda: [os.kill(pid, 9) for pid in self.marked()])
        return done

    def test_result_skips_leftover_processes_and_files(self):
        done = self.run_tests(TESTS)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        report = [line for line in done.stderr.splitlines() if line.startswith("[test]")]
        self.assertEqual(report, [
            "[test] still running after the tests ended, stopped: sleep",
            "[test] skipped 4 tests:",
            "[test]   googletest_skip: no JSON test suite at /x",
            "[test]   googletest_skip_without_message: no reason given",
            "[test]   unittest_skip: no tray host here",
            "[test]   group_stand_in: the end-to-end tests were left out on request",
            "[test] removed what the tests left in the temporary folder: left-file, left-folder",
        ])
        self.assertIn("100% tests passed", done.stdout)
        self.assertEqual(self.marked(), [])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_failing_run_gives_ctest_status(self):
        done = self.run_tests([("passes", "true", ""), ("fails", "echo broken; exit 1", "")])
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("broken", done.stdout)
        self.assertIn("fails (Failed)", done.stdout)
        self.assertNotIn("[test] skipped", done.stderr)


if __name__ == "__main__":
    unittest.main()
