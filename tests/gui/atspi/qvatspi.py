"""Reading and driving a Qt program from outside, as assistive tools do.

Runs under dbus-run-session and xvfb-run, with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
in the program's environment, on /usr/bin/python3 (pyatspi). Widgets are found
by role and name, never by object name; keys go through xdotool, since AT-SPI
key events do not reach Qt. Every wait polls a condition with a cap.
"""

import os
import subprocess
import time

import pyatspi

_WALK_LIMIT = 20000  # objects per walk: a bound against a runaway tree


class Timeout(AssertionError):
    pass


def wait_for(condition, timeout=30.0, interval=0.05, what="a condition"):
    """Polls `condition` until it answers something true; answers that."""
    end = time.monotonic() + timeout
    while True:
        try:
            got = condition()
        except (LookupError, RuntimeError):
            got = None  # an object that went away while being read
        if got:
            return got
        if time.monotonic() > end:
            raise Timeout("timed out waiting for " + what)
        time.sleep(interval)


def application(name, timeout=30.0):
    """The application called `name` on the accessibility bus."""
    def look():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        return None
    return wait_for(look, timeout, what="application " + name)


def walk(root):
    """Every object below `root` (itself first), depth first."""
    stack, seen = [root], 0
    while stack:
        obj = stack.pop()
        if obj is None:
            continue
        seen += 1
        if seen > _WALK_LIMIT:
            raise AssertionError("more than %d objects below %s" % (_WALK_LIMIT, describe(root)))
        yield obj
        try:
            n = obj.childCount
        except RuntimeError:
            continue
        stack.extend(obj.getChildAtIndex(i) for i in reversed(range(n)))


def role(obj):
    return obj.getRoleName()


def states(obj):
    """The names of the object's states: {"focused", "selected", ...}."""
    return {pyatspi.stateToString(s) for s in obj.getState().getStates()}


def relations(obj):
    """[(relation name, [targets])], e.g. ("labelled by", [label])."""
    out = []
    for rel in obj.getRelationSet():
        name = pyatspi.relationToString(rel.getRelationType())
        out.append((name, [rel.getTarget(i) for i in range(rel.getNTargets())]))
    return out


def related(obj, relation):
    """The targets of one relation ("labelled by", "label for", ...)."""
    return [t for name, targets in relations(obj) if name == relation for t in targets]


def text(obj):
    """The object's text (text interface), or None when it has none."""
    try:
        t = obj.queryText()
    except NotImplementedError:
        return None
    return t.getText(0, t.characterCount)


def value(obj):
    """The current value (value interface), or None."""
    try:
        return obj.queryValue().currentValue
    except NotImplementedError:
        return None


def set_value(obj, v):
    obj.queryValue().currentValue = v


def actions(obj):
    try:
        a = obj.queryAction()
    except NotImplementedError:
        return []
    return [a.getName(i) for i in range(a.nActions)]


def do_action(obj, name):
    a = obj.queryAction()
    for i in range(a.nActions):
        if a.getName(i) == name:
            return a.doAction(i)
    raise AssertionError("%s has no action %r (%s)" % (describe(obj), name, actions(obj)))


def find_all(root, role_name=None, name=None, where=None):
    """Objects below `root` with that role name, name, and test."""
    return [o for o in walk(root)
            if (role_name is None or role(o) == role_name)
            and (name is None or o.name == name)
            and (where is None or where(o))]


def find(root, role_name=None, name=None, where=None, timeout=10.0):
    """The first such object, waiting for it to appear."""
    def look():
        found = find_all(root, role_name, name, where)
        return found[0] if found else None
    return wait_for(look, timeout, what="%s %r" % (role_name or "object", name))


def focused(root):
    """Every object below `root` that says it has the keyboard focus."""
    return [o for o in walk(root) if "focused" in states(o)]


def extents(obj):
    """(x, y, width, height) on the screen."""
    e = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (e.x, e.y, e.width, e.height)


def describe(obj):
    """One line: role, name, and the text, value and description it has."""
    parts = ["%s %r" % (role(obj), obj.name)]
    t = text(obj)
    if t:
        parts.append("text=%r" % t)
    v = value(obj)
    if v is not None:
        parts.append("value=%g" % v)
    if obj.description:
        parts.append("desc=%r" % obj.description)
    return " ".join(parts)


def dump(root, out=None):
    """The tree below `root`, one object a line, indented by depth."""
    lines = []

    def visit(obj, depth):
        lines.append("  " * depth + describe(obj))
        for i in range(obj.childCount):
            visit(obj.getChildAtIndex(i), depth + 1)
    visit(root, 0)
    text_out = "\n".join(lines)
    if out:
        out.write(text_out + "\n")
    return text_out


# ---- X input (xdotool) and pictures (ImageMagick) ----

def window_id(title, timeout=30.0):
    """The X window whose title is `title` exactly."""
    def look():
        r = subprocess.run(["xdotool", "search", "--name", "^%s$" % title],
                           capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None
    return wait_for(look, timeout, what="window " + title)


def key(window, *keys):
    """Presses keys ("Tab", "shift+Tab", "Return") in the window, in order."""
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
    subprocess.run(["xdotool", "key", "--clearmodifiers"] + list(keys), check=True)


def type_text(window, s):
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
    subprocess.run(["xdotool", "type", "--delay", "20", s], check=True)


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True)


def start(argv, env=None, log=None):
    """Starts a program with accessibility always on; answers the process."""
    e = dict(os.environ if env is None else env)
    e["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    e.pop("QT_QPA_PLATFORM", None)
    return subprocess.Popen(argv, env=e, stdout=log or subprocess.DEVNULL, stderr=subprocess.STDOUT)
