"""The machine's processes as /proc shows them, for the test runner, its tests and the end-to-end
harness: which run, in which process group, below which process, with which mark in their
environment. Standard library only."""

import collections
import os
import signal
import time

Process = collections.namedtuple("Process", "parent group name")


def processes():
    """{pid: Process} of every process that has not ended (a zombie has)."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                text = stat.read()
        except OSError:
            continue
        name, _, rest = text[text.index("(") + 1:].rpartition(")")
        state, parent, group = rest.split()[:3]
        if state not in ("Z", "X"):
            table[int(entry)] = Process(int(parent), int(group), name)
    return table


def program_name(pid, fallback=""):
    """The name the process was started under (the kernel's own is cut at 15 bytes). A browser's
    helper processes write their whole command line over their first argument, words apart by
    spaces: of such a line the first word counts."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            first = cmdline.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        first = ""
    if " " in first and not os.path.exists(first):
        first = first.split(" ")[0]
    return os.path.basename(first) or fallback


def descendants(root=None):
    """{pid: program name} of every live process below `root` (this process by default)."""
    table = processes()
    children = collections.defaultdict(list)
    for pid, process in table.items():
        children[process.parent].append(pid)
    found, queue = {}, [os.getpid() if root is None else root]
    while queue:
        for child in children[queue.pop()]:
            found[child] = program_name(child, table[child].name)
            queue.append(child)
    return found


def marked(mark):
    """{pid: program name} of every live process but this one whose environment holds the entry
    `mark` ("NAME=value")."""
    entry = mark.encode() if isinstance(mark, str) else mark
    found = {}
    for pid, process in processes().items():
        try:
            with open("/proc/%d/environ" % pid, "rb") as environ:
                if pid != os.getpid() and entry in environ.read().split(b"\0"):
                    found[pid] = program_name(pid, process.name)
        except OSError:
            pass
    return found


def reap():
    """Collects the children that ended, adopted ones included."""
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass


def wait_until_gone(find, seconds):
    """Waits up to `seconds` for `find()` ({pid: program name}) to give nothing, collecting the
    children that end meanwhile; gives what it gave last."""
    deadline = time.monotonic() + seconds
    while True:
        reap()
        left = find()
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.1)


def end_all(find, term_grace, kill_grace):
    """Ends whatever `find()` gives, and whatever it comes to give meanwhile: SIGTERM, SIGKILL to
    what is left after `term_grace` seconds, then up to `kill_grace` seconds for that to go.
    Gives {pid: program name} of every process signalled."""
    signalled = {}
    for number, grace in ((signal.SIGTERM, term_grace), (signal.SIGKILL, kill_grace)):
        sent = set()
        deadline = time.monotonic() + grace
        while True:
            reap()
            left = find()
            for pid in left.keys() - sent:
                try:
                    os.kill(pid, number)
                except ProcessLookupError:
                    pass
            sent |= left.keys()
            signalled.update(left)
            if not left:
                return signalled
            if time.monotonic() >= deadline:
                break
            time.sleep(0.1)
    return signalled
