"""The bug reporter from outside: "Report a Bug…" opens the panel with the
template; a crasher report saved to a folder holds the document (judged by
xmllint) and the system profile, the exception log and the HFS log, each
gzip-compressed (judged by gzip -t and compared after zcat); the panel hides
once saved. A save into a read-only folder shows an alert and the panel
keeps what was typed."""

import glob
import os
import subprocess

import qvatspi as q
from qvatspi import check, log

PANEL = "Report a Bug"
TEMPLATE_START = "This area is free-format, so you can say what you like"
HFS_LOG = "hfs: a line of the engine's log\n"
CRASH_LOG = "Unhandled exception: an earlier crash\n"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def open_panel(app, main):
    q.press_named(main, q.pyatspi.ROLE_MENU_ITEM, "Report a Bug\u2026")
    panel = q.frame(app, PANEL)
    q.wait_for(lambda: q.is_showing(panel), what="the bug report panel to show")
    return panel


def field(panel, name):
    return q.find(panel, q.pyatspi.ROLE_TEXT, name)


def choose_save_folder(app, panel, folder):
    q.press_named(panel, q.pyatspi.ROLE_PUSH_BUTTON, "Save\u2026")
    chooser = q.frame(app, "Save Bug Report")
    name = q.wait_for(lambda: next(iter(q.find_all(chooser, q.pyatspi.ROLE_TEXT)), None),
                      what="the file name field")
    q.set_text(name, folder)
    q.press_named(chooser, q.pyatspi.ROLE_PUSH_BUTTON, "Save")


def read_only_folder(path):
    """A folder the program cannot write: as root a read-only tmpfs (root
    writes through modes), else a folder of mode 0500. Answers how to undo it."""
    os.makedirs(path)
    if os.geteuid() != 0:
        os.chmod(path, 0o500)
        return lambda: os.chmod(path, 0o700)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", path], capture_output=True, text=True)
    if r.returncode != 0:
        raise q.Skip("a read-only tmpfs cannot be mounted here: " + r.stderr.strip())
    return lambda: subprocess.run(["umount", path], check=True)


def scenario():
    for tool in ("gzip", "xmllint", "zcat"):
        if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode != 0:
            raise q.Skip(tool + " is missing (scripts/packages/base.txt installs it)")
    state = os.environ["XDG_STATE_HOME"]
    write(os.path.join(state, "Halvorn", "hfs.log"), HFS_LOG)
    write(os.path.join(state, "Halvorn", "CrashReporter", "Quorvane.crash.log"), CRASH_LOG)

    program = q.start()
    app = q.application()
    main = q.frame(app, "Quorvane")
    panel = open_panel(app, main)
    check(q.text(field(panel, "Full description")).startswith(TEMPLATE_START), "the template is not filled in")
    combo = q.find(panel, q.pyatspi.ROLE_COMBO_BOX)
    check(combo.name == "Feature Request", "the report starts as %r" % combo.name)
    combo.queryComponent().grabFocus()
    q.key(PANEL, "End")
    q.wait_for(lambda: combo.name == "Crasher Bug", what="the report type Crasher Bug")
    q.set_text(field(panel, "Short description"), "Resizing <fails> & hangs")
    q.set_text(field(panel, "Full description"), "1. Shrink the volume\n2. Go")
    q.shot("bug-reporter")

    folder = os.path.join(os.environ["QV_WORK"], "Bug report")
    choose_save_folder(app, panel, folder)
    document = os.path.join(folder, "report.html")
    q.wait_for(lambda: os.path.isfile(document), timeout=60, what="the saved report " + document)
    q.wait_for(lambda: not q.is_showing(panel), what="the panel to hide once the report is saved")
    judged = subprocess.run(["xmllint", "--html", "--noout", document], capture_output=True, text=True)
    check(judged.returncode == 0 and not judged.stderr, "xmllint: %s" % judged.stderr)
    with open(document, encoding="utf-8") as f:
        html = f.read()
    for text in ("Crasher Bug", "Resizing &lt;fails&gt; &amp; hangs", "1. Shrink the volume<br>"):
        check(text in html, "the document lacks %r" % text)
    attachments = sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, "*.gz")))
    log("attachments", attachments)
    kinds = sorted(name.split("-")[0] for name in attachments)
    check(kinds == ["CrashLog", "HFSLog", "SystemProfile"], "attached: %s" % attachments)
    for name in attachments:
        path = os.path.join(folder, name)
        check(subprocess.run(["gzip", "-t", path]).returncode == 0, "gzip -t fails on " + name)
        check('href="%s"' % name in html, "the document does not link " + name)
        content = subprocess.run(["zcat", path], capture_output=True, text=True).stdout
        expected = {"HFSLog": HFS_LOG, "CrashLog": CRASH_LOG}.get(name.split("-")[0])
        if expected is not None:
            check(content == expected, "%s holds %r" % (name, content[:200]))
        else:
            check("== uname -a ==" in content and "== lsblk -J -b -O ==" in content,
                  "the system profile lacks its sources")

    # A folder that cannot be written: an alert, and the texts stay.
    target = os.path.join(os.environ["QV_WORK"], "read-only")
    undo = read_only_folder(target)
    try:
        panel = open_panel(app, main)
        check(q.find(panel, q.pyatspi.ROLE_COMBO_BOX).name == "Feature Request", "a new report is no feature request")
        q.set_text(field(panel, "Short description"), "Kept after a failed save")
        choose_save_folder(app, panel, os.path.join(target, "Report"))
        alert = q.wait_for(lambda: next(iter(q.find_all(app, None, "The bug report could not be saved.")), None),
                           timeout=60, what="the alert of the failed save")
        q.shot("bug-reporter-save-failed")
        log("alert:", alert.name)
        check(q.is_showing(panel), "the panel went away after the failed save")
        check(q.text(field(panel, "Short description")) == "Kept after a failed save", "the short description is lost")
        check(q.text(field(panel, "Full description")).startswith(TEMPLATE_START), "the full description is lost")
        check(not os.listdir(target), "the read-only folder holds %s" % os.listdir(target))
        dialog = q.wait_for(lambda: next(iter([a for a in q.find_all(app, q.pyatspi.ROLE_PUSH_BUTTON, "OK")]), None),
                            what="the alert's OK button")
        q.press(dialog)
        q.wait_for(lambda: not q.find_all(app, None, "The bug report could not be saved."),
                   what="the alert to close")
        check(q.text(field(panel, "Short description")) == "Kept after a failed save", "the text went with the alert")
    finally:
        undo()
    program.kill()


q.run(scenario)
