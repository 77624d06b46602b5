"""Queueing and Go from outside, on loop devices (root only): on a GUID loop
disk with four partitions, three rows chosen in "Partition map" and the
toolbar's Delete list three operations in "Operations" while the image's
bytes stay as they were; ctrl+z leaves two; Go and its confirmation give a
disk that sgdisk -v passes and sgdisk -p lists with two partitions, as
sfdisk reads it too. A read-only loop disk offers no editing command."""

import hashlib
import json
import os
import shutil
import subprocess
import time

import pyatspi

import qvatspi as q
from qvatspi import check, log
from disks_and_partitions import CAP, Loop, choose_row, image, read, select_disk, sh, wait_appears


WARNED = "The operations were carried out, with warnings."


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def add_row(table, row):
    table.queryTable().addRowSelection(row)


def showing(root, role, name):
    return [a for a in q.find_all(root, role, name) if q.is_showing(a)]


def sheet_button(app, name):
    """A showing button of that name in a sheet or dialog of the program
    (not in the main window or its panels)."""
    for i in range(app.childCount):
        c = app.getChildAtIndex(i)
        if c is None or q.role_of(c) == pyatspi.ROLE_FRAME:
            continue
        found = showing(c, pyatspi.ROLE_PUSH_BUTTON, name)
        if found:
            return found[0]
    return None


def show_panel(main, title):
    """Shows the panel unless its menu item says it is shown already."""
    def item():
        for name in ("Show " + title, "Hide " + title):
            found = q.find_all(main, pyatspi.ROLE_MENU_ITEM, name)
            if found:
                return name, found[0]
        return None
    name, acc = q.wait_for(item, CAP, what="the menu item of %s" % title)
    if name.startswith("Show"):
        q.press(acc)


def operation_count(ops):
    return len(q.table_rows(ops))


def editing_items(main):
    """The editing commands of the toolbar and the menus, by name."""
    items = {}
    for role, names in ((pyatspi.ROLE_PUSH_BUTTON, ("Delete", "New Partition", "Go")),
                        (pyatspi.ROLE_MENU_ITEM, ("New Partition\u2026", "Wipe", "Go", "Sort Partition Map",
                                                  "New Partition Map\u2026"))):
        for name in names:
            for a in q.find_all(main, role, name):
                items.setdefault("%s %s" % (q.role_name(role), name), []).append(a)
    return items


def scenario():
    if os.geteuid() != 0:
        raise q.Skip("needs root for loop devices")
    for tool in ("sgdisk", "sfdisk", "losetup", "partx"):
        if not shutil.which(tool):
            raise q.Skip("%s is missing" % tool)
    if not os.path.exists("/dev/loop-control"):
        raise q.Skip("needs /dev/loop-control")
    try:
        guid = image("four.img", 64)
        sh("sgdisk", "-n1:2048:+8M", "-c1:One", "-n2:0:+8M", "-c2:Two", "-t2:8300", "-n3:0:+8M", "-c3:Three",
           "-t3:8300", "-n4:0:+8M", "-c4:Four", "-t4:8300", guid)
        readonly = image("readonly.img", 64)
        shutil.copyfile(guid, readonly)

        q.start()
        app = q.application()
        main = q.frame(app, "Quorvane")
        disks = q.find(main, pyatspi.ROLE_TABLE, "Disks")

        loop = Loop(guid)
        wait_appears(disks, loop.node)
        select_disk(main, disks, loop.node)
        before = digest(loop.node)

        show_panel(main, "Partition Map")
        panel = q.frame(app, "Partition Map")
        pmap = q.find(panel, pyatspi.ROLE_TABLE, "Partition map")
        q.wait_for(lambda: len(q.table_rows(pmap)) == 4, CAP, what="four rows in Partition map")
        show_panel(main, "Pending Operations")
        ops = q.find(app, pyatspi.ROLE_TABLE, "Operations")

        # Three rows chosen together, then the toolbar's Delete.
        choose_row(pmap, 0)
        add_row(pmap, 2)
        add_row(pmap, 3)
        q.wait_for(lambda: sorted(pmap.queryTable().getSelectedRows()) == [0, 2, 3], CAP, what="three rows chosen")
        delete = q.wait_for(lambda: next((b for b in showing(main, pyatspi.ROLE_PUSH_BUTTON, "Delete")
                                          if q.is_enabled(b)), None), CAP, what="the toolbar's Delete enabled")
        q.press(delete)
        q.wait_for(lambda: operation_count(ops) == 3, CAP, what="three operations listed")
        log("Operations:", read(lambda: q.table_rows(ops)))
        check(digest(loop.node) == before, "queueing changed the disk's bytes")
        q.shot("queue-three-deletions")

        # Undo takes the last one back.
        q.key("Quorvane", "ctrl+z")
        q.wait_for(lambda: operation_count(ops) == 2, CAP, what="two operations after ctrl+z")
        check(digest(loop.node) == before, "undo changed the disk's bytes")

        # Go, confirmed.
        go = q.wait_for(lambda: next((b for b in showing(main, pyatspi.ROLE_PUSH_BUTTON, "Go") if q.is_enabled(b)),
                                     None), CAP, what="Go enabled")
        q.press(go)
        confirm = q.wait_for(lambda: sheet_button(app, "Go"), CAP, what="the confirmation's Go")
        q.shot("go-confirmation")
        q.press(confirm)
        q.wait_for(lambda: operation_count(ops) == 0, 120, what="the queue committed")
        q.wait_for(lambda: not any(q.is_enabled(b) for b in showing(main, pyatspi.ROLE_PUSH_BUTTON, "Go")), CAP,
                   what="Go disabled after the commit")
        q.shot("after-go")
        # The kernel took the new table: the commit ends without warnings.
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            warned = [a for a in q.find_all(app, None, WARNED) if q.role_of(a) in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG)]
            check(not warned, "after the commit: %s" % [l.name for w in warned for l in q.find_all(w, pyatspi.ROLE_LABEL)])
            time.sleep(0.2)

        verify = subprocess.run(["sgdisk", "-v", loop.node], capture_output=True, text=True)
        check(verify.returncode == 0 and "No problems found" in verify.stdout, "sgdisk -v: %s" % verify.stdout)
        printed = sh("sgdisk", "-p", loop.node)
        lines = printed.split("Number")[-1].strip().splitlines()[1:]
        check(len(lines) == 2, "sgdisk -p lists %d partitions:\n%s" % (len(lines), printed))
        names = sorted(p.get("name", "") for p in json.loads(sh("sfdisk", "-J", loop.node))["partitiontable"]
                       ["partitions"])
        # Rows 0 and 2 went; row 3's deletion was undone.
        check(names == ["Four", "Two"], "sfdisk reads %s" % names)

        # A read-only loop disk: nothing that edits is offered.
        ro = Loop(readonly, read_only=True)
        wait_appears(disks, ro.node)
        select_disk(main, disks, ro.node)
        q.wait_for(lambda: len(q.table_rows(pmap)) == 4, CAP, what="the read-only disk's rows")
        choose_row(pmap, 1)
        def offered():
            return sorted(k for k, accs in editing_items(main).items() if any(q.is_enabled(a) for a in accs))
        q.wait_for(lambda: offered() == [], CAP, what="no editing command offered on the read-only disk (%s)"
                   % offered())
        q.shot("read-only-disk")
        q.key("Quorvane", "ctrl+q")
    finally:
        for loop in Loop.attached:
            loop.detach()


if __name__ == "__main__":
    q.run(scenario)
