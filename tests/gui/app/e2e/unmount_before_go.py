"""Go on a disk with a mounted volume, from outside on a loop device (root
only): while a program keeps its working folder on the volume, Go refuses,
naming that program, and the disk is unchanged; once it has gone, Go
unmounts the volume, commits, and sgdisk passes the disk with the
deletion made."""

import hashlib
import os
import shutil
import subprocess
import tempfile

import pyatspi

import qvatspi as q
from qvatspi import check, log
from disks_and_partitions import CAP, Loop, choose_row, image, select_disk, sh, wait_appears
from queue_and_go import operation_count, sheet_button, show_panel, showing


def mounted_at(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def labels_of(app):
    """Every label text of the program's sheets and dialogs."""
    out = []
    for i in range(app.childCount):
        c = app.getChildAtIndex(i)
        if c is None or q.role_of(c) == pyatspi.ROLE_FRAME:
            continue
        out += [a.name for a in q.find_all(c, pyatspi.ROLE_LABEL) if a.name]
    return out


def digest(node):
    with open(node, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def scenario():
    if os.geteuid() != 0:
        raise q.Skip("needs root for loop devices and mounts")
    for tool in ("sgdisk", "losetup", "partx", "mkfs.ext4", "e2fsck", "mount", "umount"):
        if not shutil.which(tool):
            raise q.Skip("%s is missing" % tool)
    if not os.path.exists("/dev/loop-control"):
        raise q.Skip("needs /dev/loop-control")
    mnt = tempfile.mkdtemp(prefix="qv-mnt-", dir=os.environ["QV_WORK"])
    holder = None
    try:
        path = image("mounted.img", 64)
        sh("sgdisk", "-n1:2048:+16M", "-c1:Volume", "-t1:8300", "-n2:0:+8M", "-c2:Spare", "-t2:8300", path)
        loop = Loop(path)
        part = loop.node + "p1"
        q.wait_for(lambda: os.path.exists(part), CAP, what=part)
        sh("mkfs.ext4", "-q", "-L", "HELD", part)
        sh("mount", "-t", "ext4", part, mnt)

        q.start()
        app = q.application()
        main = q.frame(app, "Quorvane")
        disks = q.find(main, pyatspi.ROLE_TABLE, "Disks")
        wait_appears(disks, loop.node)
        select_disk(main, disks, loop.node)
        show_panel(main, "Partition Map")
        pmap = q.find(q.frame(app, "Partition Map"), pyatspi.ROLE_TABLE, "Partition map")
        q.wait_for(lambda: len(q.table_rows(pmap)) == 2, CAP, what="two rows in Partition map")
        show_panel(main, "Pending Operations")
        ops = q.find(app, pyatspi.ROLE_TABLE, "Operations")
        choose_row(pmap, 1)
        delete = q.wait_for(lambda: next((b for b in showing(main, pyatspi.ROLE_PUSH_BUTTON, "Delete")
                                          if q.is_enabled(b)), None), CAP, what="the toolbar's Delete enabled")
        q.press(delete)
        q.wait_for(lambda: operation_count(ops) == 1, CAP, what="one operation listed")

        def go():
            button = q.wait_for(lambda: next((b for b in showing(main, pyatspi.ROLE_PUSH_BUTTON, "Go")
                                              if q.is_enabled(b)), None), CAP, what="Go enabled")
            q.press(button)
            q.press(q.wait_for(lambda: sheet_button(app, "Go"), CAP, what="the confirmation's Go"))

        # A program keeps the volume busy: Go says who, and writes nothing.
        holder = subprocess.Popen(["sleep", "600"], cwd=mnt)
        before = digest(loop.node)
        go()
        named = "sleep (process %d" % holder.pid
        q.wait_for(lambda: any(named in t for t in labels_of(app)), 60, what="the refusal naming %s" % named)
        log("refusal:", [t for t in labels_of(app) if "sleep" in t])
        q.shot("go-refused-volume-in-use")
        check(mounted_at(mnt), "the volume was unmounted though Go was refused")
        check(digest(loop.node) == before, "a refused Go changed the disk")
        check(operation_count(ops) == 1, "the refused Go dropped the queue")
        q.press(q.wait_for(lambda: sheet_button(app, "OK"), CAP, what="the refusal's OK"))
        holder.kill()
        holder.wait()
        holder = None

        # Nothing holds it now: Go unmounts it and commits.
        go()
        try:
            q.wait_for(lambda: operation_count(ops) == 0, 120, what="the queue committed")
        except q.Failure as e:
            q.shot("go-not-committed")
            raise q.Failure("%s; the program says %s" % (e, labels_of(app)))
        check(not mounted_at(mnt), "Go did not unmount the volume")
        verify = subprocess.run(["sgdisk", "-v", loop.node], capture_output=True, text=True)
        check(verify.returncode == 0 and "No problems found" in verify.stdout, "sgdisk -v: %s" % verify.stdout)
        lines = sh("sgdisk", "-p", loop.node).split("Number")[-1].strip().splitlines()[1:]
        check(len(lines) == 1 and "Volume" in lines[0], "sgdisk -p lists %s" % lines)
        fsck = subprocess.run(["e2fsck", "-fn", part], capture_output=True, text=True)
        check(fsck.returncode == 0, "e2fsck -fn of the volume that was mounted: %s" % fsck.stdout)
        q.key("Quorvane", "ctrl+q")
    finally:
        if holder:
            holder.kill()
            holder.wait()
        if mounted_at(mnt):
            subprocess.run(["umount", mnt], capture_output=True)
        for loop in Loop.attached:
            loop.detach()


if __name__ == "__main__":
    q.run(scenario)
