"""Reads the dialogs of one process through the accessibility tree (AT-SPI), as a screen reader
does, and presses one of their buttons when asked. Run it with the system's python3, which has
python3-gi and gir1.2-atspi-2.0, on the session bus of the process's desktop.

    atspi_dialog.py PID [--press LABEL]

Prints one JSON object: {"dialogs": [{"role", "name", "labels", "buttons"}], "pressed": bool}.
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

DIALOG_ROLES = (Atspi.Role.ALERT, Atspi.Role.DIALOG)


def descendants(node):
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            yield child
            yield from descendants(child)


def applications_of(pid):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        try:
            if application is not None and application.get_process_id() == pid:
                yield application
        except GLib.Error:
            pass  # an application that went away meanwhile


def read_dialog(dialog):
    """The dialog's texts, and its buttons by label."""
    found = {"role": dialog.get_role_name(), "name": dialog.get_name(), "labels": [], "buttons": []}
    buttons = {}
    for node in descendants(dialog):
        role = node.get_role()
        if role == Atspi.Role.LABEL and node.get_name():
            found["labels"].append(node.get_name())
        elif role == Atspi.Role.PUSH_BUTTON:
            found["buttons"].append(node.get_name())
            buttons.setdefault(node.get_name(), node)
    return found, buttons


def main(argv):
    pid = int(argv[1])
    press = argv[3] if len(argv) == 4 and argv[2] == "--press" else None
    result = {"dialogs": [], "pressed": False}
    buttons = {}
    for application in applications_of(pid):
        for node in list(descendants(application)):
            if node.get_role() in DIALOG_ROLES:
                dialog, found = read_dialog(node)
                result["dialogs"].append(dialog)
                for label, button in found.items():
                    buttons.setdefault(label, button)
    # Pressed last: the dialog may be gone at once.
    if press in buttons:
        result["pressed"] = bool(Atspi.Action.do_action(buttons[press], 0))
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv)
