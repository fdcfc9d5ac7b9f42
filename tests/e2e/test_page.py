"""The page in the real launcher: what its start-up calls bring back, and a picture of the
Overview page as the player sees it (saved to docs/overview.png with TORVI_UPDATE_SCREENSHOT=1)."""

import os
import shutil
import subprocess
import time
import unittest

import harness
from harness import Desktop, Session, service_requests, wait_until

SCREENSHOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "overview.png")


class PageTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.log = os.path.join(self.desktop.root, "service.log")
        self.desktop.extra_env["TORVI_FAKE_SERVICE_LOG"] = self.log
        project = self.desktop.make_project_root()
        self.session = Session(self.desktop, ("--automation", "--project-root", project))
        self.addCleanup(self.session.close)
        self.session.wait_for_page()

    def test_start_up_calls_are_answered_and_rendered(self):
        session = self.session
        # launcher_status: the service's first request, and a page that knows the player is signed out.
        session.wait_for_text("#install-label", "Sign in to install")
        self.assertEqual(service_requests(self.log)[0], {"action": "status", "data": {}, "id": 1})
        self.assertEqual(session.text_of("#profile-name"), "Sign in")
        self.assertEqual(session.text_of("#install-heading"), "Install game")
        self.assertEqual(session.text_of("#install-note"), "Sign in to your account to continue.")
        self.assertFalse(session.execute("return document.getElementById('install-primary').disabled"))

        # check_launcher_update and check_game_update: both fail here (no update service listens). The
        # page then holds the launcher's update record instead and keeps no game record; neither
        # failure becomes an error notice.
        wait_until(lambda: session.execute("return !document.getElementById('settings-trigger').disabled"),
                   what="an idle page")
        update = session.invoke("launcher_update_status")["reply"]["value"]
        self.assertEqual(session.invoke("check_launcher_update", {"by_player": False})["reply"]["ok"], False)
        self.assertEqual(session.invoke("check_game_update")["reply"]["ok"], False)
        self.assertTrue(session.execute("return document.getElementById('launcher-notice').hidden"))
        self.assertEqual(session.text_of("#game-size .fact-text"), "Checking download size...")
        # What the settings dialog shows the moment it opens is what the start-up calls left behind.
        shown = session.execute("""
            document.getElementById('settings-trigger').click();
            const text = id => document.getElementById(id).textContent;
            return [text('launcher-version'), text('launcher-update-message'), text('game-update-message'),
                    text('installation-state'), text('server-name'), text('settings-user')];""")
        self.assertEqual(shown, ["Launcher " + update["current_version"], update["message"],
                                 "Game files are delivered through the Torvi Kalde CDN.",
                                 "No game installation found on this PC.", "Online", "Not signed in"])

    def test_records_reach_the_page_in_their_declared_order(self):
        session = self.session
        declared = {
            "launcher_status": ["username", "active_run", "can_play", "game_installed", "game_files_present",
                                "runtime_issue", "phase", "message", "server", "security_check_required"],
            "game_update_status": ["phase", "message", "downloaded", "total", "version", "available"],
            "launcher_update_status": ["current_version", "available_version", "notes", "phase", "message",
                                       "downloaded", "total"],
        }
        for cmd, members in declared.items():
            # What the page's own JSON.parse and JSON.stringify make of the answer, beside the text.
            seen = session.execute_async("""
                const done = arguments[arguments.length - 1];
                window.__TORVI_SHELL__.invoke(arguments[0], {}).then(text => {
                  const envelope = JSON.parse(text);
                  done({text, ok: envelope.ok, keys: Object.keys(envelope.value || {}),
                        again: JSON.stringify(envelope)});
                });""", cmd)
            self.assertTrue(seen["ok"], cmd + ": " + seen["text"])
            self.assertEqual(seen["keys"], members, cmd)
            self.assertTrue(seen["text"].startswith('{"ok":true,"value":{"' + members[0] + '":'), seen["text"])
            self.assertEqual(seen["again"], seen["text"], cmd)

    def test_overview_screenshot(self):
        session = self.session
        session.sign_in_through_dialog("player", "password123")
        session.wait_for_text("#install-label", "Install")
        session.execute_async("""
            const done = arguments[arguments.length - 1];
            const images = [...document.images].map(img => img.decode().catch(() => {}));
            Promise.all([document.fonts.ready, ...images]).then(() => done(true));""")
        session.execute("document.activeElement && document.activeElement.blur()")
        time.sleep(1)  # let the dialog's closing animation and the last paint settle
        window = wait_until(self.desktop.visible_windows, what="the window")[0]
        path = self.desktop.capture_window(window, os.path.join(self.desktop.root, "overview.png"))

        info = self.desktop.window_info(window)
        done = subprocess.run(["identify", "-format", "%w %h %k", path], capture_output=True, text=True,
                              timeout=30, check=True)
        width, height, colours = (int(v) for v in done.stdout.split())
        self.assertEqual((width, height), (int(info["Width"]), int(info["Height"])))
        self.assertGreater(colours, 1000, "a rendered page has far more than a few colours")

        if os.environ.get("TORVI_UPDATE_SCREENSHOT") == "1":
            os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
            shutil.copyfile(path, SCREENSHOT)


if __name__ == "__main__":
    unittest.main()
