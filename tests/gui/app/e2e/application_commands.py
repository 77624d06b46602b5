"""The E-mail pane and the application's commands from outside. The mail
programs of the desktop (desktop entries in the scenario's own data folder,
the default one named in its mimeapps.list, which xdg-mime reads) fill the
pop-up with the default chosen; "About Quorvane" shows the bundle's version;
with enableMountedDevicesMenuItem on, "MountedDevices..." asks for a folder,
and Cancel there shows nothing."""

import os
import plistlib

import qvatspi as q
from qvatspi import check, log

INFO = os.path.join(os.path.dirname(os.path.dirname(os.environ["QV_APP"])), "Info.plist")


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode:
        os.chmod(path, mode)


def mail_entry(name, program):
    return ("[Desktop Entry]\nType=Application\nName=%s\nIcon=mail-client\nExec=%s %%u\n"
            "MimeType=x-scheme-handler/mailto;\n" % (name, program))


def labels_of(acc):
    """The names of the labels that label an object."""
    out = []
    for r in acc.getRelationSet():
        if r.getRelationType() == q.pyatspi.RELATION_LABELLED_BY:
            out += [r.getTarget(i).name for i in range(r.getNTargets())]
    return out


def names_of(root, role):
    return [c.name for c in q.find_all(root, role)]


def scenario():
    work, data, config = os.environ["QV_WORK"], os.environ["XDG_DATA_HOME"], os.environ["XDG_CONFIG_HOME"]
    mailer = os.path.join(work, "fakemail")
    write(mailer, "#!/bin/sh\nexit 0\n", 0o755)
    write(os.path.join(data, "applications", "qv-fake-a.desktop"), mail_entry("Fake Mail A", mailer))
    write(os.path.join(data, "applications", "qv-fake-b.desktop"), mail_entry("Fake Mail B", mailer))
    write(os.path.join(config, "mimeapps.list"), "[Default Applications]\nx-scheme-handler/mailto=qv-fake-b.desktop\n")
    with open(os.path.join(config, "Halvorn", "Quorvane.conf"), "a") as f:
        f.write("enableMountedDevicesMenuItem=true\n")

    program = q.start()
    app = q.application()
    main = q.frame(app, "Quorvane")

    # The E-mail pane: the desktop's mail programs, the default chosen.
    q.press_named(main, q.pyatspi.ROLE_MENU_ITEM, "Preferences\u2026")
    prefs = q.frame(app, "Preferences")
    bar = q.find(prefs, q.pyatspi.ROLE_TOOL_BAR)
    q.press(next(b for b in q.descendants(bar) if b.name == "E-mail"))
    # A combo box is named by its current item; its label names it through
    # the labelled-by relation.
    popup = q.wait_for(lambda: next((c for c in q.find_all(prefs, q.pyatspi.ROLE_COMBO_BOX)
                                     if q.is_showing(c) and "Mail program:" in labels_of(c)), None),
                       what="the combo box labelled \"Mail program:\"")
    items = q.wait_for(lambda: [n for n in names_of(popup, q.pyatspi.ROLE_LIST_ITEM) if n.startswith("Fake Mail")],
                       what="the pop-up's items")
    log("mail programs", items)
    check(items == ["Fake Mail A", "Fake Mail B"], "the pop-up lists %s" % items)
    log("chosen", popup.name)
    check(popup.name == "Fake Mail B", "the default program is not the one chosen: %r" % popup.name)
    q.shot("preferences-email")
    q.key("Preferences", "ctrl+w")

    # About: the bundle's version and build.
    with open(INFO, "rb") as f:
        info = plistlib.load(f)
    version = "%s (%s)" % (info["CFBundleShortVersionString"], info["CFBundleVersion"])
    q.press_named(main, q.pyatspi.ROLE_MENU_ITEM, "About Quorvane")
    about = q.frame(app, "About Quorvane")
    q.wait_for(lambda: version in names_of(about, q.pyatspi.ROLE_LABEL), what="the version %r" % version)
    q.shot("about")
    q.key("About Quorvane", "ctrl+w")

    # MountedDevices asks for the folder of a Windows installation.
    q.press_named(main, q.pyatspi.ROLE_MENU_ITEM, "MountedDevices\u2026")
    chooser = q.frame(app, "Choose the Windows folder of a mounted volume")
    q.shot("mounted-devices-chooser")
    q.press_named(chooser, q.pyatspi.ROLE_PUSH_BUTTON, "Cancel")
    q.wait_for(lambda: not q.has_frame(app, "Choose the Windows folder of a mounted volume"), what="the chooser to go")
    check(not q.has_frame(app, "MountedDevices"), "a window without a folder chosen")

    q.key("Quorvane", "ctrl+q")
    check(program.wait_exit(10) == 0, "the program did not end with status 0")


q.run(scenario)
