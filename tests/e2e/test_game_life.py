"""The game's life after an install, through the page of the real launcher: the update check's
sentence, the uninstall dialog, and the game shown as not installed afterwards, against the
development update service on the development build's addresses."""

import os
import unittest

import harness
from harness import Session, wait_until
from test_install import start_update_service


class GameLifeTest(unittest.TestCase):
    def setUp(self):
        start_update_service(self, lambda release: None)
        self.session = Session(self.desktop, ("--automation", "--project-root", self.project))
        self.addCleanup(self.session.close)
        self.session.wait_for_page()

    def settings_text(self, element_id):
        return self.session.text_of("#" + element_id)

    def test_check_then_uninstall_with_confirmation_leaves_only_the_launcher(self):
        session = self.session
        root = os.path.realpath(self.project)
        game_files = os.path.join(root, "GameFiles")
        runtime = harness.runtime_folder(self.desktop.local_app_data, root)
        beside = os.path.join(root, "notes.txt")
        with open(beside, "w") as notes:
            notes.write("mine")

        session.sign_in_through_dialog("player", "password123")
        session.wait_for_text("#install-label", "Install")
        session.click(session.find("#install-primary"))
        wait_until(lambda: session.text_of("#install-label") == "Play", timeout=120,
                   what="the install to end (%r)" % session.text_of("#launcher-error"))
        self.assertTrue(os.path.isfile(os.path.join(game_files, ".game-release.json")))
        self.assertTrue(os.path.isdir(runtime))

        # The check from the settings dialog: the installed release is the published one.
        session.click(session.find("#settings-trigger"))
        check = wait_until(lambda: session._enabled("#check-game-update"), what="the check button")
        session.click(check)
        session.wait_for_text("#game-update-message", "Your game files are up to date. Use Repair to check every file.")
        self.assertEqual(session.text_of("#installation-badge"), "Installed")

        # "Keep game" closes the dialog and removes nothing.
        session.click(wait_until(lambda: session._enabled("#uninstall-game"), what="the uninstall button"))
        self.assertTrue(session.execute("return document.getElementById('uninstall-dialog').open"))
        self.assertEqual(session.text_of("#uninstall-title"), "Uninstall Torvi Kalde?")
        session.click(session.find("[data-action='cancel-uninstall']"))
        self.assertFalse(session.execute("return document.getElementById('uninstall-dialog').open"))
        self.assertTrue(os.path.isfile(os.path.join(game_files, ".game-release.json")))

        session.click(wait_until(lambda: session._enabled("#uninstall-game"), what="the uninstall button"))
        session.click(session.find("[data-action='confirm-uninstall']"))
        session.wait_for_text("#game-update-message",
                              "Game uninstalled. You can install it again whenever you are ready.", timeout=60)
        session.wait_for_text("#installation-state", "No game installation found on this PC.")
        self.assertEqual(session.text_of("#installation-badge"), "Not installed")
        self.assertTrue(session.execute("return document.getElementById('settings-error').hidden"),
                        session.text_of("#settings-error-text"))
        self.assertTrue(session.execute("return document.getElementById('uninstall-game').disabled"))
        self.assertEqual(session.text_of("#install-label"), "Install")
        self.assertEqual(session.invoke("game_update_status")["reply"]["value"]["phase"], "idle")

        self.assertFalse(os.path.lexists(game_files))
        self.assertFalse(os.path.lexists(runtime))
        self.assertTrue(os.path.isdir(os.path.dirname(runtime)), "the Clients folder stays")
        with open(beside) as notes:
            self.assertEqual(notes.read(), "mine")
        self.assertTrue(os.path.isfile(os.path.join(root, "config", "remote-launcher.json")))


if __name__ == "__main__":
    unittest.main()
