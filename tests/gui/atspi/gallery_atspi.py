"""The widget gallery read and driven from outside, as a screen reader does.

Every kit item has a role and something a user can read; the unit field is
labelled by its label; status texts, pop-up titles, size cells and icon
cells read as the screen shows them; a slice's value set from outside
reaches the data source; the keyboard focus is reported on exactly the
object that has the keyboard, as Tab moves it.
Usage: gallery_atspi.py GALLERY   (under dbus-run-session and xvfb-run)
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvatspi as a  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def log_lines(path):
    with open(path) as f:
        return [l.rstrip("\n") for l in f]


def main(gallery):
    log = tempfile.NamedTemporaryFile("w+", suffix=".log", delete=False)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    proc = a.start([gallery], env=env, log=log)
    try:
        app = a.application("widget_gallery")
        # The gallery puts its widgets into their states, then the editing field takes the keyboard.
        a.wait_for(lambda: any(l.startswith("focus UnitTextField") for l in log_lines(log.name)), what="the editing field's focus")
        window = a.find(app, "filler", "Widget Gallery")
        run_checks(app, window, log.name)
    finally:
        proc.kill()
        proc.wait()
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("gallery from outside: all checks hold")
    return 0


def is_ancestor(ancestor, obj):
    """Whether `obj` lies below `ancestor` (bounded walk up)."""
    p = obj.parent
    for _ in range(64):
        if p is None:
            return False
        if p == ancestor:
            return True
        p = p.parent
    return False


def inside_table_corner(obj):
    parent = obj.parent
    return a.role(obj) == "panel" and parent is not None and a.role(parent) == "table"


def run_checks(app, window, log):
    everything = list(a.walk(window))
    # Every item: a role, and a leaf something to read.
    for obj in everything:
        role = a.role(obj)
        check(role not in ("unknown", "invalid"), "no role: " + a.describe(obj))
        if obj.childCount or role in ("table cell", "scroll bar") or inside_table_corner(obj):
            continue
        check(obj.name or a.text(obj), "nothing to read: " + a.describe(obj))

    # The unit field is labelled by its label, and the label is its label.
    field = a.find(window, "text", "Partition size:")
    label = a.find(window, "label", "Partition size:")
    check(a.text(field) == "1,430.51 MB", "the field reads %r" % a.text(field))
    check(any(t == label for t in a.related(field, "labelled by")), "the field is not labelled by its label")
    check(any(t == field for t in a.related(label, "label for")), "the label is not the field's label")
    check(not a.related(field, "label for"), "the field says it labels something")
    a.find(field, "push button", "Unit")

    # Status texts, their links and pop-up titles; the status field's press.
    bar = a.find(window, "status bar", "status bar: text with a link, shortened in the middle; a button; a refused button; a pop-up")
    status = a.find(bar, "label", "12.3 GB free of Macintosh HD on the first disk of this machine")
    check(bool(a.find_all(status, "link", "Macintosh HD on the first disk of this machine")), "the status text's link is missing")
    check(bool(a.find_all(bar, "push button", "Pie")), "the pop-up button is not named by its title")
    show_log = a.find(window, "link", "Show the log")
    a.do_action(show_log, "Press")
    a.wait_for(lambda: "clicked Show the log" in log_lines(log), what="the status field's press")

    # Size cells read as shown, with the byte count as their description; icon cells read their text.
    cells = {c.name: c for c in a.find_all(a.find(window, "table", "unit cells, a unit per row"), "table cell")}
    for name, bytes_ in (("1,430.51 MB", "1500000000 bytes"), ("2.00 KB", "2048 bytes"), ("7 bytes", "7 bytes")):
        check(name in cells and cells[name].description == bytes_, "size cell %r: %s" % (name, sorted(cells)))
    icons = [c.name for c in a.find_all(a.find(window, "table", "centred and icon text cells"), "table cell")]
    check("Finder" in icons and "<b>not bold</b>" in icons, "icon cells read %r" % icons)

    # A slice's value set from outside goes through the data source.
    pie = a.find(window, "list", "pie chart")
    slices = a.find_all(pie, "slider")
    check(len(slices) == 4, "%d slices" % len(slices))
    data = a.find(pie, "slider", where=lambda o: o.name.startswith("Data"))
    a.set_value(data, 20.0)
    a.wait_for(lambda: any(l.startswith("didResizeSlice 2 0.2") for l in log_lines(log)), what="the data source to hear of the value")

    # Focus follows the keyboard: exactly one object says it has the focus,
    # inside the widget the program gave the keyboard, now and after every
    # Tab. (Qt's table cells keep saying so after their table lost the
    # keyboard; they count only inside the widget that has it.)
    def focus_lines():
        return [l.split() for l in log_lines(log) if l.startswith("focus ")]

    def one_focused(rect):
        x, y, w, h = rect
        found = []
        for obj in a.focused(window):
            ox, oy, ow, oh = a.extents(obj)
            inside = x - 2 <= ox + ow / 2 <= x + w + 2 and y - 2 <= oy + oh / 2 <= y + h + 2
            if a.role(obj) == "table cell" and not inside:
                continue
            found.append((obj, inside))
        # A table and its current cell both say so: the cell is the one.
        inner = [o for o, inside in found if inside and not any(is_ancestor(o, p) for p, _ in found if p != o)]
        outer_ok = all(inside for _, inside in found)
        return inner[0] if len(inner) == 1 and outer_ok else None

    def judge(what):
        line = focus_lines()[-1]
        rect = tuple(int(v) for v in line[2:6])
        try:
            a.wait_for(lambda: one_focused(rect), timeout=5, what=what)
        except a.Timeout:
            seen = [a.describe(o) + " at %s" % (a.extents(o),) for o in a.focused(window)]
            check(False, "%s: the keyboard is in %s at %s, focused: %s" % (what, line[1], rect, seen))

    judge("at the start")
    wid = a.window_id("Widget Gallery")
    for step in range(16):
        before = len(focus_lines())
        a.key(wid, "Tab")
        a.wait_for(lambda: len(focus_lines()) > before, what="Tab %d to move the keyboard" % (step + 1))
        judge("after Tab %d" % (step + 1))

if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1]))
    except a.Timeout as e:
        print("FAILED: " + str(e))
        for f in failures:
            print("  " + f)
        sys.exit(1)
