"""Installing the game from the page of the real launcher, against the development update service
on the addresses the development build is made for (127.0.0.1:8444 documents, :8445 content)."""

import filecmp
import json
import os
import socket
import subprocess
import unittest

import harness
from harness import Desktop, Session, wait_until

DOCS_PORT = 8444
CDN_PORT = 8445
DEMO_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "dev_update_service",
                           "make-demo-game.sh")
BIG_FILE = "Game/Data/big.pak"
BIG_SIZE = 32 * 1000 * 1000  # large enough for the page's size text (in 0.01 GB steps) to move


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the service binds: TIME_WAIT is no obstacle
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def release_files(folder):
    found = []
    for base, _, names in os.walk(folder):
        for name in names:
            found.append(os.path.relpath(os.path.join(base, name), folder))
    return sorted(found)


def start_update_service(test, extend_release, *extra):
    """A desktop with a project root, and the development update service on the development ports
    (started with the `extra` arguments) publishing the demo release, to which `extend_release`
    (given the release folder) may add files. Sets test.desktop, test.project, test.release,
    test.service and test.service_log."""
    service = os.environ.get("TORVI_DEV_UPDATE_SERVICE")
    if not service or not os.path.isfile(service):
        raise RuntimeError("TORVI_DEV_UPDATE_SERVICE must name the built development update service")
    if not (port_free(DOCS_PORT) and port_free(CDN_PORT)):
        test.skipTest("127.0.0.1:%d or :%d is in use by another program" % (DOCS_PORT, CDN_PORT))
    test.desktop = Desktop()
    test.addCleanup(test.desktop.close)
    test.project = test.desktop.make_project_root()
    test.release = os.path.join(test.desktop.root, "release")
    subprocess.run(["sh", DEMO_SCRIPT, test.release], check=True, timeout=60)
    extend_release(test.release)
    state = os.path.join(test.desktop.root, "update-service")
    test.service_log = os.path.join(test.desktop.root, "update-service.log")
    test.service = spawn_dev_update_service(test, service, test.service_log,
                                            "--state", state, "--files", test.release, *extra)


def spawn_dev_update_service(test, service, log, *args):
    """Starts the development update service on test.desktop with `args` on the development ports,
    logging to `log`, and gives the process once it listens; skips the test when another program
    took the ports meanwhile."""
    ports = os.path.join(test.desktop.root, "ports")
    process = test.desktop.spawn([service, *args, "--docs-port", str(DOCS_PORT), "--cdn-port", str(CDN_PORT),
                                  "--port-file", ports, "--log", log])
    wait_until(lambda: os.path.exists(ports) or process.poll() is not None, timeout=60,
               what="the update service to listen")
    if process.poll() is not None:
        reason = process.stderr.read().decode(errors="replace")
        if "cannot listen" in reason:
            test.skipTest("the development ports were taken meanwhile: " + reason.strip())
        test.fail("the update service ended: " + reason)
    return process


class InstallTest(unittest.TestCase):
    def setUp(self):
        # The demo release plus one large file; served slowly, 16 KiB at a time, so the page sees it move.
        def add_big_file(release):
            with open(os.path.join(release, BIG_FILE), "wb") as big:
                big.write(os.urandom(BIG_SIZE))
        start_update_service(self, add_big_file, "--fault", "slow", "--slow-ms", "4")
        self.session = Session(self.desktop, ("--automation", "--project-root", self.project))
        self.addCleanup(self.session.close)
        self.session.wait_for_page()

    def test_installing_from_the_page_shows_progress_and_places_the_files(self):
        session = self.session
        session.wait_for_text("#install-label", "Sign in to install")
        # Signed out, the install button asks for the account first.
        session.click(session.find("#install-primary"))
        session.sign_in_through_dialog("player", "password123")
        session.wait_for_text("#install-label", "Install")

        # Every state the install panel shows from the click on, as the page renders it.
        session.execute("""
            const text = id => document.getElementById(id).textContent;
            const seen = window.__installSeen = [];
            const note = () => {
              const state = [text('install-label'), text('transfer-title'), text('transfer-percent'),
                             text('transfer-size'), text('install-note'), document.getElementById('install-transfer').hidden];
              if (!seen.length || JSON.stringify(seen[seen.length - 1]) !== JSON.stringify(state)) seen.push(state);
            };
            new MutationObserver(note).observe(document.querySelector('.install-panel'),
                {subtree: true, childList: true, characterData: true, attributes: true});""")
        session.click(session.find("#install-primary"))
        wait_until(lambda: session.text_of("#install-label") != "Installing...", timeout=120,
                   what="the install to end")
        self.assertEqual(session.text_of("#install-label"), "Play", session.text_of("#launcher-error"))
        seen = session.execute("return window.__installSeen")
        during = [s for s in seen if s[0] == "Installing..."]
        self.assertTrue(during, seen)
        self.assertTrue(all(not s[5] for s in during), "the transfer block shows while installing")
        titles = [s[1] for s in during]
        self.assertEqual(titles[0], "Checking game files")
        self.assertIn("Downloading game files", titles)
        order = ["Checking game files", "Downloading game files", "Installing verified files"]
        if "Installing verified files" in titles:
            # After installing the held phase is "complete", which shows the general title until
            # the page ends the install: the order holds up to the last installing state.
            titles = titles[:len(titles) - titles[::-1].index("Installing verified files")]
        self.assertEqual([order.index(t) for t in titles], sorted(order.index(t) for t in titles), titles)
        self.assertEqual(during[0][4], "Checking the game catalog...")
        self.assertIn("Downloading missing or changed game files...", [s[4] for s in during])
        percents = [int(s[2].rstrip("%")) for s in during]
        self.assertEqual(percents, sorted(percents), "progress only moves forward")
        self.assertGreaterEqual(len({p for p in percents if 0 < p < 100}), 2, during)
        sizes = [s[3] for s in during if s[1] == "Downloading game files"]
        self.assertGreaterEqual(len(set(sizes)), 2, during)
        self.assertTrue(all(size.endswith(" / 0.03 GB") for size in sizes), sizes)

        # The end: a playable game, and the job's final word in the settings dialog.
        self.assertEqual(session.text_of("#install-heading"), "Ready to play")
        self.assertTrue(session.execute("return document.getElementById('install-transfer').hidden"))
        self.assertTrue(session.execute("return document.getElementById('launcher-notice').hidden"),
                        session.text_of("#launcher-error"))
        session.click(session.find("#settings-trigger"))
        session.wait_for_text("#game-update-message", "Game files are installed and verified.")
        self.assertEqual(session.text_of("#installation-state"), "Your installed game files are ready.")
        self.assertEqual(session.text_of("#installation-badge"), "Installed")

        self.check_files_on_disk()

    def check_files_on_disk(self):
        root = os.path.realpath(self.project)
        game_files = os.path.join(root, "GameFiles")
        runtime = harness.runtime_folder(self.desktop.local_app_data, root)
        for name in release_files(self.release):
            placed = os.path.join(game_files, name) if name.startswith("Game/") else os.path.join(runtime, name)
            if name == "Runtime/layout.json":
                continue  # rewritten for this installation, below
            self.assertTrue(filecmp.cmp(os.path.join(self.release, name), placed, shallow=False), name)
        for moved in ("Runtime.exe", "Launcher.exe", "Runtime"):
            self.assertFalse(os.path.exists(os.path.join(game_files, moved)), moved)
        with open(os.path.join(runtime, "Runtime", "layout.json")) as layout:
            self.assertEqual(layout.read(), json.dumps(
                {"client_root": "..", "client_runtime": ".", "game_root": os.path.join(game_files, "Game"),
                 "schema_version": 1}, separators=(",", ":")))
        with open(os.path.join(runtime, ".torvi-kalde-install.json")) as record:
            self.assertEqual(record.read(), json.dumps({"launcher": root, "schema": 1}, separators=(",", ":")))
        with open(os.path.join(game_files, ".game-release.json"), "rb") as installed:
            self.assertGreater(len(installed.read()), 0)
        cache = os.path.join(game_files, ".downloads")
        self.assertEqual([n for n in os.listdir(cache) if len(n) == 64] if os.path.isdir(cache) else [], [])
        with open(self.service_log) as log:
            fetched = log.read()
        self.assertIn("GET /desktop-updates/game.json", fetched)
        self.assertIn("/windows/game/blobs/", fetched)


if __name__ == "__main__":
    unittest.main()
