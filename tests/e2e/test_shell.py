"""The real launcher in a real window: window settings, start-up flags, second start, the app
scheme under its content security policy, the command bridge and the refusal of other pages."""

import json
import os
import signal
import socket
import subprocess
import time
import unittest

import harness
from harness import Desktop, Session, wait_until

PAGE = "torvi://localhost/index.html"
RELOADED = "The page's web process crashed; the page is loaded again.\n"
FAILURE_TITLE = "Torvi Kalde Launcher"
ATSPI_DIALOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_dialog.py")


def web_processes(pid):
    """The WebKitWebProcess processes among the descendants of process `pid`."""
    found, waiting = [], [pid]
    while waiting:
        parent = waiting.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % parent)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (parent, task)) as listed:
                    children = [int(child) for child in listed.read().split()]
            except OSError:
                continue
            for child in children:
                waiting.append(child)
                try:
                    with open("/proc/%d/comm" % child) as name:
                        if name.read().strip() == "WebKitWebProces":  # the kernel keeps 15 characters
                            found.append(child)
                except OSError:
                    pass
    return found


class ShellTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def session(self, *extra):
        session = Session(self.desktop, ("--automation",) + extra)
        self.addCleanup(session.close)
        session.wait_for_page()
        return session

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.kill()
            process.wait()

    def wait_visible(self):
        return wait_until(self.desktop.visible_windows, what="the window to show")[0]

    def wait_hidden(self):
        wait_until(lambda: not self.desktop.visible_windows(), what="the window to hide")

    def start_inspectable_launcher(self, **env):
        """A launcher of the test's own, open to WebDriver sessions at its inspector address (a page
        crash ends a session, and the next one attaches to the same launcher); its standard error
        goes to a file. Gives the process, that file's path and the address."""
        inspector = "127.0.0.1:%d" % harness.free_port()
        err_path = os.path.join(self.desktop.root, "launcher.err")
        with open(err_path, "w") as err:
            launcher = subprocess.Popen([harness.launcher_path(), "--automation"],
                                        env=self.desktop.env(WEBKIT_INSPECTOR_SERVER=inspector, **env),
                                        stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        self.addCleanup(self.stop, launcher)
        return launcher, err_path, inspector

    def attach(self, inspector):
        """A new WebDriver session on the launcher at `inspector`, once its page has loaded."""
        host, port = inspector.split(":")
        wait_until(lambda: self._listening(host, int(port)), timeout=30, what="the launcher's inspector to listen")
        session = Session(self.desktop, target=inspector)
        self.addCleanup(session.close)
        session.wait_for_page()
        return session

    @staticmethod
    def _listening(host, port):
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            return False

    @staticmethod
    def kill_web_process(launcher):
        """Kills the page's web process as a crash would; gives its process id."""
        killed = wait_until(lambda: web_processes(launcher.pid), what="the page's web process")
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        return killed

    @staticmethod
    def wait_for_new_web_process(launcher, killed):
        # The launcher has taken the end of the old one; a session made before would end with it.
        wait_until(lambda: set(web_processes(launcher.pid)) - set(killed), what="a new web process")

    def test_a_page_whose_web_process_dies_is_loaded_again(self):
        launcher, err_path, inspector = self.start_inspectable_launcher()
        session = self.attach(inspector)
        session.execute("window.__before_the_crash = true")
        killed = self.kill_web_process(launcher)

        # The automation session ends with the page's process; a new one finds the page loaded afresh
        # in a new process, answering commands.
        self.wait_for_new_web_process(launcher, killed)
        session = self.attach(inspector)
        self.assertEqual(session.execute("return [document.URL, window.__before_the_crash === undefined]"),
                         [PAGE, True])
        self.assertEqual(session.invoke("no_such_command"),
                         {"reply": {"ok": False, "error": "Command no_such_command not found."}})
        status = session.invoke("launcher_status")["reply"]
        self.assertIn("value" if status["ok"] else "error", status)
        self.assertIsNone(launcher.poll())
        with open(err_path) as err:
            self.assertEqual(err.read().count(RELOADED), 1)

    def read_dialogs(self, pid):
        """The message windows of process `pid`, read through the accessibility tree."""
        done = subprocess.run(["/usr/bin/python3", ATSPI_DIALOG, str(pid)], env=self.desktop.env(),
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)["dialogs"]

    def test_a_page_that_keeps_crashing_ends_the_launcher_with_the_start_up_sentence(self):
        harness.start_session_bus(self.desktop)  # the message window is read through its accessibility tree
        launcher, err_path, inspector = self.start_inspectable_launcher()
        self.attach(inspector)
        killed = []
        # Each time the page is back before the next kill: a web process killed while it starts
        # makes WebKit itself abort.
        for _ in range(2):
            killed += self.kill_web_process(launcher)
            self.wait_for_new_web_process(launcher, killed)
            self.attach(inspector)
        killed += self.kill_web_process(launcher)  # the third end within 30 seconds

        # The sentence is told in a message window, which the launcher's own has made way for; the
        # process ends once the player has closed it.
        sentence = ("Could not start the Torvi Kalde desktop window: The page's web process ended 3 times within"
                    " 30 seconds; the last time it crashed.")
        message, = wait_until(lambda: self.desktop.visible_windows(FAILURE_TITLE) if launcher.poll() is None else [0],
                              timeout=60, what="the message window")
        self.assertIsNone(launcher.poll(), "the launcher ended without a message")
        dialog, = wait_until(lambda: self.read_dialogs(launcher.pid), timeout=30, what="the message's text")
        self.assertEqual((dialog["labels"], dialog["buttons"]), ([sentence], ["OK"]))
        self.assertEqual(self.desktop.visible_windows(), [])
        self.assertIsNone(launcher.poll(), "the message did not wait to be closed")
        self.desktop.x("xdotool", "windowfocus", "--sync", str(message), "key", "Return")
        self.assertEqual(launcher.wait(timeout=60), 1)
        with open(err_path) as err:
            text = err.read()
        self.assertEqual(text.count(RELOADED), 2, text)
        self.assertTrue(text.endswith(sentence + "\n"), text)
        self.assertFalse([pid for pid in killed if os.path.exists("/proc/%d" % pid)])

    def test_a_page_that_stops_answering_is_ended_and_loaded_again(self):
        # A test build ends it after 2 s without an answer instead of 30.
        launcher, err_path, inspector = self.start_inspectable_launcher(TORVI_TEST_UNRESPONSIVE_PAGE_MS="2000")
        session = self.attach(inspector)
        window = self.wait_visible()
        session.execute("window.__before_the_stop = true")
        stopped = wait_until(lambda: web_processes(launcher.pid), what="the page's web process")
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        self.addCleanup(lambda: [self._kill(pid) for pid in stopped])

        def reloaded():
            # WebKit notices a page that does not answer as the player uses the window.
            self.desktop.x("xdotool", "mousemove", "--window", str(window), "300", "300", "key", "--window",
                           str(window), "shift")
            with open(err_path) as err:
                return "The page's web process stopped answering; the page is loaded again.\n" in err.read()

        wait_until(reloaded, timeout=90, interval=0.5, what="the page to be loaded again")
        self.wait_for_new_web_process(launcher, stopped)
        wait_until(lambda: not [pid for pid in stopped if os.path.exists("/proc/%d" % pid)],
                   what="the stopped web process to end")
        session = self.attach(inspector)
        self.assertEqual(session.execute("return [document.URL, window.__before_the_stop === undefined]"), [PAGE, True])
        self.assertEqual(session.invoke("no_such_command")["reply"]["error"], "Command no_such_command not found.")
        self.assertIsNone(launcher.poll())

    @staticmethod
    def _kill(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def test_window_has_its_title_size_and_minimum(self):
        session = self.session()
        window = self.wait_visible()
        self.assertEqual(self.desktop.visible_windows(), [window])
        self.assertEqual(session.execute("return [innerWidth, innerHeight]"), [1200, 760])
        self.assertEqual(session.execute("return document.title"), "Torvi Kalde")

        self.desktop.x("xdotool", "windowsize", str(window), "500", "400")
        wait_until(lambda: session.execute("return [innerWidth, innerHeight]") == [960, 640],
                   what="the window to stop at its minimum size")
        self.desktop.x("xdotool", "windowsize", str(window), "1700", "1000")
        wait_until(lambda: session.execute("return innerWidth > 1600 && innerHeight > 900"),
                   what="the window to grow without a maximum")

    def test_background_start_keeps_the_window_hidden(self):
        harness.start_session_bus(self.desktop)
        harness.TrayWatcher(self.desktop)  # a tray host shows the icon: the window stays hidden
        session = self.session("--background")
        self.assertEqual(session.url(), PAGE)  # the page loads in the hidden window all the same
        self.assertTrue(self.desktop.all_windows())
        time.sleep(1.5)
        self.assertEqual(self.desktop.visible_windows(), [])

    def test_quit_at_first_start_ends_with_zero_and_never_shows(self):
        launcher = self.desktop.spawn([harness.launcher_path(), "--quit"])
        seen = []
        while launcher.poll() is None:
            seen += self.desktop.visible_windows()
            time.sleep(0.05)
        self.assertEqual(launcher.returncode, 0, launcher.stderr.read())
        self.assertEqual(seen, [])

    def test_close_request_hides_and_second_start_shows_the_running_window(self):
        harness.start_session_bus(self.desktop)
        harness.TrayWatcher(self.desktop)  # a tray host shows the icon: closing hides to it
        session = self.session()
        window = self.wait_visible()

        harness.send_close_request(self.desktop.display, window)
        self.wait_hidden()
        self.assertEqual(session.url(), PAGE)  # still running behind the tray

        code, _, err = self.desktop.run_launcher("--background")
        self.assertEqual(code, 0, err)
        time.sleep(1)
        self.assertEqual(self.desktop.visible_windows(), [])

        windows_before = self.desktop.all_windows()
        code, _, err = self.desktop.run_launcher()
        self.assertEqual(code, 0, err)
        self.assertEqual(self.wait_visible(), window)
        self.assertEqual(self.desktop.all_windows(), windows_before)  # the second start made none

    def test_second_start_is_delivered_with_a_long_home_and_no_runtime_folder(self):
        harness.start_session_bus(self.desktop)
        harness.TrayWatcher(self.desktop)  # the first launcher stays hidden until the second start
        # The guard's socket then lies in the home folder, deeper than a socket address can name.
        home = os.path.join(self.desktop.root, "h" * (99 - len(self.desktop.root)))
        os.makedirs(home, mode=0o700)
        env = self.desktop.env(HOME=home)
        del env["XDG_RUNTIME_DIR"]
        socket_path = os.path.join(home, ".local/state/com.torvikalde.launcher/com.torvikalde.launcher.sock")
        self.assertEqual(len(home), 100)
        self.assertGreater(len(socket_path), 107)

        with open(os.path.join(self.desktop.root, "first.err"), "w+") as err:
            first = subprocess.Popen([harness.launcher_path(), "--background"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=err, start_new_session=True)
            self.addCleanup(self.stop, first)
            wait_until(lambda: os.path.exists(socket_path) or first.poll() is not None,
                       what="the first launcher to listen")
            err.seek(0)
            self.assertIsNone(first.poll(), err.read())

        code, _, err = self.desktop.run_launcher(env=env)
        self.assertEqual(code, 0, err)
        self.wait_visible()
        code, _, err = self.desktop.run_launcher("--quit", env=env)
        self.assertEqual(code, 0, err)
        self.assertEqual(first.wait(timeout=15), 0)

    def test_without_a_display_the_reason_goes_to_stderr(self):
        env = self.desktop.env()
        env.pop("DISPLAY", None)
        code, _, err = self.desktop.run_launcher(env=env)
        self.assertNotEqual(code, 0)
        self.assertTrue(err.startswith("Could not start the Torvi Kalde desktop window: "), err)
        self.assertGreater(len(err.strip()), len("Could not start the Torvi Kalde desktop window:"))

    def test_page_comes_from_the_app_scheme_under_the_production_policy(self):
        session = self.session()
        self.assertEqual(session.execute("return document.location.href"), PAGE)
        self.assertEqual(session.execute("return window.__TORVI_SHELL__ && window.__TORVI_SHELL__.bridge"), "torvi")
        result = session.execute_async("""
            const done = arguments[arguments.length - 1];
            const violations = [];
            document.addEventListener('securitypolicyviolation', e => violations.push(e.effectiveDirective));
            const inline = document.createElement('script');
            inline.textContent = 'window.__inlineRan = true;';
            document.head.append(inline);
            let evalRan = false;
            try { eval('1'); evalRan = true; } catch (e) {}
            const style = document.createElement('style');
            style.textContent = 'body { --inline-style: 1; }';
            document.head.append(style);
            const shellFlagFixed = (() => { try { window.__TORVI_SHELL__ = 1; } catch (e) {} return window.__TORVI_SHELL__ !== 1; })();
            setTimeout(() => done({inlineRan: window.__inlineRan === true, evalRan,
                                   inlineStyle: getComputedStyle(document.body).getPropertyValue('--inline-style'),
                                   shellFlagFixed, violations}), 300);
        """)
        self.assertFalse(result["inlineRan"])
        self.assertFalse(result["evalRan"])
        self.assertEqual(result["inlineStyle"].strip(), "")
        self.assertTrue(result["shellFlagFixed"])
        self.assertIn("script-src", " ".join(result["violations"]))

    def test_embedded_files_are_served_and_unknown_paths_are_not(self):
        session = self.session()
        loads = session.execute_async("""
            const done = arguments[arguments.length - 1];
            const load = src => new Promise(resolve => {
              const img = new Image();
              img.onload = () => resolve([src, img.naturalWidth]);
              img.onerror = () => resolve([src, 'error']);
              img.src = src;
            });
            Promise.all(['/assets/hero.png', '/assets/missing.png', '/ASSETS/hero.png',
                         'torvi://elsewhere/assets/hero.png'].map(load)).then(done);
        """)
        self.assertEqual(loads, [["/assets/hero.png", 1584], ["/assets/missing.png", "error"],
                                 ["/ASSETS/hero.png", "error"], ["torvi://elsewhere/assets/hero.png", "error"]])

    def test_commands_are_answered_through_the_bridge(self):
        session = self.session()
        status = session.invoke("launcher_status")["reply"]
        self.assertIsInstance(status["ok"], bool)
        self.assertIn("value" if status["ok"] else "error", status)
        cases = [
            ("no_such_command", {}, {"ok": False, "error": "Command no_such_command not found."}),
            ("window.close", {}, {"ok": False, "error": "window.close is not allowed by the main-window capability."}),
            ("window.set_title", {"title": "x"},
             {"ok": False, "error": "window.set_title is not allowed by the main-window capability."}),
            ("window.minimize", {}, {"ok": True, "value": None}),
        ]
        for cmd, args, expected in cases:
            self.assertEqual(session.invoke(cmd, args), {"reply": expected}, cmd)
        self.assertEqual(session.invoke("launcher_status", [1, 2])["reply"],
                         {"ok": False, "error": "The arguments of the command launcher_status are not a JSON object."})

        # Calls the page's own JSON writer cannot write as Unicode, or too large to read.
        rejections = session.execute_async("""
            const done = arguments[arguments.length - 1];
            const call = (cmd, args) => window.__TORVI_SHELL__.invoke(cmd, args).then(t => JSON.parse(t));
            Promise.all([
              call('sign_in', {username: 'a\\ud800', password: 'x'}),
              call('sign_in', {username: 'a'.repeat(1 << 20), password: 'x'}),
              call('sign_in', {username: 'a'.repeat((1 << 20) - 40), password: 'x'}),
              call('sign_\\udc00in', {}),
              call(undefined, {}),
            ]).then(done);""")
        self.assertEqual(rejections, [
            {"ok": False, "error": "The arguments of the command sign_in hold text that is not valid Unicode."},
            {"ok": False, "error": "The arguments of the command sign_in are larger than 1 MiB."},
            {"ok": False, "error": "Enter a valid username and password."},
            {"ok": False, "error": "The command name is not valid Unicode text."},
            {"ok": False, "error": "The command name is missing."},
        ])

    def test_other_addresses_are_refused_and_get_no_answers(self):
        session = self.session()
        session.set_page_load_timeout(2000)  # a refused navigation never loads
        for url in ("data:text/html,<p id=x>x</p>", "about:blank", "http://127.0.0.1:9/", "torvi://other/index.html"):
            try:
                session.navigate(url)
            except harness.WebDriverError:
                pass  # a refused navigation may be reported as a failed load
            self.assertEqual(session.execute("return document.location.href"), PAGE, url)
        session.execute("location.href = 'data:text/html,<p>away</p>'")
        time.sleep(0.5)
        self.assertEqual(session.execute("return document.location.href"), PAGE)
        self.assertIsNone(session.execute("return window.open('torvi://localhost/index.html')"))
        time.sleep(0.5)
        self.assertEqual(len(self.desktop.visible_windows()), 1)
        # The page still gets answers after all of this.
        self.assertEqual(session.invoke("no_such_command")["reply"]["error"], "Command no_such_command not found.")

    # Runs in a document: whether it can reach the bridge, and whether its policy stops an inline
    # script. The probe posts a call as the page's own script would and waits a second for the answer.
    PROBE = """
        const done = arguments[arguments.length - 1];
        const shell = window.__TORVI_SHELL__;
        const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.torvi;
        const violations = [];
        document.addEventListener('securitypolicyviolation', e => violations.push(e.effectiveDirective));
        const inline = document.createElement('script');
        inline.textContent = 'window.__inlineRan = true;';
        (document.head || document.documentElement).append(inline);
        let answered = false;
        document.addEventListener('torvi-answer', () => { answered = true; });
        document.dispatchEvent(new CustomEvent('torvi-call',
            {detail: JSON.stringify([777, '"launcher_status"', '{}'])}));
        setTimeout(() => done({shell: !!shell, handler: !!handler, answered,
                               inlineRan: window.__inlineRan === true, violations}), 1000);"""

    def test_only_the_launchers_own_document_reaches_the_bridge(self):
        session = self.session()
        # The page itself: the probe's call is answered; the bridge is not in the page's world.
        on_page = session.execute_async(self.PROBE)
        self.assertEqual((on_page["shell"], on_page["handler"], on_page["answered"], on_page["inlineRan"]),
                         (True, False, True, False))

        # Frames inside the page: nothing of the bridge, and a call posted in a frame's own document
        # is taken by no one.
        frames = session.execute_async("""
            const done = arguments[arguments.length - 1];
            const outer = document.createElement('iframe');
            document.body.append(outer);
            const inner = outer.contentDocument.createElement('iframe');
            outer.contentDocument.body.append(inner);
            const answered = [];
            const seen = [outer, inner].map((f, i) => {
              const w = f.contentWindow;
              for (const d of [document, w.document]) d.addEventListener('torvi-answer', e => answered.push(e.detail));
              w.document.dispatchEvent(new w.CustomEvent('torvi-call',
                  {detail: JSON.stringify([880 + i, '"launcher_status"', '{}'])}));
              return [!!w.__TORVI_SHELL__, !!(w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.torvi)];
            });
            setTimeout(() => { outer.remove(); done({seen, answered}); }, 1000);""")
        self.assertEqual(frames, {"seen": [[False, False], [False, False]], "answered": []})

        # Any other document of the scheme, opened as the window's document, loads under the policy
        # and never reaches the bridge.
        script = session.execute("return document.querySelector('script[src]').getAttribute('src')")
        for path in ("/fonts/README.txt", "/assets/hero.png", script, "//index.html", "/%2F%2Findex.html",
                     "/missing.html", "/index.html?x"):
            url = "torvi://localhost" + path
            session.navigate(url)
            wait_until(lambda: session.execute("return document.readyState") == "complete", what=url)
            self.assertEqual(session.execute("return document.location.href"), url)
            probe = session.execute_async(self.PROBE)
            self.assertEqual((probe["shell"], probe["handler"], probe["answered"]), (False, False, False), url)
            self.assertFalse(probe["inlineRan"], url)
            self.assertIn("script-src", " ".join(probe["violations"]), url)

        # A missing path is no document of the launcher at all; the window keeps what it shows.
        session.navigate("torvi://localhost/index.html")
        session.wait_for_page()
        session.set_page_load_timeout(2000)  # a refused navigation never loads
        try:
            session.navigate("torvi://localhost")
        except harness.WebDriverError:
            pass
        session.set_page_load_timeout(30000)
        self.assertEqual(session.execute("return document.location.href"), PAGE)
        # "/" is the page too, and answers.
        session.navigate("torvi://localhost/")
        session.wait_for_page()
        self.assertEqual(session.invoke("no_such_command")["reply"]["error"], "Command no_such_command not found.")

    def test_thousands_of_task_answers_from_worker_threads(self):
        session = self.session()
        pid = self.desktop.launcher_pids()
        # Task commands whose arguments are missing answer from a worker thread at once.
        result = session.execute_async("""
            const done = arguments[arguments.length - 1];
            const call = cmd => window.__TORVI_SHELL__.invoke(cmd, {}).then(t => JSON.parse(t).error);
            const rounds = [];
            for (let round = 0; round < 10; round++) {
              rounds.push(() => Promise.all(Array.from({length: 500}, (_, i) =>
                  call(['sign_in', 'register', 'uninstall_game'][i % 3]))));
            }
            (async () => {
              const counts = {};
              for (const round of rounds) {
                for (const sentence of await round()) counts[sentence] = (counts[sentence] || 0) + 1;
              }
              done(counts);
            })();""", timeout=170)
        self.assertEqual(result, {
            "The command sign_in is missing its argument username.": 1670,
            "The command register is missing its argument username.": 1670,
            "The command uninstall_game is missing its argument confirmed.": 1660,
        })
        self.assertEqual(self.desktop.launcher_pids(), pid, "the launcher survives")
        self.assertEqual(session.invoke("no_such_command")["reply"]["error"], "Command no_such_command not found.")

    def test_clicking_the_close_button_hides_the_window(self):
        harness.start_session_bus(self.desktop)
        harness.TrayWatcher(self.desktop)  # a tray host shows the icon: closing hides to it
        session = self.session()
        window = self.wait_visible()
        button = wait_until(lambda: self._find(session, '[data-action="close"]'), what="the close button")
        try:
            # The driver waits for the page to paint after the click, which a hidden window never does.
            session.click(button, timeout=5)
        except (OSError, harness.WebDriverError):
            pass
        self.wait_hidden()
        _, pid = self.desktop.x("xdotool", "getwindowpid", str(window))
        self.assertTrue(os.path.exists("/proc/%d" % int(pid)), "the launcher keeps running")

    def test_pressing_a_drag_region_moves_the_window(self):
        session = self.session()
        window = self.wait_visible()
        spot = wait_until(lambda: session.execute("""
            for (let y = 2; y < 120; y += 4)
              for (let x = 2; x < innerWidth; x += 8) {
                const e = document.elementFromPoint(x, y);
                if (e && e.hasAttribute('data-drag-region')) return [x, y];
              }
            return null;"""), what="a drag region on the page")
        before = self.desktop.window_info(window)
        left, top = int(before["Absolute upper-left X"]), int(before["Absolute upper-left Y"])
        # The page sits centred in the frame, whose edges are equal on every side.
        edge = (int(before["Width"]) - session.execute("return innerWidth")) // 2
        press_x, press_y = left + edge + spot[0], top + int(before["Height"]) - edge - session.execute(
            "return innerHeight") + spot[1]
        self.desktop.x("xdotool", "mousemove", str(press_x), str(press_y))
        self.desktop.x("xdotool", "mousedown", "1")
        time.sleep(0.4)
        for step in range(1, 11):
            self.desktop.x("xdotool", "mousemove", str(press_x - 10 * step), str(press_y + 8 * step))
            time.sleep(0.03)
        self.desktop.x("xdotool", "mouseup", "1")
        wait_until(lambda: (int(self.desktop.window_info(window)["Absolute upper-left X"]),
                            int(self.desktop.window_info(window)["Absolute upper-left Y"])) == (left - 100, top + 80),
                   what="the window to follow the pointer")

    @staticmethod
    def _find(session, css):
        try:
            return session.find(css)
        except harness.WebDriverError:
            return None


if __name__ == "__main__":
    unittest.main()
