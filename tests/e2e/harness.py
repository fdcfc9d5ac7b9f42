"""End-to-end harness: a private X server, a private user environment and WebKit's WebDriver
driving the real launcher. Python standard library only.

Each `Desktop` is one isolated world: its own Xvfb display and its own XDG_RUNTIME_DIR, HOME and
LOCALAPPDATA, so launchers of different tests never see each other. With TORVI_E2E_PRIVATE_NETWORK=1
the test process first moves into a network namespace of its own (see `enter_private_network`), so
the development build's fixed ports on 127.0.0.1 are the test's alone.

Whatever ends a test, what it started ends with it: every child a desktop starts leads a process
group of its own and is stopped with its group; SIGINT, SIGTERM and SIGHUP stop every open desktop
and say what was stopped; under CTest (TORVI_E2E_OWN_GROUP=1) the test process leads a group of its
own, which is stopped too, and gets SIGTERM when CTest ends, however CTest ends.
"""

import atexit
import ctypes
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
WINDOW_TITLE = "Torvi Kalde"

_CLONE_NEWNET = 0x40000000
_CLONE_NEWUSER = 0x10000000
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1


def enter_private_network():
    """Moves this process, and with it every process it starts from then on, into a network
    namespace of its own with its loopback up: whatever else on the machine listens on a port (a
    `./dev run`, another checkout's tests), the port is free here. Without the privilege for one,
    the namespace is made inside a user namespace of our own in which this user keeps its ids.
    Gives False, changing nothing, where the machine allows neither.

    Everything a test talks to has to start after this: abstract Unix sockets (an X server's, a
    session bus at an abstract address) and TCP ports do not cross the namespace; sockets in the
    file system do, so an X server started here keeps out of /tmp/.X11-unix (see `Desktop`). Call
    it before any thread is started."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNET) != 0:
        uid, gid = os.getuid(), os.getgid()
        if libc.unshare(_CLONE_NEWUSER | _CLONE_NEWNET) != 0:
            return False
        for name, text in (("setgroups", "deny"), ("uid_map", "%d %d 1" % (uid, uid)),
                           ("gid_map", "%d %d 1" % (gid, gid))):
            with open("/proc/self/" + name, "w") as mapping:
                mapping.write(text)
    # The new namespace's loopback is down: ifconfig lo up, as ioctls on any socket.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags, = struct.unpack_from("H", fcntl.ioctl(s, _SIOCGIFFLAGS, request), 16)
        fcntl.ioctl(s, _SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | _IFF_UP))
    return True


PRIVATE_NETWORK = os.environ.pop("TORVI_E2E_PRIVATE_NETWORK", None) == "1" and enter_private_network()

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runner"))
from process_table import marked, processes, program_name  # noqa: E402  (shared with the test runner)

_PR_SET_PDEATHSIG = 1
_STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
_open_desktops = []  # oldest first


def _signal_all(pids, groups, number):
    for send, ids in ((os.kill, pids), (os.killpg, groups)):
        for ident in ids:
            try:
                send(ident, number)
            except (ProcessLookupError, PermissionError):
                pass


def stop_processes(groups=(), pids=(), grace=5.0):
    """SIGTERM to the process groups and the processes, SIGKILL to what is left of them after
    `grace` seconds; gives the names of the processes that were running. This process is never
    signalled, even in a group of its own. Safe in a signal handler: it never waits on a child."""
    me, own_group = os.getpid(), os.getpgid(0)
    groups, pids = set(groups), set(pids)

    def running(table):
        return [pid for pid, process in table.items() if pid != me and (pid in pids or process.group in groups)]

    table = processes()
    stopped = [program_name(pid, table[pid].name) for pid in running(table)]
    _signal_all(pids, groups - {own_group}, signal.SIGTERM)
    if own_group in groups:  # every other member, one by one: a signal to the group would reach us
        _signal_all([pid for pid, process in table.items() if process.group == own_group and pid != me], (),
                    signal.SIGTERM)
    deadline = time.monotonic() + grace
    while running(processes()) and time.monotonic() < deadline:
        time.sleep(0.05)
    _signal_all(running(processes()), (), signal.SIGKILL)
    return stopped


def _stop_everything(number, frame):
    """On SIGINT, SIGTERM or SIGHUP: stops every open desktop, and under CTest the rest of this
    test's process group; says what was stopped and ends the test."""
    for stop in _STOP_SIGNALS:
        signal.signal(stop, signal.SIG_IGN)
    stopped = []
    for desktop in reversed(_open_desktops[:]):
        stopped += desktop.close(reap=False)
    if OWN_GROUP:
        stopped += stop_processes(groups=[os.getpgid(0)])
    try:
        print("\n%s: stopped %s" % (signal.Signals(number).name, ", ".join(stopped) or "nothing"),
              file=sys.stderr, flush=True)
    except OSError:  # no one reads our output any more
        pass
    os._exit(128 + number)


def _run_in_own_group():
    """Under CTest: this test leads a process group of its own and gets SIGTERM when CTest ends."""
    if os.environ.pop("TORVI_E2E_OWN_GROUP", None) != "1":
        return False
    parent = os.getppid()
    if os.getpgid(0) != os.getpid():
        os.setpgid(0, 0)
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != parent:  # CTest ended before the request took effect
        os.kill(os.getpid(), signal.SIGTERM)
    return True


def _hold_at_the_end():
    """With TORVI_E2E_HOLD=1 (the runs of the runner's interrupt test) each test, once it has run,
    waits for a signal before its clean-ups, with everything it started still running: a run of
    such tests cannot end before it is interrupted, however fast or slow the machine."""
    if os.environ.pop("TORVI_E2E_HOLD", None) != "1":
        return

    def held(test):
        while True:
            signal.pause()

    unittest.TestCase.doCleanups = held


for _signal in _STOP_SIGNALS:
    signal.signal(_signal, _stop_everything)
OWN_GROUP = _run_in_own_group()
_hold_at_the_end()
atexit.register(lambda: [desktop.close() for desktop in reversed(_open_desktops[:])])


def launcher_path():
    path = os.environ.get("TORVI_LAUNCHER")
    if not path or not os.path.isfile(path):
        raise RuntimeError("TORVI_LAUNCHER must name the built Launcher.exe")
    return path


def launcher_version():
    """The version the launcher under test was built with (the project's, as CTest passes it)."""
    version = os.environ.get("TORVI_LAUNCHER_VERSION")
    if not version:
        raise RuntimeError("TORVI_LAUNCHER_VERSION must name the version of the built Launcher.exe")
    return version


def next_version(version, part="patch"):
    """The next "minor" or "patch" release after `version`: 0.3.0 or 0.2.9 after 0.2.8."""
    major, minor, patch = (int(number) for number in version.split("."))
    return "%d.%d.0" % (major, minor + 1) if part == "minor" else "%d.%d.%d" % (major, minor, patch + 1)


def webdriver_path():
    """TORVI_WEBKIT_WEBDRIVER (the build's choice), else WebKitWebDriver on the PATH."""
    found = os.environ.get("TORVI_WEBKIT_WEBDRIVER") or shutil.which("WebKitWebDriver")
    if not found or not os.access(found, os.X_OK):
        raise RuntimeError("WebKitWebDriver is not installed (Debian package webkit2gtk-driver)")
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=15.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class Desktop:
    """An Xvfb display plus a private user environment."""

    def __init__(self, with_display=True, env=None):
        self.root = tempfile.mkdtemp(prefix="torvi-e2e-")
        _open_desktops.append(self)
        self.extra_env = dict(env or {})  # added to the environment of every process started here
        self.runtime_dir = os.path.join(self.root, "runtime")
        self.home = os.path.join(self.root, "home")
        self.local_app_data = os.path.join(self.root, "local")
        for folder in (self.runtime_dir, self.home, self.local_app_data):
            os.makedirs(folder, mode=0o700)
        os.chmod(self.runtime_dir, 0o700)
        self.xvfb = None
        self.display = None
        self._children = []
        if with_display:
            self._start_xvfb()

    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        # With -displayfd an X server takes the first number whose sockets it can make, and it
        # replaces a socket file in /tmp/.X11-unix. In a private network namespace every abstract
        # socket is free, so there it would take another namespace's number and its socket file:
        # it listens on its abstract socket alone, which every client here reaches first.
        private = ["-nolisten", "unix"] if PRIVATE_NETWORK else []
        log = os.path.join(self.root, "xvfb.log")
        # An X server compiles its keymap into server-<display>.xkm of one folder for all (root's
        # /var/lib/xkb, everyone else's /tmp), and in private network namespaces all have the same
        # display number: so they start one at a time, under a lock on that folder, until each has
        # told its number (its keymap is loaded by then).
        folder = os.open("/var/lib/xkb" if os.geteuid() == 0 and os.path.isdir("/var/lib/xkb") else "/tmp",
                         os.O_RDONLY | os.O_CLOEXEC)
        try:
            fcntl.flock(folder, fcntl.LOCK_EX)
            with open(log, "wb") as output:
                self.xvfb = subprocess.Popen(
                    ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                     *private, "-noreset"],
                    pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=output, start_new_session=True)
            os.close(write_fd)
            number = b""
            with os.fdopen(read_fd, "rb") as pipe:
                while not number.endswith(b"\n"):
                    chunk = pipe.read(1)
                    if not chunk:
                        with open(log, errors="replace") as said:
                            raise RuntimeError("Xvfb did not start (exit status %s): %s"
                                               % (self.xvfb.wait(timeout=10), said.read()[-2000:].strip()))
                    number += chunk
        finally:
            os.close(folder)
        self.display = ":" + number.decode().strip()

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                            "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(XDG_RUNTIME_DIR=self.runtime_dir, HOME=self.home, LOCALAPPDATA=self.local_app_data)
        if self.display:
            env["DISPLAY"] = self.display
        env.update(self.extra_env)
        env.update(extra)
        return env

    def make_project_root(self, name="project"):
        """A project root the launcher accepts: a folder with config/remote-launcher.json."""
        root = os.path.join(self.root, name)
        os.makedirs(os.path.join(root, "config"), exist_ok=True)
        with open(os.path.join(root, "config", "remote-launcher.json"), "w") as marker:
            marker.write("{}")
        return root

    def launcher_pids(self):
        """Launcher processes of this desktop (told apart from other tests' by XDG_RUNTIME_DIR)."""
        found = []
        target = os.path.realpath(launcher_path())
        mark = ("XDG_RUNTIME_DIR=" + self.runtime_dir).encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.path.realpath("/proc/%s/exe" % entry) != target:
                    continue
                with open("/proc/%s/environ" % entry, "rb") as environ:
                    if mark in environ.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def process_environment(self, pid):
        with open("/proc/%d/environ" % pid, "rb") as environ:
            items = [item.decode(errors="replace") for item in environ.read().split(b"\0") if item]
        return dict(item.partition("=")[::2] for item in items)

    def capture_window(self, window, path):
        """Saves the window's part of the screen as a PNG (ImageMagick's import)."""
        info = self.window_info(window)
        geometry = "%sx%s+%s+%s" % (info["Width"], info["Height"], info["Absolute upper-left X"],
                                    info["Absolute upper-left Y"])
        done = subprocess.run(["import", "-window", "root", "-crop", geometry, "+repage", path],
                              env=self.env(), capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError("import failed: " + done.stderr)
        return path

    def spawn(self, args, **kwargs):
        child = subprocess.Popen(args, env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 start_new_session=True, **kwargs)
        self._children.append(child)
        return child

    def run_launcher(self, *args, timeout=30, env=None):
        """Runs Launcher.exe to its end; gives (exit code, stdout, stderr)."""
        done = subprocess.run([launcher_path(), *args], env=env if env is not None else self.env(),
                              capture_output=True, timeout=timeout, text=True)
        return done.returncode, done.stdout, done.stderr

    # X11 observation through xdotool / xwininfo.
    def x(self, *args):
        done = subprocess.run(list(args), env=self.env(), capture_output=True, text=True, timeout=10)
        return done.returncode, done.stdout

    def visible_windows(self, title=WINDOW_TITLE):
        rc, out = self.x("xdotool", "search", "--onlyvisible", "--name", "^" + title + "$")
        return [int(w) for w in out.split()] if rc == 0 else []

    def all_windows(self, title=WINDOW_TITLE):
        rc, out = self.x("xdotool", "search", "--name", "^" + title + "$")
        return [int(w) for w in out.split()] if rc == 0 else []

    def window_info(self, window):
        _, out = self.x("xwininfo", "-id", str(window))
        info = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            info[key.strip()] = value.strip()
        return info

    def close(self, reap=True):
        """Stops what this desktop started: each child with its process group, the X server with its
        own, then whatever still runs with this desktop's XDG_RUNTIME_DIR (what a launcher started
        apart from its group); removes the desktop's folder. Gives the names of the processes
        stopped. With reap=False (in a signal handler) it waits on no child."""
        # A child not reaped yet still holds its pid, so its group's id names no other process.
        groups = [child.pid for child in self._children if child.poll() is None]
        stopped = stop_processes(groups=groups)
        if self.xvfb and self.xvfb.poll() is None:
            stopped += stop_processes(groups=[self.xvfb.pid])
        stopped += stop_processes(pids=marked("XDG_RUNTIME_DIR=" + self.runtime_dir))
        if reap:
            for child in self._children + ([self.xvfb] if self.xvfb else []):
                child.wait()
                for stream in (child.stdout, child.stderr):
                    if stream:
                        stream.close()
        shutil.rmtree(self.root, ignore_errors=True)
        # Open until here, so a signal in the middle of this stops the rest.
        if self in _open_desktops:
            _open_desktops.remove(self)
        return stopped


class WebDriverError(Exception):
    def __init__(self, status, payload):
        value = payload.get("value", {}) if isinstance(payload, dict) else {}
        self.error = value.get("error") if isinstance(value, dict) else None
        super().__init__("WebDriver %s: %s" % (status, json.dumps(payload)[:500]))


class Session:
    """A WebDriver session whose browser is the launcher, started by WebKitWebDriver; or, with
    `target` ("127.0.0.1:port", the WEBKIT_INSPECTOR_SERVER a running launcher was given), a
    session on a launcher that is already running and allows automation."""

    def __init__(self, desktop, args=("--automation",), binary=None, target=None):
        self.desktop = desktop
        self.port = free_port()
        self.driver = desktop.spawn([webdriver_path(), "--port=%d" % self.port]
                                    + (["--target=" + target] if target else []))
        self.base = "http://127.0.0.1:%d" % self.port
        wait_until(self._driver_ready, what="WebKitWebDriver to listen")
        capabilities = {"capabilities": {} if target else {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary or launcher_path(), "args": list(args)}}}}
        created = self._call("POST", "/session", capabilities, timeout=60)
        self.id = created["sessionId"]

    def _driver_ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=1) as reply:
                return reply.status == 200
        except (urllib.error.URLError, ConnectionError, OSError):
            return False

    def _call(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                payload = json.loads(reply.read() or b"{}")
        except urllib.error.HTTPError as error:
            raw = error.read()
            try:
                payload = json.loads(raw)
            except ValueError:
                payload = {"raw": raw.decode(errors="replace")}
            raise WebDriverError(error.code, payload) from None
        return payload.get("value")

    def _session(self, method, path, body=None, timeout=30):
        return self._call(method, "/session/" + self.id + path, body, timeout)

    def execute(self, script, *args):
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)

    def invoke_text(self, cmd, args=None, timeout=30):
        """Calls one command the way the page does; gives the envelope's JSON text as the shell
        sent it, or {"rejected": message}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TORVI_SHELL__.invoke(arguments[0], arguments[1])"
            ".then(text => done({text}), error => done({rejected: String(error && error.message)}));",
            cmd, args if args is not None else {}, timeout=timeout)

    def invoke(self, cmd, args=None):
        """Calls one command; gives {"reply": envelope} (members in the order sent), or
        {"rejected": message}."""
        answer = self.invoke_text(cmd, args)
        if "text" in answer:
            return {"reply": json.loads(answer["text"])}
        return answer

    def set_page_load_timeout(self, ms):
        return self._session("POST", "/timeouts", {"pageLoad": ms})

    def navigate(self, url):
        return self._session("POST", "/url", {"url": url}, timeout=30)

    def url(self):
        return self._session("GET", "/url")

    def find(self, css):
        return self._session("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]

    def _interact(self, path, body, timeout=30):
        # An element shown a moment ago may not take input yet on a loaded machine (its dialog
        # still being laid out): WebDriver says "element not interactable" then, so ask again.
        deadline = time.monotonic() + 10
        while True:
            try:
                return self._session("POST", path, body, timeout)
            except WebDriverError as error:
                if error.error != "element not interactable" or time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def click(self, element, timeout=30):
        return self._interact("/element/" + element + "/click", {}, timeout)

    def text(self, element):
        return self._session("GET", "/element/" + element + "/text")

    def send_keys(self, element, text):
        return self._interact("/element/" + element + "/value", {"text": text})

    def find_or_none(self, css):
        try:
            return self.find(css)
        except WebDriverError:
            return None

    def text_of(self, css):
        """The element's text content, or None when there is no such element."""
        return self.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def wait_for_text(self, css, expected, timeout=15):
        last = []

        def reads():
            last[:] = [self.text_of(css)]
            return last[0] == expected

        try:
            wait_until(reads, timeout=timeout, what="%s to read %r" % (css, expected))
        except AssertionError as error:
            raise AssertionError("%s (it reads %r)" % (error, last[0] if last else None)) from None

    def click_when_enabled(self, css):
        """Clicks the element once the page has enabled it (a click on a disabled one is lost)."""
        self.click(wait_until(lambda: self._enabled(css), what="an enabled " + css))

    def sign_in_through_dialog(self, username, password):
        """Signs in the way a player does: the profile button, the dialog's fields, its submit button."""
        if not self.execute("return document.getElementById('auth-dialog').open"):
            self.click(wait_until(lambda: self._enabled("#profile"), what="an enabled profile button"))
        field = wait_until(lambda: self._enabled("#username"), what="the sign-in dialog")
        self.send_keys(field, username)
        self.send_keys(self.find("#password"), password)
        self.click(self.find("#submit-auth"))
        self.wait_for_text("#profile-name", username)
        wait_until(lambda: not self.execute("return document.getElementById('auth-dialog').open"),
                   what="the sign-in dialog to close")

    def _enabled(self, css):
        element = self.find_or_none(css)
        if element and self.execute("const e = document.querySelector(arguments[0]);"
                                    "return !!e && !e.disabled && e.getClientRects().length > 0;", css):
            return element
        return None

    def wait_for_page(self, timeout=20):
        return wait_until(lambda: self.execute("return document.readyState") == "complete",
                          timeout=timeout, what="the page to load")

    def close(self):
        try:
            self._call("DELETE", "/session/" + self.id, timeout=15)
        except (WebDriverError, OSError):
            pass


def read_service_log(path):
    """The records the fake launcher service wrote (TORVI_FAKE_SERVICE_LOG), oldest first."""
    try:
        with open(path) as log:
            return [json.loads(line) for line in log if line.endswith("\n")]
    except FileNotFoundError:
        return []


def service_requests(path):
    """The request lines the fake service read, parsed."""
    return [json.loads(record["line"]) for record in read_service_log(path) if record["event"] == "request"]


def installation_id(root_text):
    """The per-installation runtime folder's name: FNV-1a over UTF-16 code units, A-Z lowered."""
    value = 0xCBF29CE484222325
    data = root_text.encode("utf-16-le")
    for i in range(0, len(data), 2):
        unit = data[i] | data[i + 1] << 8
        if 65 <= unit <= 90:
            unit += 32
        value = ((value ^ unit) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return str(value)


def runtime_folder(local_app_data, canonical_root):
    return os.path.join(local_app_data, "torvi-kalde/Clients", installation_id(canonical_root))


def connect_x(display):
    """A connection to the X server of `display`, set up: gives the stream and the server's setup
    data. The harness starts every X server it talks to, and each listens on its abstract socket
    (in a private network namespace on nothing else)."""
    x = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    x.settimeout(10)
    try:
        x.connect("\0/tmp/.X11-unix/X" + display.lstrip(":").split(".")[0])
        x.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = _read_exact(x, 8)
        if head[0] != 1:
            raise RuntimeError("the X server refused the connection")
        return x, _read_exact(x, struct.unpack_from("<H", head, 6)[0] * 4)
    except BaseException:
        x.close()
        raise


def _intern_atom(x, name):
    data = name.encode()
    pad = (4 - len(data) % 4) % 4
    x.sendall(struct.pack("<BBHHxx", 16, 0, (8 + len(data) + pad) // 4, len(data)) + data + b"\0" * pad)
    return struct.unpack_from("<I", _read_reply(x), 8)[0]


def send_close_request(display, window):
    """Sends WM_DELETE_WINDOW to `window`, as a window manager does for Alt+F4 or its close button.

    Spoken directly in the X11 protocol, so no window manager and no extra package is needed.
    """
    x, _ = connect_x(display)
    with x:
        protocols = _intern_atom(x, "WM_PROTOCOLS")
        delete = _intern_atom(x, "WM_DELETE_WINDOW")
        event = struct.pack("<BBHII5I", 33, 32, 0, window, protocols, delete, 0, 0, 0, 0)
        x.sendall(struct.pack("<BBHII", 25, 0, 11, window, 0) + event)
        x.sendall(struct.pack("<BxH", 43, 1))  # GetInputFocus: its reply proves the event went out
        _read_reply(x)


def _read_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise RuntimeError("the X server closed the connection")
        data += chunk
    return data


def _read_reply(sock):
    while True:
        packet = _read_exact(sock, 32)
        if packet[0] == 0:
            raise RuntimeError("X11 error %d" % packet[1])
        if packet[0] == 1:
            extra = struct.unpack_from("<I", packet, 4)[0] * 4
            return packet + (_read_exact(sock, extra) if extra else b"")
        # an event: skip it


def session_bus_listen(folder):
    """dbus-daemon's arguments that have a session bus listen in `folder`, so its socket goes with
    that folder however the bus ends (the session configuration's own place is /tmp), unless the
    folder's name is too long for a socket (108 bytes with the name the bus gives its socket)."""
    return ["--address=unix:dir=" + folder] if len(folder) <= 90 else []


def start_session_bus(desktop):
    """A private D-Bus session bus for every process the desktop starts from now on, listening in
    the desktop's runtime folder."""
    bus = desktop.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                         *session_bus_listen(desktop.runtime_dir)])
    address = bus.stdout.readline().decode().strip()
    if not address:
        raise RuntimeError("dbus-daemon did not start")
    desktop.extra_env["DBUS_SESSION_BUS_ADDRESS"] = address
    return address


class TrayWatcher:
    """The StatusNotifierWatcher stand-in (sni_watcher.py) on the desktop's session bus."""

    def __init__(self, desktop, host=True, object_delay_ms=0):
        import select

        self._select = select
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sni_watcher.py")
        options = ([] if host else ["--no-host"]) + (["--object-delay", str(object_delay_ms)] if object_delay_ms else [])
        self.process = desktop.spawn(["/usr/bin/python3", script] + options, stdin=subprocess.PIPE)
        self.events = []
        self._buffer = b""
        self._wait_event(lambda e: e.get("event") == "ready", "the tray watcher to own its name")

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not self._select.select([self.process.stdout], [], [], left)[0]:
                raise AssertionError("the tray watcher said nothing")
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("the tray watcher ended: " + self.process.stderr.read().decode(errors="replace"))
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return json.loads(line)

    # Bounds, not timings: on a loaded machine the launcher may take long to reach its tray.
    def _wait_event(self, predicate, what, timeout=60):
        for event in self.events:
            if predicate(event):
                return event
        deadline = time.monotonic() + timeout
        while True:
            message = self._line(max(0.1, deadline - time.monotonic()))
            if "event" in message:
                self.events.append(message)
                if predicate(message):
                    return message
            if time.monotonic() >= deadline:
                raise AssertionError("timed out waiting for " + what)

    def wait_registered(self, timeout=60):
        return self._wait_event(lambda e: e.get("event") == "registered", "a tray item to register", timeout)

    def request(self, **request):
        self.process.stdin.write((json.dumps(request) + "\n").encode())
        self.process.stdin.flush()
        while True:
            message = self._line(15)
            if "reply" in message:
                return message["reply"]
            self.events.append(message)


class RootClientMessages:
    """Listens on the root window of an X display for the client messages that a window sends
    its window manager (as WM_CHANGE_STATE, with which a window asks to be minimized, and
    _NET_WM_STATE, with which it asks for a state to be added or removed)."""

    def __init__(self, display):
        self.x, setup = connect_x(display)
        vendor_length, = struct.unpack_from("<H", setup, 16)
        formats = setup[21]
        screen = 32 + (vendor_length + 3) // 4 * 4 + 8 * formats
        self.root, = struct.unpack_from("<I", setup, screen)
        self.change_state = _intern_atom(self.x, "WM_CHANGE_STATE")
        self.net_wm_state = _intern_atom(self.x, "_NET_WM_STATE")
        # ChangeWindowAttributes(root, event-mask = SubstructureNotify); then a round trip.
        self.x.sendall(struct.pack("<BxHII I", 2, 4, self.root, 0x800, 0x80000))
        self.x.sendall(struct.pack("<BxH", 43, 1))
        _read_reply(self.x)
        self.messages = []

    def poll(self, timeout=0.2):
        """Reads what arrived; gives the (window, type, first data word) of every client message."""
        self.x.settimeout(timeout)
        try:
            while True:
                packet = _read_exact(self.x, 32)
                if packet[0] & 0x7F == 33:
                    window, kind, first = struct.unpack_from("<III", packet, 4)
                    self.messages.append((window, kind, first))
        except (socket.timeout, TimeoutError):
            pass
        finally:
            self.x.settimeout(10)
        return self.messages

    def iconify_requests(self):
        return [window for window, kind, first in self.poll() if kind == self.change_state and first == 3]

    def state_requests(self):
        """The (window, action) of every _NET_WM_STATE request: 0 removes a state, 1 adds one,
        2 toggles it."""
        return [(window, first) for window, kind, first in self.poll() if kind == self.net_wm_state]

    def close(self):
        self.x.close()


def window_manager_hints(desktop, window):
    """What the window tells a window manager about its state, read with xprop (x11-utils): its
    _NET_WM_STATE atoms, the initial state of its WM_HINTS ("Iconic", "Normal" or None), the
    state a window manager gave it in WM_STATE (None where no window manager runs) and the
    _NET_WM_USER_TIME by which a window asks not to be focused when mapped (0), read where the
    window keeps it."""
    def read(target, *names):
        _, out = desktop.x("xprop", "-id", str(target), *names)
        return out

    out = read(window, "_NET_WM_STATE", "WM_HINTS", "WM_STATE", "_NET_WM_USER_TIME_WINDOW")
    hints = {"net_wm_state": [], "initial_state": None, "wm_state": None, "user_time": None}
    state = re.search(r"^_NET_WM_STATE\(ATOM\) =(.*)$", out, re.M)
    if state:
        hints["net_wm_state"] = [atom.strip() for atom in state.group(1).split(",") if atom.strip()]
    initial = re.search(r"Initial state is (\w+) State", out)
    hints["initial_state"] = initial.group(1) if initial else None
    managed = re.search(r"window state: (\w+)", out)
    hints["wm_state"] = managed.group(1) if managed else None
    time_window = re.search(r"_NET_WM_USER_TIME_WINDOW\(WINDOW\): window id # (0x[0-9a-f]+)", out)
    for target in ([int(time_window.group(1), 16)] if time_window else []) + [window]:
        user_time = re.search(r"_NET_WM_USER_TIME\(CARDINAL\) = (\d+)", read(target, "_NET_WM_USER_TIME"))
        if user_time:
            hints["user_time"] = int(user_time.group(1))
            break
    return hints


def focused_window(desktop):
    """The window that has the X input focus, or None (none, or the root)."""
    rc, out = desktop.x("xdotool", "getwindowfocus")
    return int(out) if rc == 0 and out.strip().isdigit() else None
