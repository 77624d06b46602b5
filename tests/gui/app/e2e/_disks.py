"""What the disk scenarios share: disk images, loop devices over them (the
kernel's partition scan on, cleared by the kernel once closed), and the
window's disk list, tables and details read through AT-SPI."""

import fcntl
import os
import struct
import subprocess
import time

import pyatspi

import qvatspi as q
from qvatspi import check, log

CAP = 15.0  # how long anything may take on a busy machine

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


def sh(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def image(name, size_mb):
    path = os.path.join(os.environ["QV_WORK"], name)
    with open(path, "wb") as f:
        f.truncate(size_mb << 20)
    return path


def disk_rows(disks):
    return [row[-1] for row in q.table_rows(disks)]


def row_of(disks, node):
    for i, text in enumerate(disk_rows(disks)):
        if text.split("\n")[-1] == node:
            return i
    return None


def is_row_selected(table, row):
    return table.queryTable().isRowSelected(row)


def choose_row(table, row):
    t = table.queryTable()
    for r in t.getSelectedRows():
        if r != row:
            t.removeRowSelection(r)
    t.addRowSelection(row)


def header_index(table, title):
    t = table.queryTable()
    for c in range(t.nColumns):
        h = t.getColumnHeader(c)
        if h is not None and h.name == title:
            return c
    raise q.Failure("no column %r" % title)


def showing_label(root, text):
    return next((a for a in q.find_all(root, pyatspi.ROLE_LABEL, text) if q.is_showing(a)), None)


def field(root, title):
    """The text of the details' value titled `title` (its description)."""
    for a in q.find_all(root, pyatspi.ROLE_LABEL):
        if a.description == title:
            return a.name
    raise q.Failure("no field %r" % title)


def read(fn):
    """fn()'s answer, asked again while the accessibility tree changes under
    it (objects of a table that was just rebuilt vanish mid-walk)."""
    box = []
    q.wait_for(lambda: box.append(fn()) or True, CAP, what="a reading of the window")
    return box[-1]


def wait_appears(disks, node):
    start = time.monotonic()
    row = q.wait_for(lambda: row_of(disks, node) is not None, CAP, what="%s in Disks" % node)
    log(node, "listed after %.2fs" % (time.monotonic() - start))
    return row


def select_disk(main, disks, node):
    """Chooses the disk's row until its details are shown: other disks of
    the machine may come and go meanwhile, and their rows move the list."""
    def attempt():
        if field(main, "Device") == node:
            return True
        choose_row(disks, row_of(disks, node))
        return False
    q.wait_for(attempt, CAP, interval=0.3, what="the details of %s" % node)
