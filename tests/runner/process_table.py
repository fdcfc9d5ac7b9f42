"""The machine's processes as /proc shows them, for the test runner, its tests and the end-to-end
harness: which run, in which process group, below which process, with which mark in their
environment. Standard library only."""

import collections
import os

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
    """The name the process was started under (the kernel's own is cut at 15 bytes)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            first = cmdline.read().split(b"\0")[0]
    except OSError:
        first = b""
    return os.path.basename(first.decode(errors="replace")) or fallback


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
