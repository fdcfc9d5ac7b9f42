"""The launcher on the desktop: its tray item on a StatusNotifierItem host (a watcher stand-in on
a private session bus), the close request and the background start without a tray host, start
with the session, and the community links opened by the default browser."""

import base64
import os
import shutil
import subprocess
import time
import unittest

import harness
from harness import Desktop, Session, wait_until

ENTRY = ".config/autostart/com.torvikalde.launcher.desktop"
ICON_NAME = "com.torvikalde.launcher"
# The build's renders of the application icon by size.
RENDERS = {16: "16x16.png", 22: "22x22.png", 24: "24x24.png", 32: "32x32.png", 48: "48x48.png", 64: "64x64.png",
           128: "128x128.png", 256: "128x128@2x.png"}
# The theme's folders for hosts at scale 2, each with the render of twice its size.
SCALED = {"16x16@2": 32, "24x24@2": 48, "32x32@2": 64, "64x64@2": 128, "128x128@2": 256}
MENU_WARNING = b"About to Show called on an item"


def render(size):
    return os.path.join(os.path.dirname(harness.launcher_path()), "app", "icons", RENDERS[size])


def argb(png):
    """The PNG's pixels as ARGB32 in network byte order, as a tray item sends them."""
    rgba = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    return b"".join(bytes((rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2])) for i in range(0, len(rgba), 4))


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        harness.start_session_bus(self.desktop)

    def start(self, *args):
        launcher = self.desktop.spawn([harness.launcher_path(), *args])
        return launcher

    def visible(self):
        return wait_until(self.desktop.visible_windows, what="the window to show")[0]

    def hidden(self):
        wait_until(lambda: not self.desktop.visible_windows(), what="the window to hide")

    def test_the_item_its_menu_and_its_actions(self):
        watcher = harness.TrayWatcher(self.desktop)
        launcher = self.start()
        watcher.wait_registered()
        window = self.visible()

        reply = watcher.request(op="item")
        item, menu = reply["item"], reply["menu"]
        self.assertEqual(item["Id"], "torvi-kalde-tray")
        self.assertEqual(item["Title"], "Torvi Kalde Launcher")
        self.assertEqual(item["ToolTip"], ["", [], "Torvi Kalde Launcher", ""])
        self.assertEqual((item["Category"], item["Status"]), ("ApplicationStatus", "Active"))
        self.assertIs(item["ItemIsMenu"], False)  # a left click is the item's own, not the menu's
        self.assertEqual(self.icon_sizes(item["IconPixmap"]), [16, 22, 24, 32, 48, 64])
        # Hosts that draw an icon by its name find every render in the launcher's own theme folder.
        theme = os.path.join(os.path.realpath(self.desktop.local_app_data), "torvi-kalde", "icons")
        self.assertEqual((item["IconName"], item["IconThemePath"]), (ICON_NAME, theme))
        themed = {}
        for folder, _, names in os.walk(theme):
            for name in names:
                with open(os.path.join(folder, name), "rb") as png:
                    themed[os.path.relpath(os.path.join(folder, name), theme)] = png.read()
        expected = {}
        for size in RENDERS:
            with open(render(size), "rb") as png:
                expected["hicolor/%dx%d/apps/%s.png" % (size, size, ICON_NAME)] = png.read()
        for folder, size in SCALED.items():
            with open(render(size), "rb") as png:
                expected["hicolor/%s/apps/%s.png" % (folder, ICON_NAME)] = png.read()
        self.assertEqual(themed, expected)
        self.assertEqual([(e.get("type", "standard"), e.get("label", "")) for e in menu],
                         [("standard", "Open Torvi Kalde"), ("standard", "Start with Windows"),
                          ("separator", ""), ("standard", "Exit launcher")])
        startup = menu[1]
        self.assertEqual(startup["toggle-type"], "checkmark")
        # The first run enabled start-up, and the mark says so.
        self.assertTrue(os.path.isfile(os.path.join(self.desktop.home, ENTRY)))
        self.assertEqual(startup["toggle-state"], 1)
        # Opening the menu as hosts do asks AboutToShow of the menu and of each entry.
        self.assertEqual(watcher.request(op="open-menu"), {"ok": True})

        # With a host, a close request hides the window; a left click and "open" bring it back,
        # a middle click and the host's context-menu call do not.
        harness.send_close_request(self.desktop.display, window)
        self.hidden()
        self.assertEqual(watcher.request(op="activate"), {"ok": True})
        self.assertEqual(self.visible(), window)
        harness.send_close_request(self.desktop.display, window)
        self.hidden()
        self.assertEqual(watcher.request(op="secondary"), {"ok": True})
        self.assertEqual(watcher.request(op="context"), {"ok": True})
        time.sleep(1)
        self.assertEqual(self.desktop.visible_windows(), [])
        self.assertEqual(watcher.request(op="click", label="Open Torvi Kalde"), {"ok": True})
        self.assertEqual(self.visible(), window)

        def mark():
            return watcher.request(op="item")["menu"][1].get("toggle-state")

        self.assertEqual(watcher.request(op="click", label="Start with Windows"), {"ok": True})
        wait_until(lambda: not os.path.exists(os.path.join(self.desktop.home, ENTRY)), what="start-up to go")
        wait_until(lambda: mark() == 0, what="the mark to clear")
        self.assertEqual(watcher.request(op="click", label="Start with Windows"), {"ok": True})
        wait_until(lambda: os.path.exists(os.path.join(self.desktop.home, ENTRY)), what="start-up to return")
        wait_until(lambda: mark() == 1, what="the mark to return")
        time.sleep(0.5)
        self.assertEqual(mark(), 1)  # setting the mark is no click of its own

        self.assertEqual(watcher.request(op="click", label="Exit launcher"), {"ok": True})
        self.assertEqual(launcher.wait(timeout=20), 0)
        self.assertNotIn(MENU_WARNING, launcher.stderr.read())

    def icon_sizes(self, pixmaps):
        """The sizes of the icon's pixmaps, each the build's render of the application icon at its
        size (the 32-pixel one is the default window icon itself)."""
        for width, height, data in pixmaps:
            self.assertEqual(width, height)
            self.assertEqual(base64.b64decode(data), argb(render(width)), "the %d-pixel pixmap" % width)
        return [width for width, _, _ in pixmaps]

    def test_without_its_theme_folder_the_icon_goes_by_its_pixmaps(self):
        # A file where the launcher's theme folder belongs: no name, and the tray works all the same.
        os.makedirs(os.path.join(self.desktop.local_app_data, "torvi-kalde"))
        with open(os.path.join(self.desktop.local_app_data, "torvi-kalde", "icons"), "w"):
            pass
        watcher = harness.TrayWatcher(self.desktop)
        launcher = self.start()
        watcher.wait_registered()
        window = self.visible()
        item = watcher.request(op="item")["item"]
        self.assertEqual((item["IconName"], item["IconThemePath"]), ("", ""))
        self.assertEqual(self.icon_sizes(item["IconPixmap"]), [16, 22, 24, 32, 48, 64])
        harness.send_close_request(self.desktop.display, window)
        self.hidden()  # shown on the desktop: hidden to the tray
        self.assertEqual(watcher.request(op="activate"), {"ok": True})
        self.assertEqual(self.visible(), window)
        self.assertEqual(watcher.request(op="click", label="Exit launcher"), {"ok": True})
        self.assertEqual(launcher.wait(timeout=20), 0)
        self.assertIn(b"The tray icon goes without its name: ", launcher.stderr.read())

    def test_a_tray_host_that_comes_later_gets_the_item(self):
        launcher = self.start()
        window = self.visible()  # the tray icon is built before the window shows
        watcher = harness.TrayWatcher(self.desktop)
        watcher.wait_registered()
        self.assertEqual(watcher.request(op="item")["item"]["Id"], "torvi-kalde-tray")
        # Now shown on the desktop: a close request hides the window, and a left click shows it.
        harness.send_close_request(self.desktop.display, window)
        self.hidden()
        self.assertEqual(watcher.request(op="activate"), {"ok": True})
        self.assertEqual(self.visible(), window)
        # A watcher that restarts takes the item again.
        watcher.process.kill()
        watcher.process.wait()
        watcher = harness.TrayWatcher(self.desktop)
        watcher.wait_registered()
        self.assertEqual(watcher.request(op="click", label="Exit launcher"), {"ok": True})
        self.assertEqual(launcher.wait(timeout=20), 0)

    def test_a_watcher_that_serves_its_object_late_takes_the_item_at_every_start(self):
        # As some tray hosts do: the watcher's name some hundreds of milliseconds before its object.
        watcher = harness.TrayWatcher(self.desktop, object_delay_ms=400)
        launcher = self.start("--background")
        watcher.wait_registered()
        wait_until(self.desktop.all_windows, what="the window to exist")
        self.hidden()  # the icon is shown: tray only, whether or not the window was minimized meanwhile
        for _ in range(4):
            watcher.process.kill()
            watcher.process.wait()
            watcher = harness.TrayWatcher(self.desktop, object_delay_ms=400)
            watcher.wait_registered()
        self.assertEqual(watcher.request(op="activate"), {"ok": True})
        window = self.visible()
        harness.send_close_request(self.desktop.display, window)
        self.hidden()  # the icon counts as shown: hidden to the tray
        self.assertEqual(watcher.request(op="click", label="Exit launcher"), {"ok": True})
        self.assertEqual(launcher.wait(timeout=20), 0)

    def assert_minimized(self, window):
        """No window manager runs here, so the X server maps the window whatever it asks for: what
        shows it minimized is what it asks of a window manager, to be iconic from the start and
        not to be focused, and that it did not take the focus itself."""
        hints = harness.window_manager_hints(self.desktop, window)
        self.assertEqual(hints["initial_state"], "Iconic", hints)
        self.assertIn("_NET_WM_STATE_HIDDEN", hints["net_wm_state"], hints)
        self.assertEqual(hints["user_time"], 0, hints)
        self.assertNotEqual(harness.focused_window(self.desktop), window)

    def test_without_a_tray_host_a_background_start_shows_the_window_minimized(self):
        for host in (None, False):  # no watcher on the bus; a watcher without a host
            watcher = harness.TrayWatcher(self.desktop, host=False) if host is False else None
            messages = harness.RootClientMessages(self.desktop.display)
            try:
                launcher = self.start("--background")
                window = self.visible()
                self.assert_minimized(window)
                self.assertNotIn((window, 0), messages.state_requests())  # nothing asked to unminimize it
                if watcher is None:
                    # A host that comes later takes the window back to the tray.
                    watcher = harness.TrayWatcher(self.desktop)
                    watcher.wait_registered()
                    self.hidden()
                # A plain second start shows it normally: unminimized (a hidden window is mapped as it
                # is) and focused.
                code, _, err = self.desktop.run_launcher()
                self.assertEqual(code, 0, err)
                if host is False:
                    wait_until(lambda: (window, 0) in messages.state_requests(),
                               what="the window to ask to be unminimized")
                wait_until(lambda: harness.focused_window(self.desktop) == window, what="the window to take the focus")
                self.assertEqual(self.desktop.visible_windows(), [window])
            finally:
                messages.close()
            code, _, err = self.desktop.run_launcher("--quit")
            self.assertEqual(code, 0, err)
            self.assertEqual(launcher.wait(timeout=20), 0)
            watcher.process.kill()
            watcher.process.wait()

    def test_under_a_window_manager_a_background_start_without_a_tray_host_is_minimized(self):
        # What a window manager makes of the window's hints: iconic and unmapped until a second start.
        self.start_window_manager()
        launcher = self.start("--background")

        def managed():
            return [w for w in self.desktop.all_windows() if harness.window_manager_hints(self.desktop, w)["wm_state"]]

        window, = wait_until(managed, what="the window manager to take the window")
        self.assertEqual(harness.window_manager_hints(self.desktop, window)["wm_state"], "Iconic")
        self.assertEqual(self.desktop.visible_windows(), [])
        self.assertNotEqual(harness.focused_window(self.desktop), window)
        code, _, err = self.desktop.run_launcher()
        self.assertEqual(code, 0, err)
        self.assertEqual(self.visible(), window)
        wait_until(lambda: harness.focused_window(self.desktop) == window, what="the window to take the focus")
        self.assertEqual(harness.window_manager_hints(self.desktop, window)["wm_state"], "Normal")
        code, _, err = self.desktop.run_launcher("--quit")
        self.assertEqual(code, 0, err)
        self.assertEqual(launcher.wait(timeout=20), 0)

    def start_window_manager(self):
        if not shutil.which("openbox"):
            self.skipTest("this check needs a window manager: openbox is not installed (Debian package openbox)")
        self.desktop.spawn(["openbox"])
        wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.desktop.x("xprop", "-root")[1],
                   what="the window manager to run")

    def wm_state(self, window):
        return harness.window_manager_hints(self.desktop, window)["wm_state"]

    def test_as_tray_hosts_come_and_go_the_window_follows_until_the_player_restores_it(self):
        self.start_window_manager()
        self.desktop.extra_env["TORVI_TEST_TRAY_HOST_GRACE_MS"] = "500"
        launcher = self.start("--background")  # at login, before the panel
        window, = wait_until(lambda: [w for w in self.desktop.all_windows() if self.wm_state(w)],
                             what="the window manager to take the window")
        self.assertEqual(self.wm_state(window), "Iconic")

        def withdrawn():
            return self.wm_state(window) in (None, "Withdrawn") and not self.desktop.visible_windows()

        for _ in range(2):
            # A panel appears: tray only. It goes, and none is back: minimized, so it can be found.
            watcher = harness.TrayWatcher(self.desktop)
            watcher.wait_registered()
            wait_until(withdrawn, what="the window to go back to the tray")
            watcher.process.kill()
            watcher.process.wait()
            wait_until(lambda: self.wm_state(window) == "Iconic", what="the window to be minimized")
            self.assertEqual(self.desktop.visible_windows(), [])

        # The player brings it back from the taskbar: a panel that comes then leaves it shown.
        self.desktop.x("xdotool", "windowactivate", str(window))
        wait_until(lambda: self.wm_state(window) == "Normal", what="the window to be restored")
        watcher = harness.TrayWatcher(self.desktop)
        watcher.wait_registered()
        time.sleep(1)
        self.assertEqual(self.wm_state(window), "Normal")
        self.assertEqual(self.desktop.visible_windows(), [window])
        self.assertEqual(watcher.request(op="click", label="Exit launcher"), {"ok": True})
        self.assertEqual(launcher.wait(timeout=20), 0)

    def test_with_a_tray_host_a_background_start_keeps_the_window_hidden(self):
        watcher = harness.TrayWatcher(self.desktop)
        launcher = self.start("--background")
        watcher.wait_registered()
        wait_until(self.desktop.all_windows, what="the window to exist")
        time.sleep(2)
        self.assertEqual(self.desktop.visible_windows(), [])  # never mapped, minimized or not
        self.assertEqual(watcher.request(op="activate"), {"ok": True})
        window = self.visible()
        self.assertEqual(harness.window_manager_hints(self.desktop, window)["initial_state"], "Normal")
        self.assertEqual(watcher.request(op="click", label="Exit launcher"), {"ok": True})
        self.assertEqual(launcher.wait(timeout=20), 0)

    def test_without_a_tray_host_a_close_request_minimizes(self):
        for host in (None, False):  # no watcher on the bus; a watcher without a host
            watcher = harness.TrayWatcher(self.desktop, host=False) if host is False else None
            launcher = self.start()
            window = self.visible()
            if watcher:
                watcher.wait_registered()
            messages = harness.RootClientMessages(self.desktop.display)
            try:
                harness.send_close_request(self.desktop.display, window)
                wait_until(messages.iconify_requests, what="the window to ask to be minimized")
            finally:
                messages.close()
            time.sleep(0.5)
            self.assertEqual(self.desktop.visible_windows(), [window])  # never an invisible launcher
            self.assertIsNone(launcher.poll())
            code, _, err = self.desktop.run_launcher("--quit")
            self.assertEqual(code, 0, err)
            self.assertEqual(launcher.wait(timeout=20), 0)
            if watcher:
                watcher.process.kill()
                watcher.process.wait()


class LinksTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        root = self.desktop.root
        self.record = os.path.join(root, "browser-record")
        self.browser = os.path.join(root, "browser")
        with open(self.browser, "w") as script:
            script.write("#!/bin/sh\nls -l /proc/$$/fd > '%s.fds'\nprintf '%%s\\n' \"$@\" > '%s.tmp'\n"
                         "mv '%s.tmp' '%s'\n" % (self.record, self.record, self.record, self.record))
        os.chmod(self.browser, 0o755)
        data = os.path.join(root, "data")
        config = os.path.join(root, "config")
        os.makedirs(os.path.join(data, "applications"))
        os.makedirs(config)
        with open(os.path.join(data, "applications", "torvi-test-browser.desktop"), "w") as entry:
            entry.write("[Desktop Entry]\nType=Application\nName=Browser stand-in\nExec=%s %%u\n"
                        "MimeType=x-scheme-handler/https;\n" % self.browser)
        with open(os.path.join(config, "mimeapps.list"), "w") as defaults:
            defaults.write("[Default Applications]\nx-scheme-handler/https=torvi-test-browser.desktop\n")
        self.desktop.extra_env.update(XDG_DATA_HOME=data, XDG_CONFIG_HOME=config)

    def test_a_click_on_a_community_link_reaches_the_default_browser(self):
        session = Session(self.desktop)
        self.addCleanup(session.close)
        session.wait_for_page()
        for kind in ("page", "android"):
            address = session.execute(
                "return document.querySelector('a[data-community=\"%s\"]').getAttribute('href')" % kind)
            self.assertTrue(address.startswith("https://"), address)
            session.click(session.find('a[data-community="%s"]' % kind))
            wait_until(lambda: os.path.exists(self.record), what="the browser stand-in to run")
            with open(self.record) as record:
                self.assertEqual(record.read(), address + "\n")
            os.remove(self.record)
            self.assertEqual(session.url(), "torvi://localhost/index.html")  # the window never follows it
        # The browser inherits no descriptor of the launcher's beyond the standard three. The shell
        # itself holds its script and a saved copy of the standard output it redirects.
        launcher, = self.desktop.launcher_pids()
        allowed = {self.browser} | {os.readlink("/proc/%d/fd/%d" % (launcher, fd)) for fd in (0, 1, 2)}
        with open(self.record + ".fds") as fds:
            extra = [line.split(" -> ") for line in fds.read().splitlines()[1:] if int(line.split()[8]) > 2]
        self.assertTrue(all(target in allowed for _, target in extra), extra)
        self.assertEqual(session.invoke("open_community_link", {"link": "web"}),
                         {"reply": {"ok": False, "error": "Unknown community link."}})


if __name__ == "__main__":
    unittest.main()
