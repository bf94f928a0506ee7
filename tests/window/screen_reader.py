"""The installer's window as a screen reader meets it, over the desktop's accessibility
bus (AT-SPI): finds the running kavex-installer, prints what a reader reads of the
window, presses the button named BUTTON through its accessibility action, and prints
every new text that the status bar and the heading announce until the heading reads
"Kavex готов" (each step of a whole update is expected, in order); then prints the
window again and presses "Открыть Kavex" the same way. Exits 0 only when each of
these steps held.

    screen_reader.py BUTTON SECONDS
"""

import sys
import time

import pyatspi
from gi.repository import GLib

DONE_HEADING = "Kavex готов"
OPEN_BUTTON = "Открыть Kavex"


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def states_of(accessible):
    wanted = ("showing", "sensitive", "focusable", "focused")
    states = [pyatspi.stateToString(s) for s in accessible.getState().getStates()]
    return [s for s in states if s in wanted]


def describe(accessible):
    # Asked afresh: a name the client library keeps may be an old one.
    accessible.clear_cache()
    line = '%s "%s"' % (accessible.getRoleName(), accessible.name)
    if accessible.description:
        line += " (%s)" % accessible.description
    if accessible.getRole() == pyatspi.ROLE_PROGRESS_BAR and "showing" in states_of(accessible):
        value = accessible.queryValue()
        line += ", %g of %g..%g" % (value.currentValue, value.minimumValue, value.maximumValue)
    shown = states_of(accessible)
    return line + (", " + ", ".join(shown) if shown else "")


def read_window(window):
    print("  " + describe(window))
    for child in window:
        if child is not None:
            print("    " + describe(child))


def find_window(seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for application in desktop:
            if application is None or application.name != "kavex-installer":
                continue
            for window in application:
                if window is not None and window.childCount > 0:
                    return window
        time.sleep(0.1)
    fail("no kavex-installer window on the accessibility bus")


def child_with_role(window, role):
    for child in window:
        if child is not None and child.getRole() == role:
            return child
    fail("the window holds no " + pyatspi.roleToString(role))


def press(button):
    actions = button.queryAction()
    names = [actions.getName(i) for i in range(actions.nActions)]
    if "Press" not in names:
        fail('the button "%s" offers no Press action: %s' % (button.name, names))
    actions.doAction(names.index("Press"))


TEXT_INSERTED = "object:text-changed:insert"
# What a reader speaks as it comes: the new text of the status bar or the heading,
# carried by the event itself.
heard = []


def on_event(event):
    if event.source is not None and event.source.getRole() in (pyatspi.ROLE_STATUS_BAR, pyatspi.ROLE_HEADING):
        heard.append('%s: "%s"' % (event.source.getRoleName(), event.any_data))


VALUE_CHANGED = "object:property-change:accessible-value"
# What a reader reads of the bar when told that its value moved: its name, what it
# measures and where it stands, asked when the event is handled.
bar_readings = []


def on_value(event):
    source = event.source
    if source is None or source.getRole() != pyatspi.ROLE_PROGRESS_BAR:
        return
    source.clear_cache()
    value = source.queryValue()
    reading = '"%s" (%s) at %g of %g..%g' % (
        source.name,
        source.description,
        value.currentValue,
        value.minimumValue,
        value.maximumValue,
    )
    if not bar_readings or bar_readings[-1] != reading:
        bar_readings.append(reading)


def main():
    if len(sys.argv) != 3:
        fail("usage: screen_reader.py BUTTON SECONDS")
    button_name, seconds = sys.argv[1], float(sys.argv[2])
    window = find_window(20)
    # Listening from the start: the toolkit sends only the events that a client on
    # the bus has asked for, and learns of the asking through the registry.
    pyatspi.Registry.registerEventListener(on_event, TEXT_INSERTED)
    pyatspi.Registry.registerEventListener(on_value, VALUE_CHANGED)
    print("before the press:")
    read_window(window)

    if window.getRole() not in (pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG, pyatspi.ROLE_WINDOW):
        fail("the window is announced as a " + window.getRoleName())
    buttons = [c for c in window if c is not None and c.getRole() == pyatspi.ROLE_PUSH_BUTTON and c.name == button_name]
    if len(buttons) != 1:
        fail('no one button named "%s"' % button_name)
    button = buttons[0]
    heading = child_with_role(window, pyatspi.ROLE_HEADING)
    status = child_with_role(window, pyatspi.ROLE_STATUS_BAR)
    if not child_with_role(window, pyatspi.ROLE_PROGRESS_BAR).name:
        fail("the progress bar has no name")

    deadline = time.monotonic() + seconds

    def watch():
        # Over once the heading has told its new text: the run has ended by then.
        if 'heading: "%s"' % DONE_HEADING in heard or time.monotonic() > deadline:
            pyatspi.Registry.stop()
            return False
        return True

    GLib.timeout_add(100, watch)
    press(button)
    pyatspi.Registry.start()
    pyatspi.Registry.deregisterEventListener(on_event, TEXT_INSERTED)
    pyatspi.Registry.deregisterEventListener(on_value, VALUE_CHANGED)

    print("announced:")
    for text in heard:
        print("  " + text)
    print("the progress bar, as its value moved:")
    for reading in bar_readings:
        print("  " + reading)
    print("after the run:")
    read_window(window)
    for accessible in (heading, status, button):
        accessible.clear_cache()
    if heading.name != DONE_HEADING or button.name != OPEN_BUTTON:
        fail('the heading reads "%s", the button "%s"; the status bar: "%s"' % (heading.name, button.name, status.name))
    expected = [
        'status bar: "Проверяем последнюю версию"',
        'status bar: "Скачиваем Kavex 2.1.0"',
        'status bar: "Проверяем подпись и целостность"',
        'status bar: "Устанавливаем Kavex"',
        'heading: "Kavex готов"',
    ]
    if heard != expected:
        fail("announced %s, not %s" % (heard, expected))
    if not bar_readings:
        fail("the progress bar told of no value")
    press(button)
    print('pressed "%s"' % OPEN_BUTTON)


main()
