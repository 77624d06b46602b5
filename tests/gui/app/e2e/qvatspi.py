"""Drives Quorvane from outside, as a screen reader or a user would.

Widgets are found through the accessibility bus (AT-SPI, pyatspi) by role and
accessible name; keys go to the X server with xdotool (AT-SPI key events do not
reach Qt windows); screenshots are taken with ImageMagick's import.

Scenarios run under e2e_run.sh, which gives them a private D-Bus session, an
Xvfb screen of 1600x1000, fresh XDG folders, and these environment variables:
QV_APP (the program), QV_SHOTS (the folder for screenshots), QV_WORK (a
scratch folder).
"""

import fcntl
import os
import signal
import struct
import subprocess
import sys
import time

import pyatspi

SKIP = 77
APP_NAME = "Quorvane"


class Failure(Exception):
    pass


def log(*words):
    print(" ".join(str(w) for w in words), flush=True)


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(fn, timeout=20.0, interval=0.1, what="a condition"):
    """The first true answer of fn() within timeout seconds, else Failure."""
    end = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = fn()
            if value:
                return value
        except Exception as e:  # the bus may answer mid-change
            last_error = e
        if time.monotonic() > end:
            raise Failure("timed out waiting for %s%s" % (what, " (%s)" % last_error if last_error else ""))
        time.sleep(interval)


# ---- the program ----

class Program:
    """The program (by default QV_APP) started in the background, its output
    in QV_WORK."""

    running = []

    def __init__(self, *args, env=None, program=None):
        self.args = [program or os.environ["QV_APP"], *args]
        self.env = dict(os.environ)
        self.env.update(env or {})
        self.out = open(os.path.join(os.environ["QV_WORK"], "program-%d.log" % time.monotonic_ns()), "w+")
        self.started = time.monotonic()
        self.process = subprocess.Popen(self.args, env=self.env, stdout=self.out, stderr=subprocess.STDOUT)
        Program.running.append(self)

    def alive(self):
        return self.process.poll() is None

    def wait_exit(self, timeout=10.0):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %gs" % timeout)

    def output(self):
        self.out.flush()
        self.out.seek(0)
        return self.out.read()

    def kill(self):
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def start(*args, env=None, program=None):
    return Program(*args, env=env, program=program)


# ---- the accessibility tree ----

def desktop():
    return pyatspi.Registry.getDesktop(0)


def application(name=APP_NAME, timeout=20.0):
    def look():
        d = desktop()
        for i in range(d.childCount):
            a = d.getChildAtIndex(i)
            if a is not None and a.name == name:
                return a
        return None
    return wait_for(look, timeout, what="the application %r on the accessibility bus" % name)


def role_name(role):
    return str(role) if role is not None else "an item"


def role_of(acc):
    return acc.getRole()


def descendants(root, limit=20000):
    """Every accessible below root, breadth first, bounded."""
    out, queue = [], [root]
    while queue and len(out) < limit:
        node = queue.pop(0)
        try:
            n = node.childCount
        except Exception:
            continue
        for i in range(n):
            try:
                c = node.getChildAtIndex(i)
            except Exception:
                continue
            if c is None:
                continue
            out.append(c)
            queue.append(c)
    return out


def find_all(root, role=None, name=None):
    out = []
    for a in descendants(root):
        try:
            if (role is None or role_of(a) == role) and (name is None or a.name == name):
                out.append(a)
        except Exception:  # gone while the walk ran (a table rebuilt)
            continue
    return out


def find(root, role=None, name=None, timeout=10.0):
    """The first accessible below root with that role and name."""
    what = "%s named %r" % (role_name(role), name)
    return wait_for(lambda: next(iter(find_all(root, role, name)), None), timeout, what=what)


def frame(app, title, timeout=10.0):
    """A top-level window of the application by its title."""
    def look():
        for i in range(app.childCount):
            c = app.getChildAtIndex(i)
            if c is not None and c.name == title and role_of(c) in (pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW,
                                                                     pyatspi.ROLE_DIALOG):
                return c
        return None
    return wait_for(look, timeout, what="the window %r" % title)


def has_frame(app, title):
    for i in range(app.childCount):
        c = app.getChildAtIndex(i)
        if c is not None and c.name == title:
            return True
    return False


def extents(acc):
    """(x, y, width, height) in screen coordinates."""
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (e.x, e.y, e.width, e.height)


def states(acc):
    return acc.getState()


def is_enabled(acc):
    s = states(acc)
    return s.contains(pyatspi.STATE_ENABLED) and s.contains(pyatspi.STATE_SENSITIVE)


def is_showing(acc):
    return states(acc).contains(pyatspi.STATE_SHOWING)


def press(acc, action="Press"):
    """Runs the named action: a button's or menu item's Press, or the Toggle
    of a check box or a checkable tool button."""
    a = acc.queryAction()
    names = [a.getName(i) for i in range(a.nActions)]
    for wanted in (action, "Toggle") if action == "Press" else (action,):
        if wanted in names:
            a.doAction(names.index(wanted))
            return
    raise Failure("%r has no action %r (it has %s)" % (acc.name, action, names))


def press_named(root, role, name, timeout=10.0):
    press(find(root, role, name, timeout))


def text(acc):
    t = acc.queryText()
    return t.getText(0, t.characterCount)


def set_text(acc, value):
    acc.queryEditableText().setTextContents(value)


def table_rows(table):
    """The cell texts of every row."""
    t = table.queryTable()
    rows = []
    for r in range(t.nRows):
        rows.append([t.getAccessibleAt(r, c).name for c in range(t.nColumns)])
    return rows


def select_row(table, row):
    table.queryTable().addRowSelection(row)


def set_value(acc, value):
    acc.queryValue().currentValue = value


# ---- the X server ----

def xdotool(*args, check_status=True):
    r = subprocess.run(["xdotool", *[str(a) for a in args]], capture_output=True, text=True)
    if check_status and r.returncode != 0:
        raise Failure("xdotool %s: %s" % (" ".join(str(a) for a in args), r.stderr.strip()))
    return r.stdout


def window_ids(title):
    out = xdotool("search", "--onlyvisible", "--name", "^%s$" % title, check_status=False)
    return [int(w) for w in out.split()]


def window_id(title, timeout=10.0):
    return wait_for(lambda: next(iter(window_ids(title)), None), timeout, what="the X window %r" % title)


def key(title, *keys):
    """Keys typed into the window with that title (focused first)."""
    wid = window_id(title)
    xdotool("windowfocus", "--sync", wid)
    xdotool("key", "--clearmodifiers", *keys)


def move_window(title, x, y):
    xdotool("windowmove", "--sync", window_id(title), x, y)


def window_geometry(title):
    """(x, y, width, height) of the X window with that title."""
    out = xdotool("getwindowgeometry", "--shell", window_id(title))
    v = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return (int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"]))


def shot(name):
    """A picture of the whole screen, saved as QV_SHOTS/name.png."""
    path = os.path.join(os.environ["QV_SHOTS"], name + ".png")
    subprocess.run(["import", "-window", "root", path], check=True, capture_output=True)
    log("screenshot", path)
    return path


# ---- loop devices (root) ----

LOOP_CTL_GET_FREE = 0x4C82
LOOP_CONFIGURE = 0x4C0A
LO_FLAGS_READ_ONLY = 1
LO_FLAGS_AUTOCLEAR = 4
LO_FLAGS_PARTSCAN = 8


class Loop:
    """A loop device over an image, cleared by the kernel once its last user
    closes it (this object holds one open descriptor until detach)."""

    attached = []

    def __init__(self, image, read_only=False):
        flags = os.O_RDONLY if read_only else os.O_RDWR
        backing = os.open(image, flags | os.O_CLOEXEC)
        control = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
        self.node, self.fd = None, -1
        try:
            for _ in range(64):
                n = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
                node = "/dev/loop%d" % n
                fd = os.open(node, flags | os.O_CLOEXEC)
                lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN | (LO_FLAGS_READ_ONLY if read_only else 0)
                info = struct.pack("=QQQQQIIII64s64s32sQQ", 0, 0, 0, 0, 0, 0, 0, 0, lo_flags,
                                   image.encode()[:63], b"", b"", 0, 0)
                try:
                    fcntl.ioctl(fd, LOOP_CONFIGURE, struct.pack("=II", backing, 0) + info + b"\0" * 64)
                except OSError as e:
                    os.close(fd)
                    if e.errno == 16:  # taken by someone else meanwhile
                        continue
                    raise
                self.node, self.fd = node, fd
                break
        finally:
            os.close(backing)
            os.close(control)
        check(self.node, "no free loop device for %s" % image)
        Loop.attached.append(self)
        # Partition nodes come from the kernel's scan; where they do not
        # appear (no udev), partx adds them.
        subprocess.run(["partx", "-a", self.node], capture_output=True)

    def detach(self):
        if self.fd < 0:
            return
        subprocess.run(["losetup", "-d", self.node], capture_output=True)
        os.close(self.fd)
        self.fd = -1


# ---- running a scenario ----

def run(scenario):
    """Runs scenario(); exit status 0 when it passed, 1 when it failed,
    77 when it raised Skip. Programs it started and left running are ended."""
    try:
        _run(scenario)
    finally:
        for p in Program.running:
            p.kill()


def _run(scenario):
    """Runs scenario(); exit status 0 when it passed, 1 when it failed,
    77 when it raised Skip."""
    try:
        scenario()
    except Skip as s:
        log("SKIP:", s)
        sys.exit(SKIP)
    except Failure as f:
        log("FAIL:", f)
        sys.exit(1)
    log("PASS")
    sys.exit(0)


class Skip(Exception):
    pass
