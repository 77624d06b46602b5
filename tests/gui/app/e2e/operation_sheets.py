"""The operation sheets from outside, on loop devices (root only): a blank
disk given a PC map through the not-recognised view's Create (the new-map
sheet seen and cancelled), then Go: sfdisk reads a PC map; New Partition at the end of the last free
space, 100 MB, formatted FAT through the format sheet, then Go: sfdisk finds
it ending on the disk's last block and fsck.fat passes it; the clone sheet
offers neither the source itself nor the source's own disk as a whole; an
HFS+ format with a journal, Go: fsstat reads it and blkid names it; a FAT
volume cloned to a new partition of another disk, Go: fsck.fat passes the
copy and mdir lists the same files; GUID converted to PC, Go: sfdisk reads
the same starts and every partition's bytes are unchanged. A picture of
every sheet."""

import json
import os
import shutil
import subprocess
import time

import pyatspi

import qvatspi as q
from qvatspi import check, log
from _disks import Loop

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
    # Go is off from the commit's start; the progress sheet goes at its end.
    q.wait_for(lambda: not q.is_enabled(item) and not q.has_frame(app, "Applying Operations"), 120.0, interval=0.3,
               what="the queue to be carried out")
    failed = q.find_all(app, None, "The operations could not all be carried out.")
    check(not failed, "the commit failed: %s" % [a.description for a in failed])
    # The commit unmounts what it touches, mounted or not: a volume that was
    # not mounted is no failure, so no alert may follow; nor may the kernel
    # be left with the old table (a warning).
    end = time.monotonic() + 1.5
    while time.monotonic() < end:
        for a in q.find_all(app):
            try:
                unmount_alert = (a.name.startswith("Unable to unmount") or
                                 a.name == "The operations were carried out, with warnings.") and \
                    q.role_of(a) in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG)
            except Exception:
                continue
            check(not unmount_alert, "after the commit: %s (%s)" % (a.name, a.description))
        time.sleep(0.2)


def choose_row(table, row):
    t = table.queryTable()
    for r in t.getSelectedRows():
        if r != row:
            t.removeRowSelection(r)
    t.addRowSelection(row)


def partitions_of(node):
    return json.loads(sh("sfdisk", "-J", node))["partitiontable"].get("partitions", [])


def bytes_of(node, start, size):
    with open(node, "rb") as f:
        f.seek(start * 512)
        return f.read(size * 512)


def extract(node, start, size, name):
    path = os.path.join(os.environ["QV_WORK"], name)
    sh("dd", "if=" + node, "of=" + path, "bs=512", "skip=%d" % start, "count=%d" % size, "status=none")
    return path


def mdir(target):
    return subprocess.run(["mdir", "-/", "-b", "-i", target, "::"], capture_output=True, text=True,
                          env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout


def scenario():
    if os.geteuid() != 0:
        raise q.Skip("needs root for loop devices")
    for tool in ("sgdisk", "sfdisk", "losetup", "partx", "fsck.fat", "mkfs.fat", "mcopy", "mdir", "fsstat", "blkid"):
        if not shutil.which(tool):
            raise q.Skip("%s is missing" % tool)
    if not os.path.exists("/dev/loop-control"):
        raise q.Skip("needs /dev/loop-control")
    conf = os.path.join(os.environ["XDG_CONFIG_HOME"], "Halvorn", "Quorvane.conf")
    with open(conf, "a") as f:
        f.write("enableCloning=true\n")
    try:
        blank = image("blank.img", 256)
        guid = image("guid.img", 128)
        sh("sgdisk", "-n1:2048:+32M", "-c1:Mac", "-t1:af00", "-n2:67584:+16M", "-c2:Data", "-t2:0700", guid)
        sh("mkfs.fat", "-F", "16", "-n", "DATA", "--offset", "67584", guid, "16384")
        note = os.path.join(os.environ["QV_WORK"], "notes.txt")
        with open(note, "w") as f:
            f.write("kept by the clone\n")
        sh("mmd", "-i", guid + "@@%d" % (67584 * 512), "::/Folder")
        sh("mcopy", "-i", guid + "@@%d" % (67584 * 512), note, "::/Folder/NOTES.TXT")
        dest_image = image("clone-destination.img", 64)
        sh("sgdisk", "-o", dest_image)

        q.start()
        app = q.application()
        main = q.frame(app, "Quorvane")
        disks = q.find(main, pyatspi.ROLE_TABLE, "Disks")

        # A blank disk: the new-map sheet lists the schemes in order
        # (cancelled); the not-recognised view's Create queues the scheme
        # chosen beside it, PC; Go.
        loop = Loop(blank)
        select_disk(main, disks, loop.node)
        create = q.wait_for(lambda: next((b for b in q.find_all(main, pyatspi.ROLE_PUSH_BUTTON, "Create\u2026")
                                          if q.is_showing(b) and q.is_enabled(b)), None), CAP,
                            what="Create offered for the blank disk")
        new_map = q.find(main, pyatspi.ROLE_MENU_ITEM, "New Partition Map\u2026")
        q.wait_for(lambda: q.is_enabled(new_map), CAP, what="New Partition Map enabled for the blank disk")
        q.press(new_map)
        sheet = q.frame(app, "Create Partition Map", CAP)
        scheme = combos(sheet)[0]
        check(combo_items(scheme) == sorted(combo_items(scheme)), "the schemes are not in order")
        choose_by_keys("Create Partition Map", scheme, "PC (MBR)", "End")
        q.shot("sheet-create-partition-map")
        q.press(q.find(sheet, pyatspi.ROLE_PUSH_BUTTON, "Cancel"))
        q.wait_for(lambda: not q.find_all(app, None, "Create Partition Map"), CAP, what="the sheet to close")
        # (a pop-up's name is its choice: the view's is the one beside Create)
        row_y = q.extents(create)[1] + q.extents(create)[3] // 2
        view_scheme = next(c for c in q.find_all(main, pyatspi.ROLE_COMBO_BOX) if q.is_showing(c) and
                           q.extents(c)[1] <= row_y <= q.extents(c)[1] + q.extents(c)[3])
        # (opened by a click, as the main window has more controls than Tab
        # should walk; the list takes the typed name)
        x, y, w, h = q.extents(view_scheme)
        q.xdotool("windowfocus", "--sync", q.window_id("Quorvane"))
        q.xdotool("mousemove", "--sync", x + w // 2, y + h // 2, "click", "1")
        time.sleep(0.5)
        q.xdotool("type", "--delay", "30", "PC")
        q.xdotool("key", "Return")
        q.wait_for(lambda: view_scheme.name == "PC (MBR)", CAP, what="PC chosen in the view (it shows %r)" %
                   view_scheme.name)
        q.press(create)
        check(not q.find_all(app, None, "Create Partition Map"), "the view's Create opened a sheet")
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
        # HFS+ with a journal through the format sheet, Go: sleuthkit reads
        # it and blkid names it.
        disk = Loop(guid)
        select_disk(main, disks, disk.node)
        parts_table = q.find(main, pyatspi.ROLE_TABLE, "Partitions")
        q.wait_for(lambda: parts_table.queryTable().nRows == 2, CAP, what="two partitions on the GUID disk")
        choose_row(parts_table, 0)
        fmt_item = q.find(main, pyatspi.ROLE_MENU_ITEM, "Format\u2026")
        q.wait_for(lambda: q.is_enabled(fmt_item), CAP, what="Format enabled for the HFS partition")
        q.press(fmt_item)
        fmt = q.frame(app, "Format Partition", CAP)
        journal = q.find(fmt, pyatspi.ROLE_CHECK_BOX, "Journaled")
        check(q.states(journal).contains(pyatspi.STATE_CHECKED), "the journal is not on by default")
        name = next(a for a in q.find_all(fmt, pyatspi.ROLE_TEXT) if q.is_showing(a))
        type_into("Format Partition", name, "E2E HFS")
        time.sleep(0.3)
        q.shot("sheet-format-hfs")
        q.press(q.find(fmt, pyatspi.ROLE_PUSH_BUTTON, "Format"))
        go(app, main)
        stat = subprocess.run(["fsstat", "-f", "hfs", "-o", "2048", disk.node], capture_output=True, text=True)
        check(stat.returncode == 0 and "Volume Name: E2E HFS" in stat.stdout, "fsstat: %s" % stat.stdout)
        check("Journal Info Block: " in stat.stdout and "Journal Info Block: 0\n" not in stat.stdout,
              "the volume has no journal: %s" % stat.stdout)
        hfs = extract(disk.node, 2048, 65536, "hfs.img")
        label = subprocess.run(["blkid", "-p", "-s", "LABEL", "-o", "value", hfs], capture_output=True,
                               text=True).stdout.strip()
        check(label == "E2E HFS", "blkid names the HFS+ volume %r" % label)

        # The FAT volume cloned to a new partition of another disk, Go:
        # fsck.fat passes the copy and mdir lists the same files.
        other = Loop(dest_image)
        q.wait_for(lambda: any(c.name.endswith(other.node) for c in q.find_all(disks, pyatspi.ROLE_TABLE_CELL)),
                   CAP, what="%s in Disks" % other.node)
        select_disk(main, disks, disk.node)
        q.wait_for(lambda: parts_table.queryTable().nRows == 2, CAP, what="two partitions on the GUID disk")
        choose_row(parts_table, 1)
        clone = q.find(main, pyatspi.ROLE_MENU_ITEM, "Clone\u2026")
        q.wait_for(lambda: q.is_enabled(clone), CAP, what="Clone enabled")
        q.press(clone)
        sheet = q.frame(app, "Clone Volume", CAP)
        disk_popup, target = combos(sheet)[:2]
        check("[Whole Disk]" not in combo_items(target), "the source's disk is offered whole")
        focus("Clone Volume", disk_popup)
        q.xdotool("type", "--delay", "30", "clone-destination")
        q.wait_for(lambda: disk_popup.name.endswith(" " + other.node), CAP,
                   what="the destination disk chosen (it shows %r)" % disk_popup.name)
        q.wait_for(lambda: combo_items(target) == ["[New Partition]", "[Whole Disk]"], CAP,
                   what="the other disk's destinations (%s)" % combo_items(target))
        choose_by_keys("Clone Volume", target, "[New Partition]", "Home")
        time.sleep(0.3)
        q.shot("sheet-clone-other-disk")
        q.press(q.find(sheet, pyatspi.ROLE_PUSH_BUTTON, "Clone"))
        go(app, main)
        copies = q.wait_for(lambda: partitions_of(other.node) or None, CAP, what="the clone's partition")
        check(len(copies) == 1 and copies[0]["size"] == 32768, "the destination holds %s" % copies)
        copy = extract(other.node, copies[0]["start"], copies[0]["size"], "copy.img")
        fsck = subprocess.run(["fsck.fat", "-n", copy], capture_output=True, text=True)
        check(fsck.returncode == 0, "fsck.fat -n on the clone: %s" % fsck.stdout)
        original = mdir(disk.node + "@@%d" % (67584 * 512))
        check("NOTES.TXT" in original, "the source lists %r" % original)
        check(mdir(copy) == original, "the clone lists %r, the source %r" % (mdir(copy), original))

        # GUID to PC through the scheme sheet, Go: the same starts, the same
        # bytes.
        before = {p["start"]: bytes_of(disk.node, p["start"], p["size"]) for p in partitions_of(disk.node)}
        scheme_item = q.find(main, pyatspi.ROLE_MENU_ITEM, "Change Partition Scheme\u2026")
        q.wait_for(lambda: q.is_enabled(scheme_item), CAP, what="Change Scheme enabled")
        q.press(scheme_item)
        sheet = q.frame(app, "Change Partition Scheme", CAP)
        scheme = combos(sheet)[0]
        check(scheme.name == "GUID", "the scheme sheet starts on %r" % scheme.name)
        focus("Change Partition Scheme", scheme)
        q.xdotool("type", "--delay", "30", "PC")
        q.wait_for(lambda: scheme.name == "PC (MBR)", CAP, what="PC chosen (it shows %r)" % scheme.name)
        time.sleep(0.3)
        q.shot("sheet-change-scheme")
        q.press(q.find(sheet, pyatspi.ROLE_PUSH_BUTTON, "Convert"))
        go(app, main)
        q.wait_for(lambda: "label: dos" in sh("sfdisk", "-d", disk.node), CAP, what="sfdisk to read a PC map")
        after = partitions_of(disk.node)
        check(sorted(p["start"] for p in after) == sorted(before), "the starts are %s, were %s" %
              ([p["start"] for p in after], sorted(before)))
        for p in after:
            check(bytes_of(disk.node, p["start"], p["size"]) == before[p["start"]],
                  "the partition at %d changed" % p["start"])
        log("converted:", sh("sfdisk", "-d", disk.node))
        q.key("Quorvane", "ctrl+q")
    finally:
        for loop in Loop.attached:
            loop.detach()


q.run(scenario)
