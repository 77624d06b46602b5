"""The operation sheets from outside, on loop devices (root only): a blank
disk given a PC map through the not-recognised view's Create and its sheet,
then Go: sfdisk reads a PC map; New Partition at the end of the last free
space, 100 MB, formatted FAT through the format sheet, then Go: sfdisk finds
it ending on the disk's last block and fsck.fat passes it; the clone sheet
offers neither the source itself nor the source's own disk as a whole. A picture of
every sheet."""

import json
import os
import shutil
import subprocess
import time

import pyatspi

import qvatspi as q
from qvatspi import check, log

CAP = 30.0  # how long anything may take on a busy machine
MB = 1 << 20


def sh(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def image(name, size_mb):
    path = os.path.join(os.environ["QV_WORK"], name)
    with open(path, "wb") as f:
        f.truncate(size_mb * MB)
    return path


def field(root, title):
    for a in q.find_all(root, pyatspi.ROLE_LABEL):
        if a.description == title:
            return a.name
    return None


def select_disk(main, disks, node):
    def attempt():
        if field(main, "Device") == node:
            return True
        t = disks.queryTable()
        for r in range(t.nRows):
            if t.getAccessibleAt(r, t.nColumns - 1).name.split("\n")[-1] == node:
                for s in t.getSelectedRows():
                    t.removeRowSelection(s)
                t.addRowSelection(r)
        return False
    q.wait_for(attempt, CAP, interval=0.3, what="the details of %s" % node)


def focus(window, acc):
    """The keyboard focus moved by Tab to the control of the window with
    that title (Qt's pop-ups do not take the focus through AT-SPI)."""
    q.xdotool("windowfocus", "--sync", q.window_id(window))
    for _ in range(12):
        if q.states(acc).contains(pyatspi.STATE_FOCUSED):
            return
        q.key(window, "Tab")
        time.sleep(0.1)
    q.wait_for(lambda: q.states(acc).contains(pyatspi.STATE_FOCUSED), 2, what="the focus in %r" % acc.name)


def type_into(window, acc, text):
    """Replaces the field's text by typing it, as a user does."""
    focus(window, acc)
    q.key(window, "ctrl+a")
    q.xdotool("type", "--delay", "30", text)


def choose_by_keys(window, combo, wanted, *keys):
    focus(window, combo)
    q.key(window, *keys)
    q.wait_for(lambda: combo.name == wanted, CAP, what="%r chosen (it shows %r)" % (wanted, combo.name))


def combo_items(combo):
    """The titles a pop-up offers."""
    out = []
    for a in q.descendants(combo, limit=500):
        try:
            if q.role_of(a) in (pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_MENU_ITEM):
                out.append(a.name)
        except Exception:
            continue
    return out


def combos(dialog):
    """The dialog's pop-ups, top to bottom."""
    found = [c for c in q.find_all(dialog, pyatspi.ROLE_COMBO_BOX) if q.is_showing(c)]
    return sorted(found, key=lambda c: q.extents(c)[1])


def go(app, main, sheet_shot=None):
    """Go, confirmed; waits until the queue is empty again."""
    item = q.find(main, pyatspi.ROLE_MENU_ITEM, "Go")
    q.wait_for(lambda: q.is_enabled(item), CAP, what="Go enabled")
    q.press(item)
    title = "Apply the queued operations?"
    # (an alert: found by its title anywhere in the application)
    confirm = q.wait_for(lambda: next(iter(q.find_all(app, None, title)), None), CAP, what="the confirmation")
    if sheet_shot:
        time.sleep(0.3)
        q.shot(sheet_shot)
    q.press(q.find(confirm, pyatspi.ROLE_PUSH_BUTTON, "Go"))
    q.wait_for(lambda: not q.find_all(app, None, title), CAP, what="the confirmation to close")
    q.wait_for(lambda: not q.is_enabled(item), 120.0, interval=0.3, what="the queue to be carried out")
    failed = q.find_all(app, None, "The operations could not all be carried out.")
    check(not failed, "the commit failed: %s" % [a.description for a in failed])


def scenario():
    if os.geteuid() != 0:
        raise q.Skip("needs root for loop devices")
    for tool in ("sgdisk", "sfdisk", "losetup", "partx", "fsck.fat"):
        if not shutil.which(tool):
            raise q.Skip("%s is missing" % tool)
    if not os.path.exists("/dev/loop-control"):
        raise q.Skip("needs /dev/loop-control")
    conf = os.path.join(os.environ["XDG_CONFIG_HOME"], "Halvorn", "Quorvane.conf")
    with open(conf, "a") as f:
        f.write("enableCloning=true\n")
    try:
        blank = image("blank.img", 256)

        q.start()
        app = q.application()
        main = q.frame(app, "Quorvane")
        disks = q.find(main, pyatspi.ROLE_TABLE, "Disks")

        # A blank disk: Create opens the new-map sheet; PC, Go.
        loop = q.Loop(blank)
        select_disk(main, disks, loop.node)
        create = q.wait_for(lambda: next((b for b in q.find_all(main, pyatspi.ROLE_PUSH_BUTTON, "Create\u2026")
                                          if q.is_showing(b) and q.is_enabled(b)), None), CAP,
                            what="Create offered for the blank disk")
        q.press(create)
        sheet = q.frame(app, "Create Partition Map", CAP)
        scheme = combos(sheet)[0]
        check(combo_items(scheme) == sorted(combo_items(scheme)), "the schemes are not in order")
        choose_by_keys("Create Partition Map", scheme, "PC (MBR)", "End")
        q.shot("sheet-create-partition-map")
        q.press(q.find(sheet, pyatspi.ROLE_PUSH_BUTTON, "Create"))
        go(app, main, "sheet-go-confirmation")
        q.wait_for(lambda: "label: dos" in sh("sfdisk", "-d", loop.node), CAP, what="sfdisk to read a PC map")
        log("sfdisk -d:", sh("sfdisk", "-d", loop.node))

        # New Partition at the end of the last free space, 100 MB, FAT.
        q.wait_for(lambda: q.is_enabled(q.find(main, pyatspi.ROLE_MENU_ITEM, "New Partition\u2026")), CAP,
                   what="New Partition enabled on the PC map")
        q.press_named(main, pyatspi.ROLE_MENU_ITEM, "New Partition\u2026")
        sheet = q.frame(app, "New Partition", CAP)
        type_popup, size_popup, location = combos(sheet)[:3]
        log("types offered:", combo_items(type_popup))
        choose_by_keys("New Partition", size_popup, "Custom", "End")
        size = q.find(sheet, pyatspi.ROLE_TEXT, "Custom size")
        q.wait_for(lambda: q.is_showing(size), CAP, what="the size field")
        type_into("New Partition", size, "100 MB")
        q.key("New Partition", "Tab")
        choose_by_keys("New Partition", location, "At the end of the last free space", "End", "Up")
        box = q.find(sheet, pyatspi.ROLE_CHECK_BOX, "Format the new partition")
        q.wait_for(lambda: q.is_enabled(box), CAP, what="the format option enabled for the type %r" % type_popup.name)
        q.press(box)
        ok = q.find(sheet, pyatspi.ROLE_PUSH_BUTTON, "OK")
        q.wait_for(lambda: q.is_enabled(ok), CAP, what="OK enabled")
        time.sleep(0.3)
        q.shot("sheet-new-partition")
        q.press(ok)
        fmt = q.frame(app, "Format Partition", CAP)
        name = next(a for a in q.find_all(fmt, pyatspi.ROLE_TEXT) if q.is_showing(a))
        type_into("Format Partition", name, "e2e volume")
        q.wait_for(lambda: q.text(name) == "E2E VOLUME", CAP, what="the FAT name in upper case")
        time.sleep(0.3)
        q.shot("sheet-format-fat")
        q.press(q.find(fmt, pyatspi.ROLE_PUSH_BUTTON, "Format"))
        go(app, main)
        size_blocks = 100 * MB // 512
        disk_blocks = 256 * MB // 512

        def new_partition():
            parts = json.loads(sh("sfdisk", "-J", loop.node))["partitiontable"].get("partitions", [])
            return next((p for p in parts if p["start"] + p["size"] == disk_blocks), None)
        part = q.wait_for(new_partition, CAP, what="a partition ending on the disk's last block")
        check(part["size"] == size_blocks, "the new partition has %d blocks, not %d" % (part["size"], size_blocks))
        log("new partition:", part)
        volume = os.path.join(os.environ["QV_WORK"], "volume.img")
        sh("dd", "if=" + loop.node, "of=" + volume, "bs=512", "skip=%d" % part["start"],
           "count=%d" % part["size"], "status=none")
        fsck = subprocess.run(["fsck.fat", "-n", volume], capture_output=True, text=True)
        check(fsck.returncode == 0, "fsck.fat -n: %s" % fsck.stdout)
        label = subprocess.run(["blkid", "-p", "-s", "LABEL", "-o", "value", volume], capture_output=True,
                               text=True).stdout.strip()
        check(label == "E2E VOLUME", "blkid names the volume %r" % label)

        # The clone sheet on the source's disk offers no whole disk.
        select_disk(main, disks, loop.node)
        parts_table = q.find(main, pyatspi.ROLE_TABLE, "Partitions")
        q.wait_for(lambda: parts_table.queryTable().nRows >= 1, CAP, what="the partitions listed")
        parts_table.queryTable().addRowSelection(0)
        clone = q.find(main, pyatspi.ROLE_MENU_ITEM, "Clone\u2026")
        q.wait_for(lambda: q.is_enabled(clone), CAP, what="Clone enabled with a partition chosen")
        q.press(clone)
        sheet = q.frame(app, "Clone Volume", CAP)
        disk_popup, destination = combos(sheet)[:2]
        check(disk_popup.name.endswith(" " + loop.node), "the clone sheet starts on %r" % disk_popup.name)
        offered = combo_items(destination)
        log("destinations on the source's disk:", offered)
        check("[Whole Disk]" not in offered, "the source's own disk is offered whole: %s" % offered)
        check(offered == ["[New Partition]"], "the destinations are %s" % offered)
        time.sleep(0.3)
        q.shot("sheet-clone-source-disk")
        q.press(q.find(sheet, pyatspi.ROLE_PUSH_BUTTON, "Cancel"))
        q.key("Quorvane", "ctrl+q")
    finally:
        for loop in q.Loop.attached:
            loop.detach()


q.run(scenario)
