"""The launcher and its launcher service, both real processes: the start of the service by the
page's first status request, the status poll, signing in through the page, and the graceful exit
of a second start with --quit, which the service may allow or refuse."""

import os
import time
import unittest

import harness
from harness import Desktop, Session, service_requests, wait_until

SERVICE_NAME = "torvi-launcher-bridge.exe"


def service_desktop(**env):
    """A desktop whose fake service logs to <root>/service.log, with a project root ready."""
    desktop = Desktop()
    desktop.service_log = os.path.join(desktop.root, "service.log")
    desktop.extra_env.update(TORVI_FAKE_SERVICE_LOG=desktop.service_log, **env)
    desktop.project = desktop.make_project_root()
    return desktop


def actions(desktop):
    return [request["action"] for request in service_requests(desktop.service_log)]


class ServiceSessionTest(unittest.TestCase):
    """One launcher for the class, driven through WebDriver."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = service_desktop(PYTHONPATH="/opt/elsewhere/python", PYTHONHOME="/opt/elsewhere")
        # Given in a roundabout form, so the canonical form the service gets is a real change.
        cls.given_root = os.path.join(cls.desktop.project, "..", "project", ".")
        try:
            cls.session = Session(cls.desktop, ("--automation", "--project-root", cls.given_root))
            cls.session.wait_for_page()
        except BaseException:
            cls.desktop.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.desktop.close()

    def start_record(self):
        return wait_until(lambda: next((r for r in harness.read_service_log(self.desktop.service_log)
                                        if r["event"] == "start"), None), what="the service to start")

    def test_service_gets_its_command_line_working_folder_and_environment(self):
        record = self.start_record()
        root = os.path.realpath(self.desktop.project)
        runtime = os.path.join(harness.runtime_folder(self.desktop.local_app_data, root), "Runtime")
        self.assertEqual(record["argv"], ["--project-root", root, "--managed-runtime", runtime])
        self.assertEqual(record["cwd"], root)
        self.assertEqual(os.path.realpath(record["program"]),
                         os.path.join(os.path.dirname(os.path.realpath(harness.launcher_path())), SERVICE_NAME))
        self.assertEqual(record["environment"], {"PYTHONPATH": None, "PYTHONHOME": None})
        self.assertEqual(record["descriptors"], [0, 1, 2])
        self.assertEqual(record["stderr"], "/dev/null")
        # The launcher itself did have both variables, so the service lost them on the way.
        pids = self.desktop.launcher_pids()
        self.assertEqual(len(pids), 1)
        launcher_env = self.desktop.process_environment(pids[0])
        self.assertEqual(launcher_env.get("PYTHONPATH"), "/opt/elsewhere/python")
        self.assertEqual(launcher_env.get("PYTHONHOME"), "/opt/elsewhere")
        # The page's start-up status is the first request of the run.
        first = wait_until(lambda: service_requests(self.desktop.service_log), what="a request")[0]
        self.assertEqual(first, {"action": "status", "data": {}, "id": 1})

    def test_status_is_polled_every_two_seconds(self):
        wait_until(lambda: "status" in actions(self.desktop), what="the first status request")
        time.sleep(1)
        before = actions(self.desktop).count("status")
        time.sleep(8)
        polled = actions(self.desktop).count("status") - before
        self.assertGreaterEqual(polled, 2, "one status request about every 2 s, so about 4 in 8 s")
        self.assertLessEqual(polled, 6)

    def test_signing_in_through_the_dialog_shows_the_user_name(self):
        self.session.wait_for_text("#install-label", "Sign in to install")
        self.assertEqual(self.session.text_of("#profile-name"), "Sign in")
        self.session.sign_in_through_dialog("player", "password123")
        self.assertEqual(self.session.text_of("#profile-initial"), "P")
        self.assertEqual(self.session.text_of("#install-label"), "Install")
        logins = [line for line in (r.get("line") for r in harness.read_service_log(self.desktop.service_log))
                  if line and '"login"' in line]
        self.assertEqual(len(logins), 1)
        self.assertRegex(logins[0], r'^\{"action":"login","data":\{"password":"password123","username":"player"\},'
                                    r'"id":\d+\}$')
        # The poll now keeps the signed-in status.
        time.sleep(2.5)
        self.assertEqual(self.session.text_of("#profile-name"), "player")


class QuitTest(unittest.TestCase):
    """A second start with --quit asks the running launcher's service whether it may close."""

    def start_launcher(self, script=None, *args):
        self.desktop = service_desktop()
        self.addCleanup(self.desktop.close)
        if script is not None:
            path = os.path.join(self.desktop.root, "service.script")
            with open(path, "w") as out:
                out.write(script)
            self.desktop.extra_env["TORVI_FAKE_SERVICE_SCRIPT"] = path
        if "--background" in args:
            # A tray host shows the icon, so the window stays hidden.
            harness.start_session_bus(self.desktop)
            harness.TrayWatcher(self.desktop)
        launcher = self.desktop.spawn([harness.launcher_path(), "--project-root", self.desktop.project, *args])
        # The page's first status request starts the service, also in a hidden window.
        wait_until(lambda: "status" in actions(self.desktop), timeout=30, what="the page's status request")
        return launcher

    def second_start_with_quit(self):
        code, _, err = self.desktop.run_launcher("--quit")
        self.assertEqual(code, 0, err)
        wait_until(lambda: "shutdown" in actions(self.desktop), what="the shutdown request")
        shutdown = [r for r in service_requests(self.desktop.service_log) if r["action"] == "shutdown"]
        self.assertEqual(len(shutdown), 1)
        self.assertEqual(shutdown[0]["data"], {})

    def test_quit_ends_the_launcher_with_zero_when_the_service_lets_it_close(self):
        launcher = self.start_launcher()
        wait_until(self.desktop.visible_windows, what="the window to show")
        self.second_start_with_quit()
        self.assertEqual(launcher.wait(timeout=15), 0, launcher.stderr.read().decode(errors="replace"))

    def test_quit_keeps_the_launcher_running_and_shows_it_when_the_service_refuses(self):
        launcher = self.start_launcher('on shutdown data {"can_close":false}\n', "--background")
        time.sleep(1)
        self.assertEqual(self.desktop.visible_windows(), [])
        self.second_start_with_quit()
        wait_until(self.desktop.visible_windows, what="the refused exit to show the window")
        # The exit was called off: the launcher runs and its status requests reach the service again.
        after = len(service_requests(self.desktop.service_log))
        wait_until(lambda: "status" in actions(self.desktop)[after:], what="a status request after the refusal")
        self.assertIsNone(launcher.poll())
        self.assertEqual(len(self.desktop.visible_windows()), 1)


if __name__ == "__main__":
    unittest.main()
