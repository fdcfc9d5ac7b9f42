"""Installing the game from the page of the real launcher, against the development update service
on the addresses the development build is made for (127.0.0.1:8444 documents, :8445 content)."""

import filecmp
import json
import os
import socket
import subprocess
import time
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
        self.check_a_cancelled_repair_offers_no_update()

    def check_a_cancelled_repair_offers_no_update(self):
        """A repair of the installed release, from the settings dialog, cancelled while it downloads:
        the page then offers the game to play, not an update to the release it already has."""
        session = self.session
        os.remove(os.path.join(self.project, "GameFiles", BIG_FILE))
        session.click_when_enabled("#repair-game")
        session.click_when_enabled("#settings-dialog .settings-done")
        session.wait_for_text("#transfer-title", "Downloading game files", timeout=60)
        session.click_when_enabled("#install-cancel")
        wait_until(lambda: session.text_of("#install-label") != "Installing...", timeout=60,
                   what="the repair to end")
        self.assertEqual(session.text_of("#launcher-error"),
                         "Download cancelled. Verified downloads will be reused when you retry.")
        self.assertEqual(session.text_of("#install-heading"), "Ready to play")
        self.assertEqual(session.text_of("#install-label"), "Play")
        self.assertIsNone(session.invoke("game_update_status")["reply"]["value"]["available"])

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


def add_small_files(release, count=50):
    for i in range(count):
        path = os.path.join(release, "Game", "Assets", "a%d.bin" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as small:
            small.write(os.urandom(1000 + 37 * i))


class SilentContentNetworkTest(unittest.TestCase):
    """A content network that takes connections and never answers them, with 50 files more than
    the demo release. A test build takes its time-outs from the environment, so the connection's
    and the response's bound are a few seconds here."""

    TIMEOUT = 4.0

    def start(self, fault, timeouts=True):
        start_update_service(self, add_small_files, "--fault", fault, "--log-connections")
        if timeouts:
            ms = str(int(self.TIMEOUT * 1000))
            self.desktop.extra_env.update(TORVI_TEST_CONNECT_TIMEOUT_MS=ms, TORVI_TEST_RESPONSE_TIMEOUT_MS=ms)
        self.session = Session(self.desktop, ("--automation", "--project-root", self.project))
        self.addCleanup(self.session.close)
        self.session.wait_for_page()
        self.session.sign_in_through_dialog("player", "password123")
        self.session.wait_for_text("#install-label", "Install")

    def service_lines(self, text):
        with open(self.service_log) as log:
            return [line for line in log if text in line]

    def install_until_it_ends(self):
        """Clicks Install; gives the seconds until the page no longer shows the install running."""
        session = self.session
        session.click(session.find("#install-primary"))
        began = time.monotonic()
        session.wait_for_text("#install-label", "Installing...")
        wait_until(lambda: session.text_of("#install-label") != "Installing...", timeout=300, interval=0.05,
                   what="the install to end")
        return time.monotonic() - began

    def check_failed_promptly(self, started):
        took = self.install_until_it_ends()
        self.assertEqual(self.session.text_of("#launcher-error"), "Game download interrupted. Retry to resume.")
        # One time-out after the first downloads began, plus the catalog check and the page's own
        # pace, never one time-out for every four files.
        self.assertLess(took, self.TIMEOUT + 10, "the install took %.1f s" % took)
        # The four connections' first downloads, and not one begun after they failed.
        begun = len(self.service_lines(started))
        self.assertGreaterEqual(begun, 1)
        self.assertLessEqual(begun, 4)

    def test_requests_never_answered_end_the_install_within_one_time_out(self):
        self.start("silent")
        self.check_failed_promptly("fault=silent")

    def test_handshakes_never_answered_end_the_install_within_one_time_out(self):
        self.start("no-handshake")
        self.check_failed_promptly("ACCEPT content")

    def test_cancel_ends_an_install_that_waits_for_a_response_within_a_second(self):
        # The build's own bounds (180 s for a response): only the cancel can end this wait soon.
        self.start("silent", timeouts=False)
        session = self.session
        session.click(session.find("#install-primary"))
        session.wait_for_text("#install-label", "Installing...")
        wait_until(lambda: self.service_lines("fault=silent"), timeout=60, what="the downloads to begin")
        time.sleep(0.5)
        session.click_when_enabled("#install-cancel")
        clicked = time.monotonic()
        wait_until(lambda: session.text_of("#install-label") != "Installing...", timeout=300, interval=0.05,
                   what="the install to end")
        took = time.monotonic() - clicked
        self.assertEqual(session.text_of("#launcher-error"),
                         "Download cancelled. Verified downloads will be reused when you retry.")
        # About a second, with room for the page's own round trips on a loaded machine.
        self.assertLess(took, 3.0, "the cancel took %.1f s" % took)


if __name__ == "__main__":
    unittest.main()
