"""The launcher updating itself from the page's buttons, against the development update service on
the addresses the development build is made for (127.0.0.1:8444 documents, :8445 content): the
check, the staged download with live progress, the exit, the worker's replacement of both
executables and the start of the updated launcher."""

import json
import os
import shutil
import signal
import stat
import subprocess
import time
import unittest

import harness
from harness import Desktop, Session, wait_until
from test_install import CDN_PORT, DOCS_PORT, port_free, spawn_dev_update_service

SERVICE_NAME = "torvi-launcher-bridge.exe"
REPLACED = "The launcher was replaced while it ran. Start the launcher again to update it."
NOT_REGULAR_FOLDER = "The update directory must be a regular folder."
MANIFEST_REQUEST = "GET /desktop-updates/launcher.json"
RUNNING = harness.launcher_version()
OFFERED = harness.next_version(RUNNING)


def tool(variable):
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        raise RuntimeError(variable + " must name a built development tool")
    return path


def processes_running(program, arguments):
    """Ids of the processes whose command line is `program` followed by `arguments`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                parts = [p.decode(errors="replace") for p in cmdline.read().split(b"\0")[:-1]]
            with open("/proc/%s/stat" % entry) as status:
                if status.read().rpartition(")")[2].split()[0] == "Z":
                    continue
        except OSError:
            continue
        if parts == [program, *arguments]:
            found.append(int(entry))
    return found


class SelfUpdateTest(unittest.TestCase):
    def setUp(self):
        service = tool("TORVI_DEV_UPDATE_SERVICE")
        self.signer = tool("TORVI_SIGN_ENVELOPE")
        self.seed = os.path.join(tool("TORVI_DEV_PKI_DIR"), "update-key.seed")
        if not (port_free(DOCS_PORT) and port_free(CDN_PORT)):
            self.skipTest("127.0.0.1:%d or :%d is in use by another program" % (DOCS_PORT, CDN_PORT))
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        # Every launcher of the run takes automation: the worker starts the updated one with
        # "--updated" alone, in the environment it was given.
        self.desktop.extra_env["TORVI_TEST_AUTOMATION"] = "1"
        self.service_log = os.path.join(self.desktop.root, "service.log")
        self.desktop.extra_env["TORVI_FAKE_SERVICE_LOG"] = self.service_log

        # The launcher folder is the project root, so the restarted launcher finds it by itself.
        self.project = self.desktop.make_project_root()
        built = harness.launcher_path()
        self.launcher = os.path.join(self.project, "Launcher.exe")
        shutil.copy2(built, self.launcher)
        shutil.copy2(os.path.join(os.path.dirname(built), SERVICE_NAME), os.path.join(self.project, SERVICE_NAME))
        # The release offered: the same files under a newer version number.
        self.release = os.path.join(self.desktop.root, "release")
        os.makedirs(self.release)
        for name in ("Launcher.exe", SERVICE_NAME):
            shutil.copy2(os.path.join(self.project, name), os.path.join(self.release, name))
        self.published = os.path.join(self.desktop.root, "published")
        self.publish(RUNNING)

        self.update_log_path = os.path.join(self.desktop.root, "update-service.log")
        self.update_service = spawn_dev_update_service(self, service, self.update_log_path, "--published", self.published,
                                                       "--fault", "slow", "--slow-ms", "4")

        self.exit_file = os.path.join(self.desktop.root, "exit-code")

    def open_session(self, before_launch=""):
        """WebDriver starts the launcher through a wrapper that keeps its exit code and first runs
        the shell commands `before_launch`, in the launcher's own process."""
        wrapper = os.path.join(self.desktop.root, "run-launcher.sh")
        with open(wrapper, "w") as script:
            script.write('#!/bin/sh\n%s\n"%s" "$@"\necho $? > "%s"\n' % (before_launch, self.launcher, self.exit_file))
        os.chmod(wrapper, stat.S_IRWXU)
        self.session = Session(self.desktop, ("--automation", "--project-root", self.project), binary=wrapper)
        self.addCleanup(self.session.close)
        self.session.wait_for_page()

    def publish(self, version):
        subprocess.run([self.signer, "publish-launcher", self.seed, os.path.join(self.release, "Launcher.exe"),
                        os.path.join(self.release, SERVICE_NAME), version, self.published,
                        "Release notes of %s." % version], check=True, timeout=60, capture_output=True)

    def update_log(self):
        with open(self.update_log_path) as log:
            return log.read()

    def settled_update_log(self):
        """The update service's log once no answered request is still to be written to it."""
        last = None
        while True:
            now = self.update_log()
            if now == last:
                return now
            last = now
            time.sleep(0.5)

    def offer_the_update(self):
        self.session.click_when_enabled("#settings-trigger")
        self.session.wait_for_text("#launcher-update-message", "Your launcher is up to date.", timeout=30)
        self.publish(OFFERED)
        self.session.click_when_enabled("#check-launcher-update")
        self.session.wait_for_text("#launcher-update-message", "Version %s is available." % OFFERED, timeout=30)

    def note_seen(self, seen):
        try:
            seen[:] = self.session.execute("return window.__updateSeen") or seen
        except (harness.WebDriverError, OSError) as error:
            self.read_errors.append(str(error)[:200])  # the page goes with its launcher
        return False

    def take_release_once_fetched(self):
        """Once the download job has saved its manifest, the service offers the version the
        launcher runs, as it would once a real update is taken (the same files report the running
        version)."""
        if not self.taken:
            updates = os.path.join(self.project, ".launcher-updates")
            if os.path.isdir(updates) and any(os.path.exists(os.path.join(updates, stage, "manifest.json"))
                                              for stage in os.listdir(updates)):
                self.publish(RUNNING)
                self.taken = True
        return False

    def stop_updated_launcher(self):
        for pid in processes_running(self.launcher, ["--updated"]):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        wait_until(lambda: not processes_running(self.launcher, ["--updated"]), timeout=15,
                   what="the updated launcher to end")

    def test_update_from_the_page_replaces_both_files_and_restarts(self):
        self.open_session()
        session = self.session
        self.offer_the_update()

        # Every text the settings line shows from the click on.
        session.execute("""
            const line = document.getElementById('launcher-update-message');
            const seen = window.__updateSeen = [line.textContent];
            new MutationObserver(() => {
              if (seen[seen.length - 1] !== line.textContent) seen.push(line.textContent);
            }).observe(line, {subtree: true, childList: true, characterData: true});""")
        self.taken = False
        self.read_errors = []
        session.click_when_enabled("#install-launcher-update")
        # Read until the page goes with its launcher.
        seen = []
        try:
            wait_until(lambda: self.note_seen(seen) or self.take_release_once_fetched()
                       or os.path.exists(self.exit_file), timeout=90, interval=0.2, what="the launcher to exit")
        except AssertionError:
            self.fail("the launcher did not exit; the page showed %r" % seen)
        downloading = [s for s in seen if s.startswith("Downloading and verifying the launcher update... ")]
        percents = [int(s.rsplit(" ", 1)[1].rstrip("%")) for s in downloading]
        self.assertGreaterEqual(len({p for p in percents if 0 < p < 100}), 2,
                                "%r; reads that failed: %d, the first %r" % (seen, len(self.read_errors), self.read_errors[:1]))
        self.assertEqual(percents, sorted(percents), seen)
        with open(self.exit_file) as code:
            self.assertEqual(code.read().strip(), "0")
        checks_before = self.update_log().count(MANIFEST_REQUEST)

        # The worker replaces both executables, records the outcome and starts the launcher again.
        result_file = os.path.join(self.project, ".launcher-update-result.json")
        updated = wait_until(lambda: processes_running(self.launcher, ["--updated"]), timeout=60,
                             what="the updated launcher to start")
        self.addCleanup(self.stop_updated_launcher)
        self.assertTrue(self.taken, "the download job saved no manifest")
        with open(result_file) as result:
            self.assertEqual(json.load(result), {"success": True, "message": "Launcher updated to %s." % OFFERED})
        self.assertFalse(os.path.exists(os.path.join(self.project, ".launcher-update-transaction.json")))
        stages = os.listdir(os.path.join(self.project, ".launcher-updates"))
        self.assertEqual(len(stages), 1)
        stage = os.path.join(self.project, ".launcher-updates", stages[0])
        # The staged pair was moved into place; the manifest and the backups stay.
        for name in ("manifest.json", "previous-0.exe", "previous-1.exe"):
            self.assertTrue(os.path.isfile(os.path.join(stage, name)), name)
        for name in ("Launcher.exe", SERVICE_NAME):
            with open(os.path.join(self.project, name), "rb") as placed, open(os.path.join(self.release, name),
                                                                              "rb") as offered:
                self.assertTrue(placed.read() == offered.read(), name)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.project, name)).st_mode), 0o755, name)
        wait_until(lambda: self.desktop.visible_windows(), timeout=30, what="the updated launcher's window")

        # The updated launcher's page tells the player, also after the checks it makes at load
        # and when the settings open, which find the launcher current.
        inspector = self.desktop.process_environment(updated[0]).get("WEBKIT_INSPECTOR_SERVER")
        self.assertTrue(inspector, "the updated launcher was given no inspector address")
        restarted = Session(self.desktop, target=inspector)
        self.addCleanup(restarted.close)
        restarted.wait_for_page()
        # The settings do not open while the page waits for its first status.
        wait_until(lambda: restarted.click(restarted.find("#settings-trigger")) is None and restarted.execute(
            "return document.getElementById('settings-dialog').open"), timeout=30, interval=0.5,
            what="the updated launcher's settings to open")
        restarted.wait_for_text("#check-launcher-update", "Check for updates", timeout=30)
        self.assertEqual(restarted.text_of("#launcher-update-message"), "Launcher updated to %s." % OFFERED)
        self.assertEqual(restarted.text_of("#launcher-version"), "Launcher " + RUNNING)
        self.assertGreater(self.update_log().count(MANIFEST_REQUEST), checks_before)
        # A check the player starts shows that it runs and how it ended.
        restarted.execute("""
            const line = document.getElementById('launcher-update-message');
            const seen = window.__checkSeen = [];
            new MutationObserver(() => seen.push(line.textContent))
                .observe(line, {subtree: true, childList: true, characterData: true});""")
        restarted.click_when_enabled("#check-launcher-update")
        restarted.wait_for_text("#launcher-update-message", "Your launcher is up to date.", timeout=30)
        self.assertEqual(restarted.execute("return window.__checkSeen")[0], "Checking the launcher CDN...")

        # The launcher service of the first run saw the two checks of a running game and the
        # question whether it may close, in that order and last.
        records = harness.read_service_log(self.service_log)
        starts = [i for i, r in enumerate(records) if r.get("event") == "start"]
        first_run = records[starts[0]:starts[1]] if len(starts) > 1 else records[starts[0]:]
        actions = [json.loads(r["line"])["action"] for r in first_run if r.get("event") == "request"]
        self.assertEqual(actions[-3:], ["status", "status", "shutdown"], actions)

        fetched = self.update_log()
        self.assertIn("/windows/launcher/releases/%s/" % OFFERED, fetched)
        self.assertEqual(fetched.count("/Launcher.exe range=- status=200"), 1, fetched)
        self.assertEqual(fetched.count("/%s range=- status=200" % SERVICE_NAME), 1, fetched)

    def test_a_launcher_whose_file_was_replaced_asks_to_be_started_again_and_fetches_nothing(self):
        self.open_session()
        self.offer_the_update()
        # The file is replaced under the running launcher, as a second launcher's update or a
        # package manager would do it; the kernel then names the running file "… (deleted)".
        replacement = self.launcher + ".new"
        shutil.copy2(harness.launcher_path(), replacement)
        os.replace(replacement, self.launcher)
        before = self.settled_update_log()

        self.session.click_when_enabled("#install-launcher-update")
        self.session.wait_for_text("#launcher-update-message", REPLACED, timeout=30)
        self.assertEqual(self.settled_update_log(), before)
        self.assertFalse(os.path.exists(os.path.join(self.project, ".launcher-updates")))
        self.assertFalse(os.path.exists(self.exit_file), "the launcher exited")

    def test_a_stage_folder_on_another_mount_is_refused_before_any_download(self):
        updates = os.path.join(self.project, ".launcher-updates")
        os.makedirs(updates)
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "tmpfs", updates],
                               capture_output=True, text=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("no tmpfs can be mounted in a private mount namespace here: " + probe.stderr.strip())
        # The launcher runs in a mount namespace of its own, with a tmpfs over its updates folder,
        # where every move of a staged file into the launcher folder would fail.
        self.open_session('[ -n "$TORVI_MOUNTED" ] || TORVI_MOUNTED=1 exec unshare -m --propagation private "$0" "$@"\n'
                          'mount -t tmpfs -o size=1m tmpfs "%s" || exit 97' % updates)
        self.offer_the_update()
        before = self.settled_update_log()

        self.session.click_when_enabled("#install-launcher-update")
        # At once: before, the download went on and every move of the worker was retried for 20 s.
        self.session.wait_for_text("#launcher-update-message", NOT_REGULAR_FOLDER, timeout=15)
        fetched = self.settled_update_log()[len(before):]
        self.assertIn(MANIFEST_REQUEST, fetched)
        self.assertNotIn("/windows/launcher/releases/", fetched)
        self.assertEqual(os.listdir(updates), [])
        self.assertFalse(os.path.exists(self.exit_file), "the launcher exited")
        self.assertFalse(os.path.exists(os.path.join(self.project, ".launcher-update-transaction.json")))


if __name__ == "__main__":
    unittest.main()
