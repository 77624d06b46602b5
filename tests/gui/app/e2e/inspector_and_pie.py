"""The inspector and the pie from outside, on a GUID loop disk of four
partitions (root only): the inspector's start block and size of partition 2
are sgdisk's; the FAT slice set to its smallest share by its slider queues
a resize to the volume's minimum (as the headless driver's "fat limits"
reads it); after Go, fsck.fat passes on the partition and every file copied
out with mcopy equals what was put in."""

import json
import os
import re
import shutil
import subprocess
import tempfile

import pyatspi

import qvatspi as q
from _disks import (CAP, Loop, choose_row, header_index, image, is_row_selected, read, select_disk, sh,
                    wait_appears)
from qvatspi import check, log

FAT_BASE, FAT_BLOCKS, DELTA_BASE = 700416, 131072, 901120


def four_partition_image(files):
    path = image("four.img", 512)
    sh("sgdisk", "-n1:2048:+8M", "-c1:Alpha", "-t1:0700", "-n2:0:+16M", "-c2:Beta", "-t2:8300",
       "-n3:%d:+%dM" % (FAT_BASE, FAT_BLOCKS // 2048), "-c3:Files", "-t3:0700",
       "-n4:%d:+16M" % DELTA_BASE, "-c4:Delta", "-t4:8300", path)
    sh("mkfs.fat", "-F", "16", "-n", "FILES", "--offset=%d" % FAT_BASE, path, str(FAT_BLOCKS // 2))
    os.makedirs(os.path.join(files, "docs", "deep"))
    with open(os.path.join(files, "big.bin"), "wb") as f:
        f.write(os.urandom(300000))
    with open(os.path.join(files, "docs", "a.txt"), "w") as f:
        f.write("hello\n")
    with open(os.path.join(files, "docs", "deep", "numbers.txt"), "w") as f:
        f.write("".join("%d\n" % i for i in range(1, 20001)))
    sh("mcopy", "-s", "-i", "%s@@%d" % (path, FAT_BASE * 512), os.path.join(files, "big.bin"),
       os.path.join(files, "docs"), "::/")
    return path


def sgdisk_start_and_size(node, number):
    out = sh("sgdisk", "-i", str(number), node)
    first = int(re.search(r"First sector: (\d+)", out).group(1))
    size = int(re.search(r"Partition size: (\d+) sectors", out).group(1))
    return first, size


def confirmation(app):
    """The Go button of the sheet that asks to apply the queued operations."""
    for i in range(app.childCount):
        w = app.getChildAtIndex(i)
        if w is None or q.role_of(w) not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT, pyatspi.ROLE_FRAME):
            continue
        if not any(label.name == "Apply the queued operations?" for label in q.find_all(w, pyatspi.ROLE_LABEL)):
            continue
        buttons = [b for b in q.find_all(w, pyatspi.ROLE_PUSH_BUTTON, "Go") if q.is_showing(b)]
        if buttons:
            return buttons[0]
    return None


def digits(text):
    return int(re.sub(r"[^0-9]", "", text) or "0")


def scenario():
    if os.geteuid() != 0:
        raise q.Skip("needs root for loop devices")
    for tool in ("sgdisk", "mkfs.fat", "mcopy", "fsck.fat", "losetup", "partx"):
        if not shutil.which(tool):
            raise q.Skip("%s is missing" % tool)
    qvdrive = os.environ.get("QV_QVDRIVE")
    if not qvdrive or not os.path.exists("/dev/loop-control"):
        raise q.Skip("needs the headless driver and /dev/loop-control")
    files = tempfile.mkdtemp(dir=os.environ["QV_WORK"])
    try:
        path = four_partition_image(os.path.join(files, "in"))
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        limits = json.loads(subprocess.run([qvdrive, "fat", "limits", path, "--offset", str(FAT_BASE)],
                                           capture_output=True, text=True, env=env, check=True).stdout)
        log("the volume's limits:", limits)

        q.start()
        app = q.application()
        main = q.frame(app, "Quorvane")
        disks = q.find(main, pyatspi.ROLE_TABLE, "Disks")
        parts = q.find(main, pyatspi.ROLE_TABLE, "Partitions")
        loop = Loop(path)
        wait_appears(disks, loop.node)
        select_disk(main, disks, loop.node)
        q.wait_for(lambda: len(q.table_rows(parts)) == 4, CAP, what="four partitions")

        # Partition 2 in the inspector: sgdisk's first sector and size.
        show = q.find_all(main, pyatspi.ROLE_MENU_ITEM, "Show Inspector")
        if show:
            q.press(show[0])
        choose_row(parts, 1)
        q.wait_for(lambda: is_row_selected(parts, 1), CAP, what="Beta chosen")
        inspector = q.wait_for(lambda: next((app.getChildAtIndex(i) for i in range(app.childCount)
                                             if app.getChildAtIndex(i).name.startswith("Inspector")), None),
                               CAP, what="the inspector")
        name = q.find(inspector, pyatspi.ROLE_TEXT, "Name:")
        q.wait_for(lambda: q.text(name) == "Beta", CAP, what="Beta in the inspector")
        start = q.find(inspector, pyatspi.ROLE_TEXT, "Start Block:")
        size = q.find(inspector, pyatspi.ROLE_TEXT, "Size:")
        outline = q.find(inspector, None, "Inspector")
        check(q.role_of(outline) in (pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE),
              "the outline named Inspector is a %s" % q.role_name(q.role_of(outline)))
        first, blocks = sgdisk_start_and_size(loop.node, 2)
        shown = read(lambda: (digits(q.text(start)), size.description))
        check(shown == (first, "%d bytes" % (blocks * 512)),
              "the inspector shows start %d and size %r, sgdisk reads %d and %d sectors" % (shown + (first, blocks)))
        log("inspector of partition 2:", shown)
        q.shot("inspector-beta")

        # The FAT slice's slider at its minimum: a resize to the volume's minimum.
        slider = read(lambda: next(s for s in q.find_all(main, pyatspi.ROLE_SLIDER) if s.name.endswith("\nFiles")
                                   or s.name.endswith(" Files")))
        value = slider.queryValue()
        q.set_value(slider, value.minimumValue)
        name_col, size_col = header_index(parts, "Name"), header_index(parts, "Size")

        def files_bytes():
            t = parts.queryTable()
            for r in range(t.nRows):
                if t.getAccessibleAt(r, name_col).name == "Files":
                    return digits(t.getAccessibleAt(r, size_col).description)
            return None
        wanted = limits["minimum_blocks"] * 512
        q.wait_for(lambda: files_bytes() == wanted, CAP,
                   what="Files resized to the volume's minimum of %d bytes (shows %s)" % (wanted, files_bytes()))
        q.shot("pie-files-minimum")

        # Go, and Go again in its confirmation: the resize is written.
        def go_commands():
            """The enabled Go commands: the status bar's button when shown, the menu item."""
            return [g for g in q.find_all(main, None, "Go")
                    if q.is_enabled(g) and (q.is_showing(g) or q.role_of(g) == pyatspi.ROLE_MENU_ITEM)]
        go = read(go_commands)
        check(go, "no Go to press")
        q.press(go[0])
        confirm = q.wait_for(lambda: confirmation(app), CAP, what="the confirmation of Go")
        q.shot("go-confirmation")
        q.press(confirm)
        q.wait_for(lambda: sgdisk_start_and_size(loop.node, 3)[1] * 512 == wanted, 120.0, interval=0.5,
                   what="the resize written to the map")
        q.wait_for(lambda: not go_commands(), 120.0, interval=0.5,
                   what="the commit's end (Go disabled with the queue empty)")
        q.shot("after-go")
        part = loop.node + "p3"
        subprocess.run(["partx", "-u", loop.node], capture_output=True)
        fsck = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
        check(fsck.returncode == 0, "fsck.fat -n %s: %s%s" % (part, fsck.stdout, fsck.stderr))
        out = os.path.join(files, "out")
        os.makedirs(out)
        sh("mcopy", "-s", "-i", part, "::/big.bin", "::/docs", out)
        diff = subprocess.run(["diff", "-r", os.path.join(files, "in"), out], capture_output=True, text=True)
        check(diff.returncode == 0, "files changed by the resize: %s" % diff.stdout)
        q.key("Quorvane", "ctrl+q")
    finally:
        for loop in Loop.attached:
            loop.detach()
        shutil.rmtree(files, ignore_errors=True)


q.run(scenario)
