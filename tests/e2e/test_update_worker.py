"""The launcher's self-update on the real binary in a temporary launcher folder: the update worker's
checks, the apply with its relaunch, the update lock, a worker killed at every step of the
transaction followed by a normal start, a service executable that cannot be replaced, and the
start-up hand-off of an interrupted update.

The test plays the launcher's side of the hand-off: it places the worker copy in the stage and
starts it with the launcher's command line, naming a stand-in process as the launcher to wait for.
"""

import fcntl
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import Desktop, wait_until

LAUNCHER = "Launcher.exe"
SERVICE = "torvi-launcher-bridge.exe"
JOURNAL = ".launcher-update-transaction.json"
RESULT = ".launcher-update-result.json"
LOCK = ".launcher-update.lock"
STAGE = "1765000000000000000-4242"
RUNNING = harness.launcher_version()
VERSION = harness.next_version(RUNNING, "minor")  # of the staged releases
ROLLED_BACK = "An interrupted update was rolled back. Check for updates to retry."
LOCK_NOT_A_FILE = "The update lock .launcher-update.lock is not a regular file."
NOBODY = 65534
EARLIER_RESULT = b'{"message":"Launcher updated to 0.2.7.","success":true}'
BUILD = os.path.dirname(os.path.realpath(harness.launcher_path()))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def sign(payload):
    """The signed envelope of `payload`, made with the development update key the build trusts."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(payload)
        f.flush()
        done = subprocess.run([os.environ["TORVI_SIGN_ENVELOPE"], "sign", os.environ["TORVI_UPDATE_KEY_SEED"], f.name],
                              capture_output=True, check=True, timeout=30)
    return done.stdout


def manifest(files, version=VERSION):
    release = {"schema": 1, "platform": "linux-x86_64", "version": version, "published_at": "2026-12-01",
               "notes": "Faster start.",
               "files": [{"name": name, "size": len(data), "sha256": sha256(data)} for name, data in files]}
    return sign(json.dumps(release).encode())


def tree(folder):
    """Every entry below `folder` with its kind and content digest, to show what a run touched."""
    found = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[rel] = "link:" + os.readlink(path)
            elif stat.S_ISFIFO(os.lstat(path).st_mode):
                found[rel] = "fifo"  # never opened: that would wait for a writer
            elif os.path.isdir(path):
                found[rel] = "dir"
            else:
                found[rel] = sha256(read(path))
    return found


def processes_of(program):
    """(pid, argv, cwd) of every process running `program`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % entry) != program:
                continue
            argv = read("/proc/%s/cmdline" % entry).split(b"\0")[:-1]
            found.append((int(entry), [a.decode() for a in argv], os.readlink("/proc/%s/cwd" % entry)))
        except OSError:
            pass
    return found


class World:
    """A launcher folder (an installed pair that is the project root too) and one stage with a new
    release, inside a private desktop."""

    def __init__(self, test, display=True, real_pair=True, size=2048):
        self.desktop = Desktop(with_display=display)
        test.addCleanup(self.close)
        self.test = test
        self.folder = os.path.join(self.desktop.root, "app")
        os.makedirs(os.path.join(self.folder, "config"))
        write(os.path.join(self.folder, "config", "remote-launcher.json"), b"{}")
        self.service_log = os.path.join(self.desktop.root, "service.log")
        self.desktop.extra_env["TORVI_FAKE_SERVICE_LOG"] = self.service_log
        if real_pair:
            self.old = (read(harness.launcher_path()), read(os.path.join(BUILD, SERVICE)))
        else:
            self.old = (b"\x7fELF old launcher".ljust(size, b"."), b"\x7fELF old service".ljust(size, b"."))
        # A release differs from the installed pair by a trailer, which leaves an ELF file runnable.
        self.new = (self.old[0] + b"\nnew launcher 0.3.0\n", self.old[1] + b"\nnew service 0.3.0\n")
        self.install(self.old)
        self.stage = self.make_stage(STAGE)
        self.stand_ins = []

    def close(self):
        for child in self.stand_ins:
            if child.poll() is None:
                child.kill()
                child.wait()
        for pid, _, _ in processes_of(self.path(LAUNCHER)) + processes_of(self.path(SERVICE)):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        self.desktop.close()

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def install(self, pair):
        for name, data in zip((LAUNCHER, SERVICE), pair):
            write(self.path(name), data)
            os.chmod(self.path(name), 0o755)

    def make_stage(self, name, version=VERSION, parent=".launcher-updates"):
        stage = self.path(parent, name)
        os.makedirs(stage)
        files = list(zip((LAUNCHER, SERVICE), self.new))
        for file_name, data in files:
            write(os.path.join(stage, file_name), data)
            os.chmod(os.path.join(stage, file_name), 0o755)
        write(os.path.join(stage, "manifest.json"), manifest(files, version))
        return stage

    def stand_in(self):
        """A process standing in for the launcher that the worker waits for."""
        child = subprocess.Popen(["sleep", "600"])
        self.stand_ins.append(child)
        return child

    def start_worker(self, args, stage=None, copy="update-worker.exe", env=None):
        stage = stage or self.stage
        worker = os.path.join(stage, copy)
        shutil.copyfile(harness.launcher_path(), worker)
        os.chmod(worker, 0o755)
        # Not a pipe: the launcher that the worker starts again inherits its streams.
        with open(os.path.join(self.desktop.root, "worker-output.txt"), "ab") as output:
            return subprocess.Popen([worker, *args], env=self.desktop.env(**(env or {})), stdout=output,
                                    stderr=output, start_new_session=True)

    def apply_worker(self, env=None, launcher=None):
        """An apply worker that has reported ready, and the stand-in it waits for."""
        launcher = launcher or self.stand_in()
        worker = self.start_worker(["--apply-launcher-update", str(launcher.pid), LAUNCHER], env=env)
        self.test.addCleanup(lambda: worker.poll() is None and worker.kill())
        wait_until(lambda: os.path.exists(os.path.join(self.stage, "ready")) or worker.poll() is not None,
                   timeout=15, what="the worker's marker")
        self.test.assertIsNone(worker.poll(), "the worker ended before its marker")
        return worker, launcher

    def start_launcher(self, env=None):
        """Runs a normal start of the installed launcher to its end (a hand-off ends it); its streams
        go to a file, since the workers and launchers that it starts inherit them."""
        with open(os.path.join(self.desktop.root, "launcher-output.txt"), "ab") as output:
            return subprocess.run([self.path(LAUNCHER)], env=env or self.desktop.env(), stdout=output,
                                  stderr=output, timeout=60).returncode

    def pair(self):
        return read(self.path(LAUNCHER)), read(self.path(SERVICE))

    def result(self):
        try:
            return read(self.path(RESULT))
        except FileNotFoundError:
            return None

    def relaunched(self, timeout=30):
        """The launcher that the worker started again: its command line and working folder."""
        program = self.path(LAUNCHER)
        return wait_until(lambda: processes_of(program), timeout=timeout, what="the launcher to start again")[0]

    def wait_started(self, timeout=40):
        """A launcher of this folder with its window shown and its service started by the page."""
        pid, argv, cwd = self.relaunched(timeout)
        wait_until(self.desktop.visible_windows, timeout=timeout, what="the launcher's window")
        wait_until(lambda: any(r["event"] == "start" and os.path.realpath(r["program"]) == self.path(SERVICE)
                               for r in harness.read_service_log(self.service_log)),
                   timeout=timeout, what="the launcher's service to start")
        return pid, argv, cwd

    def stop_launchers(self):
        for pid, _, _ in processes_of(self.path(LAUNCHER)):
            os.kill(pid, 9)
        wait_until(lambda: not processes_of(self.path(LAUNCHER)), what="the launcher to end")
        wait_until(lambda: not processes_of(self.path(SERVICE)), what="the service to end")
        wait_until(lambda: not self.desktop.visible_windows(), what="the window to go")


class WorkerChecksTest(unittest.TestCase):
    def test_argument_and_location_checks_end_with_1_and_touch_nothing(self):
        world = World(self, display=False, real_pair=False)
        stand_in = world.stand_in()
        pid = str(stand_in.pid)
        for name in ("123a", "1" * 81):
            os.makedirs(world.path(".launcher-updates", name))
        os.makedirs(world.path(".Launcher-updates", STAGE))
        os.makedirs(world.path("updates", STAGE))
        old_stage = world.make_stage("1765000000000000001-1", version=RUNNING)
        missing_manifest = world.make_stage("1765000000000000002-1")
        os.remove(os.path.join(missing_manifest, "manifest.json"))
        apply = "--apply-launcher-update"
        cases = [
            ("three arguments", [apply, pid], STAGE),
            ("five arguments", [apply, pid, LAUNCHER, "x"], STAGE),
            ("name in other letter case", [apply, pid, "launcher.exe"], STAGE),
            ("recovery name in other letter case", ["--recover-launcher-update", pid, "Launcher.EXE"], STAGE),
            ("updates folder in other letter case", [apply, pid, LAUNCHER], os.path.join("..", ".Launcher-updates", STAGE)),
            ("updates folder of another name", [apply, pid, LAUNCHER], os.path.join("..", "updates", STAGE)),
            ("stage name with a letter", [apply, pid, LAUNCHER], "123a"),
            ("stage name of 81 digits", [apply, pid, LAUNCHER], "1" * 81),
            ("release not newer", [apply, pid, LAUNCHER], os.path.basename(old_stage)),
            ("manifest missing", [apply, pid, LAUNCHER], os.path.basename(missing_manifest)),
            ("pid with a plus sign, no such process", [apply, "+4294967295", LAUNCHER], STAGE),
            ("pid with a minus sign", [apply, "-1", LAUNCHER], STAGE),
            ("pid with a letter", [apply, "12a", LAUNCHER], STAGE),
            ("pid above 32 bits", [apply, "4294967296", LAUNCHER], STAGE),
            ("pid empty", [apply, "", LAUNCHER], STAGE),
            ("recovery pid with a minus sign", ["--recover-launcher-update", "-1", LAUNCHER], STAGE),
        ]
        for what, args, stage in cases:
            with self.subTest(what):
                stage_folder = os.path.normpath(world.path(".launcher-updates", stage))
                worker = os.path.join(stage_folder, "update-worker.exe")
                shutil.copyfile(harness.launcher_path(), worker)
                os.chmod(worker, 0o755)
                before = tree(world.folder)
                done = subprocess.run([worker, *args], env=world.desktop.env(), capture_output=True, timeout=30)
                self.assertEqual(done.returncode, 1)
                self.assertEqual((done.stdout, done.stderr), (b"", b""))  # a worker prints nothing
                self.assertEqual(tree(world.folder), before)
                os.remove(worker)

        # The same worker with a plus-signed id of a live process takes it as that process.
        worker = world.start_worker([apply, "+" + pid, LAUNCHER])
        wait_until(lambda: os.path.exists(os.path.join(world.stage, "ready")), what="the marker")
        worker.kill()
        worker.wait()
        self.assertEqual(world.pair(), world.old)

    def test_second_worker_while_the_lock_is_held_ends_with_1_and_no_marker(self):
        world = World(self, display=False, real_pair=False)
        first, stand_in = world.apply_worker()
        other = world.make_stage("1765000000000000009-7")
        second = world.start_worker(["--apply-launcher-update", str(stand_in.pid), LAUNCHER], stage=other)
        self.assertEqual(second.wait(timeout=30), 1)
        self.assertFalse(os.path.exists(os.path.join(other, "ready")))
        first.kill()
        first.wait()
        # The killed worker's lock went with it: a held lock file alone does not stop the next.
        with open(world.path(LOCK), "r+") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            third = world.start_worker(["--apply-launcher-update", str(stand_in.pid), LAUNCHER], stage=other)
            self.assertEqual(third.wait(timeout=30), 1)
            self.assertFalse(os.path.exists(os.path.join(other, "ready")))
        self.assertEqual(world.pair(), world.old)
        self.assertTrue(os.path.isfile(world.path(LOCK)))


class ApplyTest(unittest.TestCase):
    def test_apply_replaces_the_pair_records_the_result_and_relaunches(self):
        world = World(self)
        worker, launcher = world.apply_worker()
        time.sleep(0.5)
        self.assertEqual(world.pair(), world.old)  # nothing happens while the launcher runs
        launcher.kill()
        self.assertEqual(worker.wait(timeout=60), 0)

        self.assertEqual(world.pair(), world.new)
        self.assertEqual(read(os.path.join(world.stage, "previous-0.exe")), world.old[0])
        self.assertEqual(read(os.path.join(world.stage, "previous-1.exe")), world.old[1])
        self.assertFalse(os.path.exists(world.path(JOURNAL)))
        self.assertEqual(world.result(), b'{"message":"Launcher updated to %s.","success":true}' % VERSION.encode())
        for name in (LAUNCHER, SERVICE):
            self.assertEqual(os.stat(world.path(name)).st_mode & 0o777, 0o755)

        _, argv, cwd = world.wait_started()
        self.assertEqual(argv, [world.path(LAUNCHER), "--updated"])
        self.assertEqual(cwd, world.folder)

        # The relaunched launcher's page checks for updates as soon as it loads, which replaces the
        # record's message at once, so the outcome is shown through the result file it reads.

    def test_service_that_cannot_be_replaced_restores_the_previous_pair(self):
        world = World(self)
        subprocess.run(["chattr", "+i", world.path(SERVICE)], check=True)
        self.addCleanup(lambda: subprocess.run(["chattr", "-i", world.path(SERVICE)]))
        worker, launcher = world.apply_worker()
        launcher.kill()
        # The move of the new service fails for 20 seconds; once the restore has begun on it,
        # the file is released, so the restore's own retries put the old service back.
        wait_until(lambda: os.path.exists(os.path.join(world.stage, "restore-1.exe")), timeout=60,
                   what="the restore of the service")
        subprocess.run(["chattr", "-i", world.path(SERVICE)], check=True)
        self.assertEqual(worker.wait(timeout=60), 1)
        self.assertEqual(world.pair(), world.old)
        self.assertFalse(os.path.exists(world.path(JOURNAL)))
        self.assertEqual(json.loads(world.result()), {
            "message": "Update failed and the previous launcher was restored: Operation not permitted (os error 1)",
            "success": False})
        world.wait_started()


class KillPointTest(unittest.TestCase):
    """A worker killed at one step, then a normal start: the pair that starts is wholly old or
    wholly new, and no journal is left."""

    def crash_then_start(self, step, expected_pair, expected_result, earlier_result=None):
        world = World(self)
        if earlier_result:
            write(world.path(RESULT), earlier_result)
        worker, launcher = world.apply_worker(env={"TORVI_TEST_UPDATE_CRASH_AT": step})
        launcher.kill()
        self.assertEqual(worker.wait(timeout=60), -9, "the worker did not reach " + step)
        self.assertFalse(processes_of(world.path(LAUNCHER)))

        if os.path.exists(world.path(JOURNAL)):
            # The start-up hand-off: this process ends, a recovery worker takes over.
            self.assertEqual(world.start_launcher(), 0)
        else:
            world.desktop.spawn([world.path(LAUNCHER)])
        world.wait_started()
        wait_until(lambda: not os.path.exists(world.path(JOURNAL)), what="the journal to go")
        self.assertEqual(world.pair(), expected_pair(world))
        result = world.result()
        if expected_result is None:
            self.assertIsNone(result, "no result file is left, not even an empty one")
        else:
            self.assertIsNotNone(result, "the result file is missing")
            self.assertEqual(json.loads(result)["message"], expected_result)
        return world

    # Before the journal exists nothing beside the launcher has changed.
    def test_killed_after_the_launcher_backup(self):
        self.crash_then_start("backup-0", lambda w: w.old, None)

    def test_killed_after_the_service_backup(self):
        self.crash_then_start("backup-1", lambda w: w.old, None)

    def test_killed_after_the_journal_temporary_file(self):
        self.crash_then_start("journal-temporary", lambda w: w.old, None)

    # While the journal exists the next start rolls the update back.
    def test_killed_after_the_journal(self):
        self.crash_then_start("journal", lambda w: w.old, ROLLED_BACK)

    def test_killed_after_the_first_move(self):
        self.crash_then_start("move-0", lambda w: w.old, ROLLED_BACK)

    def test_killed_after_the_second_move(self):
        self.crash_then_start("move-1", lambda w: w.old, ROLLED_BACK)

    # Once the journal is gone the update is committed.
    def test_killed_after_the_journal_removal(self):
        self.crash_then_start("journal-removed", lambda w: w.new, None)

    def test_killed_after_the_result(self):
        self.crash_then_start("result", lambda w: w.new, "Launcher updated to %s." % VERSION)

    # The earlier outcome goes before the new one is written: a kill between them leaves none,
    # never the earlier one.
    def test_killed_after_the_earlier_result_was_removed(self):
        self.crash_then_start("result-removed", lambda w: w.new, None, earlier_result=EARLIER_RESULT)

    def test_killed_after_the_result_temporary_file(self):
        self.crash_then_start("result-temporary", lambda w: w.new, None, earlier_result=EARLIER_RESULT)

    def test_recovery_killed_half_way_is_completed_by_the_next_start(self):
        world = World(self)
        worker, launcher = world.apply_worker(env={"TORVI_TEST_UPDATE_CRASH_AT": "move-1"})
        launcher.kill()
        self.assertEqual(worker.wait(timeout=60), -9)
        # The recovery worker inherits the start's environment and dies after its first restore.
        env = world.desktop.env(TORVI_TEST_UPDATE_CRASH_AT="restore-0")
        self.assertEqual(world.start_launcher(env), 0)
        wait_until(lambda: world.pair()[0] == world.old[0], what="the first restore")
        time.sleep(1)
        self.assertTrue(os.path.exists(world.path(JOURNAL)))
        self.assertFalse(processes_of(world.path(LAUNCHER)))
        self.assertEqual(world.pair(), (world.old[0], world.new[1]))

        self.assertEqual(world.start_launcher(), 0)
        world.wait_started()
        self.assertEqual(world.pair(), world.old)
        self.assertFalse(os.path.exists(world.path(JOURNAL)))
        self.assertEqual(json.loads(world.result())["message"], ROLLED_BACK)


class FullDiskTest(unittest.TestCase):
    def test_worker_on_a_full_file_system_records_the_failure_whole_and_keeps_no_partial_backup(self):
        world = World(self, display=False, real_pair=False, size=512 * 1024)
        worker = os.path.join(world.stage, "update-worker.exe")
        shutil.copyfile(harness.launcher_path(), worker)
        os.chmod(worker, 0o755)
        mount_point = os.path.join(world.desktop.root, "full")
        after = os.path.join(world.desktop.root, "after")
        os.makedirs(mount_point)
        os.makedirs(after)
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "-o", "size=64k",
                                "tmpfs", mount_point], capture_output=True, text=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("no tmpfs can be mounted in a private mount namespace here: " + probe.stderr.strip())

        # A file system that holds the launcher folder with 64 KiB to spare, less than the launcher's
        # backup needs: the worker runs there in a mount namespace of its own, with a stand-in launcher
        # that ends once the worker is ready, and what it leaves is copied out.
        used = sum((os.path.getsize(os.path.join(base, name)) + 4095) // 4096 * 4096
                   for base, _, names in os.walk(world.folder) for name in names)
        script = """
            set -e
            mount -t tmpfs -o size=%d tmpfs "$1"
            cp -a "$2/." "$1/"
            stage="$1/.launcher-updates/%s"
            (while [ ! -e "$stage/ready" ]; do sleep 0.05; done) &
            set +e
            "$stage/update-worker.exe" --apply-launcher-update $! %s
            echo $? > "$3/exit-code"
            cp -a "$1/." "$3/"
        """ % (used + 64 * 1024, STAGE, LAUNCHER)
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", mount_point,
                               world.folder, after], env=world.desktop.env(), capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read(os.path.join(after, "exit-code")), b"1\n")

        self.assertEqual(json.loads(read(os.path.join(after, RESULT))),
                         {"message": "No space left on device (os error 28)", "success": False})
        stage = os.path.join(after, ".launcher-updates", STAGE)
        self.assertTrue(os.path.exists(os.path.join(stage, "ready")), "the worker did not reach its transaction")
        for name in ("previous-0.exe", "previous-1.exe"):
            self.assertFalse(os.path.exists(os.path.join(stage, name)), name)
        for name in (JOURNAL, ".launcher-update-transaction.tmp", ".launcher-update-result.tmp"):
            self.assertFalse(os.path.exists(os.path.join(after, name)), name)
        self.assertEqual((read(os.path.join(after, LAUNCHER)), read(os.path.join(after, SERVICE))), world.old)


DIALOG_TITLE = "Torvi Kalde Launcher"
ATSPI_DIALOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_dialog.py")


FREE_SPACE = "Free some disk space and start the launcher again."
MAKE_WRITABLE = "Make the launcher folder writable for your user and start the launcher again."
REINSTALL = "Reinstall the launcher to repair it."
# The advice that follows a reason by the system error it ends with: a full disk or quota; a
# permission, an immutable file or a read-only file system; anything else is a missing or broken file.
ADVICE = {"(os error 28)": FREE_SPACE, "(os error 122)": FREE_SPACE, "(os error 1)": MAKE_WRITABLE,
          "(os error 13)": MAKE_WRITABLE, "(os error 30)": MAKE_WRITABLE}


def failure_text(reason):
    sentence = reason if reason.endswith((".", "!", "?")) else reason + "."
    advice = next((text for end, text in ADVICE.items() if reason.endswith(end)), REINSTALL)
    return "The launcher could not finish an interrupted update: %s %s" % (sentence, advice)


def readable_copy(path, world):
    """A copy of `path` in the test's own temporary folder, for a program run as another user: a
    checkout may lie in a folder closed to that user (a home folder of mode 0700)."""
    copy = os.path.join(world.desktop.root, os.path.basename(path))
    if not os.path.exists(copy):
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o644)
    return copy


def interrupt_update(world):
    """Leaves the folder as a worker killed after both moves does: the new pair installed, the old
    one backed up in the stage, and the journal naming both backups; gives the journal."""
    for index, data in enumerate(world.old):
        write(os.path.join(world.stage, "previous-%d.exe" % index), data)
    world.install(world.new)
    journal = {"stage": STAGE, "target": LAUNCHER, "hashes": [sha256(world.old[0]), sha256(world.old[1])]}
    write(world.path(JOURNAL), json.dumps(journal).encode())
    return journal


class StartUpHandOffTest(unittest.TestCase):
    # The accessibility tree is read as the launcher's user, on that user's session bus: `user`
    # is the command prefix and environment that the launcher was started with.
    def read_dialog(self, world, pid, press=None, user=((), None)):
        prefix, env = user
        reader = readable_copy(ATSPI_DIALOG, world) if prefix else ATSPI_DIALOG
        args = [*prefix, "/usr/bin/python3", reader, str(pid)] + (["--press", press] if press else [])
        done = subprocess.run(args, env=env or world.desktop.env(), capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def shown_message(self, world, launcher, user=((), None)):
        """The text of the launcher's message window once it is shown, read from outside: the window
        through the X server, its text through the accessibility tree; no launcher window meanwhile."""
        def shown():
            self.assertEqual(world.desktop.all_windows(), [], "the launcher's own window was created")
            self.assertIsNone(launcher.poll(), "the launcher ended without a message")
            return world.desktop.visible_windows(DIALOG_TITLE)
        window, = wait_until(shown, timeout=30, what="the message window")
        dialog = wait_until(lambda: self.read_dialog(world, launcher.pid, user=user)["dialogs"], timeout=30,
                            what="the message in the accessibility tree")
        self.assertEqual(len(dialog), 1)
        self.assertEqual((dialog[0]["role"], dialog[0]["buttons"]), ("alert", ["OK"]))
        return window, dialog[0]["labels"]

    def close(self, world, window, launcher, how, user=((), None)):
        if how == "Return":
            world.desktop.x("xdotool", "windowfocus", "--sync", str(window), "key", "Return")
        elif how == "OK":
            self.assertTrue(self.read_dialog(world, launcher.pid, press="OK", user=user)["pressed"])
        else:
            harness.send_close_request(world.desktop.display, window)

    def test_unrecoverable_journal_is_shown_until_closed_and_changes_nothing(self):
        world = World(self)
        harness.start_session_bus(world.desktop)
        journal = interrupt_update(world)
        os.symlink(world.stage, world.path(".launcher-updates", "555"))
        upper_case = dict(journal, hashes=[journal["hashes"][0].upper(), journal["hashes"][1]])
        cases = [
            # what, journal, a change to the stage, lock file beside the launcher, reason, closed by
            ("stage gone", journal, "remove stage", False, "No such file or directory (os error 2)", "Return"),
            ("backup changed", journal, "change backup", True, "An update backup failed verification.", "OK"),
            ("digest in upper case", upper_case, None, False, "An update backup failed verification.", "close"),
            ("malformed journal", {"stage": STAGE, "target": LAUNCHER}, None, True,
             "Invalid update recovery journal.", "Return"),
            ("journal over 4096 bytes", b" " * 4097, None, False, "Invalid update recovery journal.", "OK"),
            ("stage that is a link", dict(journal, stage="555"), None, False,
             "The update directory must be a regular folder.", "OK"),
            ("target not accepted", dict(journal, target="launcher.exe"), None, False,
             "Keep the executable named Launcher.exe to update it.", "close"),
        ]
        backup = os.path.join(world.stage, "previous-1.exe")
        for what, written, change, lock_file, reason, how in cases:
            with self.subTest(what):
                write(world.path(JOURNAL), written if isinstance(written, bytes) else json.dumps(written).encode())
                if change == "remove stage":
                    os.rename(world.stage, world.stage + ".away")
                if change == "change backup":
                    write(backup, world.old[1] + b"changed")
                if lock_file:
                    write(world.path(LOCK), b"")
                before = tree(world.folder)

                launcher = world.desktop.spawn([world.path(LAUNCHER)])
                window, labels = self.shown_message(world, launcher)
                self.assertEqual(labels, [failure_text(reason)])
                self.assertEqual(world.desktop.x("xdotool", "getwindowname", str(window))[1].strip(), DIALOG_TITLE)
                time.sleep(0.5)
                self.assertIsNone(launcher.poll(), "the message did not wait to be closed")
                self.close(world, window, launcher, how)
                self.assertEqual(launcher.wait(timeout=30), 1)
                self.assertEqual(launcher.stderr.read().decode(), reason + "\n")
                self.assertEqual(world.desktop.all_windows(DIALOG_TITLE) + world.desktop.all_windows(), [])
                self.assertEqual(tree(world.folder), before)
                self.assertEqual(os.path.exists(world.path(LOCK)), lock_file)

                if change == "remove stage":
                    os.rename(world.stage + ".away", world.stage)
                if change == "change backup":
                    write(backup, world.old[1])
                if lock_file:
                    os.remove(world.path(LOCK))

    def test_lock_file_that_no_worker_can_take_is_shown_and_changes_nothing(self):
        world = World(self)
        harness.start_session_bus(world.desktop)
        interrupt_update(world)
        lock = world.path(LOCK)
        target = os.path.join(world.desktop.root, "elsewhere.lock")
        write(target, b"")
        cases = [("a link", lambda: os.symlink(target, lock), os.remove, "Return"),
                 ("a FIFO", lambda: os.mkfifo(lock), os.remove, "OK"),
                 ("a folder", lambda: os.mkdir(lock), os.rmdir, "close")]
        for what, make, remove, how in cases:
            with self.subTest(what):
                make()
                before = tree(world.folder)
                launcher = world.desktop.spawn([world.path(LAUNCHER)])
                window, labels = self.shown_message(world, launcher)
                self.assertEqual(labels, [failure_text(LOCK_NOT_A_FILE)])
                self.close(world, window, launcher, how)
                self.assertEqual(launcher.wait(timeout=30), 1)
                self.assertEqual(launcher.stderr.read().decode(), LOCK_NOT_A_FILE + "\n")
                self.assertEqual(tree(world.folder), before)
                self.assertEqual(read(target), b"")
                remove(lock)

    def test_lock_that_the_player_cannot_use_or_create_is_shown_to_the_launcher_of_this_one(self):
        """A launcher once run by root left its lock file, or the launcher folder is not the player's
        (the worker could not create a lock there): the player's own launcher is told either way."""
        if os.geteuid() != 0:
            self.skipTest("runs the launcher as another user (uid %d), which takes root" % NOBODY)
        reason = "The update lock .launcher-update.lock cannot be used: Permission denied (os error 13)"
        # what, whether a lock file is left, what stays root's
        cases = [("lock file of root", True, lambda world: [world.path(LOCK)]),
                 ("launcher folder of root", False, lambda world: [world.folder])]
        for what, lock_file, roots in cases:
            with self.subTest(what):
                world = World(self)
                interrupt_update(world)
                if lock_file:
                    write(world.path(LOCK), b"")
                # Everything else becomes the unprivileged user's, the stage the worker is copied to too.
                os.chmod(world.desktop.root, 0o755)
                for base, dirs, files in os.walk(world.folder):
                    for name in dirs + files:
                        os.lchown(os.path.join(base, name), NOBODY, NOBODY)
                os.chown(world.folder, NOBODY, NOBODY)
                for path in roots(world):
                    os.chown(path, 0, 0)
                self.assert_told_to_player(world, reason)
                self.assertEqual(os.path.exists(world.path(LOCK)), lock_file)
                if lock_file:
                    self.assertEqual(os.stat(world.path(LOCK)).st_uid, 0)

    def assert_told_to_player(self, world, reason):
        """Starts the launcher as the unprivileged player: it shows `reason` and changes nothing."""
        home = os.path.join(world.desktop.root, "player")
        os.makedirs(home, mode=0o700)
        os.chown(home, NOBODY, NOBODY)
        prefix = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        if subprocess.run(prefix + ["test", "-x", home], capture_output=True).returncode != 0:
            self.skipTest("uid %d cannot reach the test's temporary folder %s" % (NOBODY, world.desktop.root))
        env = world.desktop.env(HOME=home, XDG_RUNTIME_DIR=home)
        # The player's own session bus, which the launcher's window and the reader of its text share;
        # it listens in the player's folder, and ends by SIGTERM, which removes its socket.
        bus = subprocess.Popen(prefix + ["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                         *harness.session_bus_listen(home)], env=env,
                               stdout=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: (harness.stop_processes(groups=[bus.pid]), bus.wait(), bus.stdout.close()))
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        self.assertTrue(env["DBUS_SESSION_BUS_ADDRESS"], "dbus-daemon did not start")
        before = tree(world.folder)

        launcher = subprocess.Popen(prefix + [world.path(LAUNCHER)], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: (launcher.poll() is None and launcher.kill(), launcher.wait(),
                                 launcher.stdout.close(), launcher.stderr.close()))
        window, labels = self.shown_message(world, launcher, user=(prefix, env))
        self.assertEqual(labels, [failure_text(reason)])
        self.close(world, window, launcher, "OK", user=(prefix, env))
        self.assertEqual(launcher.wait(timeout=30), 1)
        self.assertEqual(launcher.stderr.read().decode(), reason + "\n")
        self.assertEqual(tree(world.folder), before)

    def test_recovery_that_fails_is_told_at_once_and_a_later_start_tries_again(self):
        world = World(self)
        harness.start_session_bus(world.desktop)
        interrupt_update(world)
        service = world.path(SERVICE)
        if subprocess.run(["chattr", "+i", service], capture_output=True).returncode != 0:
            self.skipTest("the file system of the test's folder has no immutable flag (chattr +i)")
        self.addCleanup(lambda: subprocess.run(["chattr", "-i", service]))
        worker = os.path.join(world.stage, "recovery-worker.exe")
        reason = "Operation not permitted (os error 1)"

        # The player's one start passes its checks and hands off; the worker cannot replace the
        # service, records why and starts a launcher that tells it, within the recovery's own time.
        self.assertEqual(world.start_launcher(), 0)
        window, = wait_until(lambda: world.desktop.visible_windows(DIALOG_TITLE), timeout=90,
                             what="the message window without a second start")
        (pid, argv, cwd), = processes_of(world.path(LAUNCHER))
        self.assertEqual((argv, cwd), ([world.path(LAUNCHER), "--recovery-failed"], world.folder))
        teller = Foreign(pid)
        _, labels = self.shown_message(world, teller)
        self.assertEqual(labels, [failure_text(reason)])
        self.assertEqual(world.pair(), (world.old[0], world.new[1]))
        self.assertEqual(json.loads(world.result()),
                         {"journal_sha256": sha256(read(world.path(JOURNAL))), "message": reason, "success": False})
        # That launcher starts no worker: nothing tries again until the player starts the launcher.
        wait_until(lambda: not processes_of(worker), timeout=30, what="the failed recovery worker to end")
        self.close(world, window, teller, "OK")
        wait_until(lambda: teller.poll() is not None, timeout=30, what="the launcher that told it to end")
        self.assertEqual(processes_of(worker) + processes_of(world.path(LAUNCHER)), [])
        self.assertEqual(world.pair(), (world.old[0], world.new[1]))
        self.assertTrue(os.path.exists(world.path(JOURNAL)))

        # A start while the cause stays tells it; its worker tries again, fails the same way and
        # shows it no second time.
        launcher = subprocess.Popen([world.path(LAUNCHER)], env=world.desktop.env(), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
        window, labels = self.shown_message(world, launcher)
        self.assertEqual(labels, [failure_text(reason)])
        self.close(world, window, launcher, "OK")
        self.assertEqual(launcher.wait(timeout=30), 1)
        wait_until(lambda: not processes_of(worker), timeout=60, what="the recovery worker that tried again to end")
        self.assertEqual(processes_of(world.path(LAUNCHER)), [])
        self.assertEqual(world.desktop.all_windows(DIALOG_TITLE), [])
        self.assertEqual(json.loads(world.result()),
                         {"journal_sha256": sha256(read(world.path(JOURNAL))), "message": reason, "success": False})

        # A later start tells it again; a new worker waits for it to end and tries again. Its streams
        # go to a file: the worker and the launcher that it starts again inherit them.
        output = os.path.join(world.desktop.root, "second-start.txt")
        with open(output, "wb") as streams:
            launcher = subprocess.Popen([world.path(LAUNCHER)], env=world.desktop.env(), stdout=streams,
                                        stderr=streams, start_new_session=True)
        window, labels = self.shown_message(world, launcher)
        self.assertEqual(labels, [failure_text(reason)])
        self.assertTrue(processes_of(worker), "no recovery worker waits to try again")
        # The player mends the cause, then closes the window: the update is rolled back.
        subprocess.run(["chattr", "-i", service], check=True)
        self.close(world, window, launcher, "OK")
        self.assertEqual(launcher.wait(timeout=30), 1)
        self.assertEqual(read(output).decode().splitlines()[0], reason)
        world.wait_started()
        self.assertEqual(world.pair(), world.old)
        self.assertFalse(os.path.exists(world.path(JOURNAL)))
        self.assertEqual(json.loads(world.result()), {"message": ROLLED_BACK, "success": False})

        # And the window does not come back.
        world.stop_launchers()
        world.desktop.spawn([world.path(LAUNCHER)])
        world.wait_started()
        self.assertEqual(world.desktop.all_windows(DIALOG_TITLE), [])

    def test_without_a_display_the_failure_goes_to_standard_error_alone(self):
        world = World(self, display=False)
        journal = interrupt_update(world)
        write(world.path(JOURNAL), json.dumps(dict(journal, hashes=[journal["hashes"][0], "0" * 64])).encode())
        before = tree(world.folder)
        for _ in range(2):  # at every start
            done = subprocess.run([world.path(LAUNCHER)], env=world.desktop.env(), capture_output=True, timeout=30)
            self.assertEqual((done.returncode, done.stderr), (1, b"An update backup failed verification.\n"))
        self.assertEqual(tree(world.folder), before)

    def test_journal_whose_lock_a_worker_holds_is_left_to_that_worker_silently(self):
        world = World(self)
        interrupt_update(world)
        worker = os.path.join(world.stage, "recovery-worker.exe")
        with open(world.path(LOCK), "wb") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            before = tree(world.folder)
            launcher = world.desktop.spawn([world.path(LAUNCHER)])
            seen = []
            while launcher.poll() is None:
                seen += world.desktop.all_windows(DIALOG_TITLE) + world.desktop.all_windows()
                time.sleep(0.05)
            self.assertEqual((launcher.returncode, launcher.stderr.read()), (0, b""))
            self.assertEqual(seen, [])
            # Nothing of that worker's is touched, and no second worker is started.
            self.assertEqual(tree(world.folder), before)
            self.assertEqual(processes_of(worker), [])

        # Released, the next start hands off after its checks, and the update is rolled back.
        self.assertEqual(world.start_launcher(), 0)
        world.wait_started()
        self.assertEqual(world.pair(), world.old)
        self.assertFalse(os.path.exists(world.path(JOURNAL)))
        self.assertEqual(json.loads(world.result())["message"], ROLLED_BACK)


class DoubleStartTest(unittest.TestCase):
    def test_second_start_beside_a_hand_off_leaves_it_to_the_worker_and_the_lock_is_never_free(self):
        """Two starts a few milliseconds apart against an interrupted update, as a double click
        makes them: one hands off, the other finds the lock held and ends silently, while a probe
        that never takes the lock watches that it is held without a gap until the journal is gone."""
        world = World(self, display=False)
        worker = os.path.join(world.stage, "recovery-worker.exe")
        outputs = [os.path.join(world.desktop.root, name) for name in ("first.txt", "second.txt")]
        for attempt in range(16):
            with self.subTest(attempt=attempt):
                # Also after an attempt that failed half-way: nothing of it runs any more.
                wait_until(lambda: not processes_of(world.path(LAUNCHER)) and not processes_of(worker), timeout=60,
                           what="the launchers and workers of the last attempt to end")
                interrupt_update(world)
                if attempt % 2 == 0:
                    write(world.path(LOCK), b"")  # as the apply worker leaves it
                elif os.path.exists(world.path(LOCK)):
                    os.remove(world.path(LOCK))  # made by the start that hands off
                probe = LockProbe(world.path(LOCK), world.path(JOURNAL))
                self.addCleanup(probe.stop)
                starts = []
                for index, output in enumerate(outputs):
                    if index:
                        time.sleep(attempt * 0.05 / 15)  # the offset between the two starts
                    # Files, not pipes: the worker and the launchers started after it inherit them.
                    with open(output, "wb") as streams:
                        starts.append(subprocess.Popen([world.path(LAUNCHER)], env=world.desktop.env(),
                                                       stdout=streams, stderr=streams, start_new_session=True))
                codes = [start.wait(timeout=60) for start in starts]
                wait_until(lambda: not os.path.exists(world.path(JOURNAL)) and not processes_of(worker),
                           timeout=60, what="the recovery to end")
                probe.stop()
                self.assertTrue(probe.seen_held, "the probe never saw the lock held")
                self.assertEqual(probe.free_with_journal, 0, "the lock was free while the journal was there")
                self.assertEqual(world.pair(), world.old)
                self.assertEqual(json.loads(world.result())["message"], ROLLED_BACK)
                # The launcher that the worker starts again (into the streams of the start that handed
                # off) has no display here and ends with the window shell's failure; so does a start
                # that came once the journal was gone. No start tells anything else.
                wait_until(lambda: not processes_of(world.path(LAUNCHER)), timeout=30, what="the launchers to end")
                for code, output in zip(codes, outputs):
                    told = read(output).decode().splitlines()
                    self.assertEqual([line for line in told if not line.startswith(SHELL_FAILED)], [])
                    self.assertIn(code, (0, 1) if told else (0,), told)


SHELL_FAILED = "Could not start the Torvi Kalde desktop window: "


class LockProbe(threading.Thread):
    """Samples /proc/locks in a tight loop for a lock on `lock`, never taking it: once the lock has
    been seen held, counts every sample that finds it free while the journal still exists."""

    def __init__(self, lock, journal):
        super().__init__(daemon=True)
        self.lock, self.journal = lock, journal
        self.seen_held = False
        self.free_with_journal = 0
        self.stopping = threading.Event()
        self.start()

    def key(self):
        try:
            info = os.stat(self.lock)
        except FileNotFoundError:
            return None
        return "%02x:%02x:%d" % (os.major(info.st_dev), os.minor(info.st_dev), info.st_ino)

    def run(self):
        while not self.stopping.is_set():
            key = self.key()
            with open("/proc/locks") as locks:
                held = key is not None and any(line.split()[1] == "FLOCK" and line.split()[5] == key
                                               for line in locks if len(line.split()) > 5)
            if held:
                self.seen_held = True
            elif self.seen_held and os.path.exists(self.journal):
                self.free_with_journal += 1

    def stop(self):
        self.stopping.set()
        self.join(timeout=30)


class Foreign:
    """A process that is not the test's child (started by a worker), seen through its id."""

    def __init__(self, pid):
        self.pid = pid

    def poll(self):
        try:
            with open("/proc/%d/stat" % self.pid) as stat:
                return 0 if stat.read().rsplit(")", 1)[1].split()[0] == "Z" else None
        except FileNotFoundError:
            return 0


if __name__ == "__main__":
    unittest.main()
