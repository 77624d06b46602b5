"""Disks and partitions from outside, on loop devices (root only): a GUID
disk made by sgdisk appears in "Disks" when attached and leaves when
detached, the first row then selected; its "Partitions" rows are sfdisk's
names and sizes; a row chosen in "Partition map" is chosen in "Partitions"
and in the pie; the disk details are lsblk's; a read-only loop disk reads
as read-only; a blank disk shows the not-recognised message and a disk
whose move record says repair shows the repair message."""

import fcntl
import json
import os
import shutil
import struct
import subprocess
import time

import pyatspi

import qvatspi as q
from qvatspi import check, log

BLKROSET = 0x125D
CAP = 15.0  # how long anything may take on a busy machine
Loop = q.Loop


def sh(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def image(name, size_mb):
    path = os.path.join(os.environ["QV_WORK"], name)
    with open(path, "wb") as f:
        f.truncate(size_mb << 20)
    return path


def interrupted_move_image(qvdrive):
    """A GUID image whose first partition's move was cut short after the
    mover's record reached the disk: the disk is made read-only under the
    running move."""
    path = image("repair.img", 96)
    sh("sgdisk", "-n1:2048:+40M", "-c1:Data", "-n2:0:+12M", "-c2:Other", path)
    loop = Loop(path)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    shown = json.loads(subprocess.run([qvdrive, "show", loop.node, "--json"], capture_output=True, text=True,
                                      env=env).stdout)
    first = [p["id"] for p in shown["partitions"] if not p["free"] and p["base"] == 2048][0]
    mover = subprocess.Popen([qvdrive, "run", loop.node, "--commit", "move %d 110000" % first],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    watch = os.open(loop.node, os.O_RDONLY | os.O_CLOEXEC)
    end = time.monotonic() + CAP
    while time.monotonic() < end and os.pread(watch, 8, 512) != b"Quorvane":
        pass
    fcntl.ioctl(watch, BLKROSET, struct.pack("i", 1))
    mover.wait()
    fcntl.ioctl(watch, BLKROSET, struct.pack("i", 0))
    os.close(watch)
    state = json.loads(subprocess.run([qvdrive, "show", loop.node, "--json"], capture_output=True, text=True,
                                      env=env).stdout)["repairState"]
    loop.detach()
    check(state == 1, "the interrupted move left repair state %s" % state)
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


def scenario():
    if os.geteuid() != 0:
        raise q.Skip("needs root for loop devices")
    for tool in ("sgdisk", "sfdisk", "lsblk", "losetup", "partx"):
        if not shutil.which(tool):
            raise q.Skip("%s is missing" % tool)
    qvdrive = os.environ.get("QV_QVDRIVE")
    if not qvdrive or not os.path.exists("/dev/loop-control"):
        raise q.Skip("needs the headless driver and /dev/loop-control")
    try:
        repair = interrupted_move_image(qvdrive)
        guid = image("guid.img", 64)
        sh("sgdisk", "-n1:2048:+8M", "-c1:Alpha", "-n2:0:+24M", "-c2:Beta", "-t2:8300", "-n3:0:+4M", "-c3:Gamma",
           "-t3:8300", guid)
        readonly = image("readonly.img", 64)
        shutil.copyfile(guid, readonly)
        blank = image("blank.img", 32)

        q.start()
        app = q.application()
        main = q.frame(app, "Quorvane")
        disks = q.find(main, pyatspi.ROLE_TABLE, "Disks")
        parts = q.find(main, pyatspi.ROLE_TABLE, "Partitions")

        # Attached: listed; chosen: its partitions are sfdisk's.
        loop = Loop(guid)
        wait_appears(disks, loop.node)
        select_disk(main, disks, loop.node)
        q.wait_for(lambda: q.table_rows(parts) and len(q.table_rows(parts)) == 3, CAP, what="three partitions")
        table = json.loads(sh("sfdisk", "-J", loop.node))["partitiontable"]["partitions"]
        name_col, size_col = header_index(parts, "Name"), header_index(parts, "Size")

        def partition_rows():
            t = parts.queryTable()
            return [(t.getAccessibleAt(r, name_col).name, t.getAccessibleAt(r, size_col).description)
                    for r in range(t.nRows)]
        shown = read(partition_rows)
        wanted = [(p.get("name", ""), "%d bytes" % (p["size"] * 512)) for p in table]
        check(shown == wanted, "Partitions shows %s, sfdisk reads %s" % (shown, wanted))
        log("Partitions:", shown)

        # A row of the partition map is the partition in every view.
        q.press_named(main, pyatspi.ROLE_MENU_ITEM, "Show Partition Map")
        panel = q.frame(app, "Partition Map")
        pmap = q.find(panel, pyatspi.ROLE_TABLE, "Partition map")
        q.wait_for(lambda: len(q.table_rows(pmap)) == 3, CAP, what="three rows in Partition map")
        choose_row(pmap, 1)
        q.wait_for(lambda: is_row_selected(parts, 1) and not is_row_selected(parts, 0), CAP,
                   what="Beta chosen in Partitions")
        slices = read(lambda: [s for s in q.find_all(main, pyatspi.ROLE_SLIDER) if s.name.endswith(" Beta")])
        check(len(slices) == 1, "the pie has no one slice for Beta: %s" % [s.name for s in slices])
        q.wait_for(lambda: q.states(slices[0]).contains(pyatspi.STATE_SELECTED), CAP, what="Beta's slice selected")
        q.shot("partitions-guid")

        # The disk details are lsblk's.
        q.press_named(main, pyatspi.ROLE_PAGE_TAB, "Disk")
        dev = json.loads(sh("lsblk", "-J", "-b", "-o", "NAME,SIZE,RO,RM", loop.node))["blockdevices"][0]
        yes_no = lambda v: "Yes" if v in (True, 1, "1") else "No"
        size = q.find(main, pyatspi.ROLE_TEXT, "Size:")
        details = read(lambda: {"Device": field(main, "Device"), "Size": size.description,
                                "Read-only": field(main, "Read-only"), "Removable": field(main, "Removable")})
        wanted = {"Device": "/dev/" + dev["name"], "Size": "%d bytes" % int(dev["size"]),
                  "Read-only": yes_no(dev["ro"]), "Removable": yes_no(dev["rm"])}
        check(details == wanted, "the details say %s, lsblk %s" % (details, wanted))
        q.shot("disk-details-guid")

        # A read-only loop disk.
        ro = Loop(readonly, read_only=True)
        wait_appears(disks, ro.node)
        select_disk(main, disks, ro.node)
        q.wait_for(lambda: field(main, "Read-only") == "Yes", CAP, what="a read-only loop disk to read as read-only")
        q.press_named(main, pyatspi.ROLE_PAGE_TAB, "Partitions")

        # A blank disk, and a disk in the middle of a move.
        for path, title, shot in ((blank, "No partition map recognised", "bezel-not-recognised"),
                                  (repair, "An interrupted move needs repair", "bezel-repair")):
            d = Loop(path)
            wait_appears(disks, d.node)
            select_disk(main, disks, d.node)
            q.wait_for(lambda: showing_label(main, title), CAP, what="the message %r" % title)
            time.sleep(0.6)  # the fade in
            q.shot(shot)
        q.wait_for(lambda: any(q.is_showing(b) and q.is_enabled(b)
                               for b in q.find_all(main, pyatspi.ROLE_PUSH_BUTTON, "Add Repair")),
                   CAP, what="Add Repair offered on a writable disk")

        # Detached while chosen: it leaves, and the first row is shown.
        select_disk(main, disks, loop.node)
        start = time.monotonic()
        loop.detach()
        q.wait_for(lambda: row_of(disks, loop.node) is None, CAP, what="%s to leave Disks" % loop.node)
        log(loop.node, "left after %.2fs" % (time.monotonic() - start))
        q.wait_for(lambda: is_row_selected(disks, 0), CAP, what="the first row selected")
        first = read(lambda: disk_rows(disks)[0].split("\n")[-1])
        q.wait_for(lambda: field(main, "Device") == first, CAP, what="the first disk shown")
        q.key("Quorvane", "ctrl+q")
    finally:
        for loop in Loop.attached:
            loop.detach()


q.run(scenario)
