"""The preferences window from outside: four panes in its toolbar (two in the
start-up-disc mode), choosing a pane of another height keeps the window's top
edge, and the pane chosen comes back at the next start."""

import os

import qvatspi as q
from qvatspi import check, log

PANES = ["General", "Safety", "E-mail", "Updates"]
# A pane's toolbar item is a checkable tool button.
BUTTON_ROLES = (q.pyatspi.ROLE_PUSH_BUTTON, q.pyatspi.ROLE_TOGGLE_BUTTON, q.pyatspi.ROLE_CHECK_BOX)


def shown_box(prefs, name):
    """The check box of that name on the pane shown now."""
    return q.wait_for(lambda: next((b for b in q.find_all(prefs, q.pyatspi.ROLE_CHECK_BOX, name) if q.is_showing(b)),
                                   None), what="the check box %r on the pane shown" % name)


def toolbar_buttons(prefs):
    names = []
    for bar in q.find_all(prefs, q.pyatspi.ROLE_TOOL_BAR):
        for b in q.descendants(bar):
            if q.role_of(b) in BUTTON_ROLES and b.name:
                names.append(b.name)
    return names


def open_preferences(app):
    main = q.frame(app, "Quorvane")
    q.press_named(main, q.pyatspi.ROLE_MENU_ITEM, "Preferences\u2026")
    prefs = q.frame(app, "Preferences")
    q.wait_for(lambda: q.is_showing(prefs), what="the preferences window to show")
    return prefs


def quit(program):
    q.key("Quorvane", "ctrl+q")
    check(program.wait_exit(10) == 0, "the program did not end with status 0")


def scenario():
    program = q.start()
    app = q.application()
    prefs = open_preferences(app)
    names = q.wait_for(lambda: toolbar_buttons(prefs) == PANES and toolbar_buttons(prefs), timeout=5,
                       what="the four panes (%s)" % toolbar_buttons(prefs))
    log("panes", names)
    shown_box(prefs, "Show system partitions")
    x0, y0, w0, h0 = q.window_geometry("Preferences")
    q.shot("preferences-general")

    # The Safety pane is shorter: the window shrinks from its bottom edge.
    bar = q.find(prefs, q.pyatspi.ROLE_TOOL_BAR)
    safety = next(b for b in q.descendants(bar) if b.name == "Safety" and q.role_of(b) in BUTTON_ROLES)
    q.press(safety)
    shown_box(prefs, "Read back and check every write (slower)")
    x1, y1, w1, h1 = q.wait_for(lambda: (q.window_geometry("Preferences")[3] != h0) and q.window_geometry("Preferences"),
                                what="the window to take the Safety pane's height")
    log("General", (x0, y0, w0, h0), "Safety", (x1, y1, w1, h1))
    check((x1, y1) == (x0, y0), "the top edge moved from %s to %s" % ((x0, y0), (x1, y1)))
    q.shot("preferences-safety")
    quit(program)
    conf = open(os.path.join(os.environ["XDG_CONFIG_HOME"], "Halvorn", "Quorvane.conf")).read()
    check("selectedPrefPane=Safety" in conf, "the chosen pane was not saved:\n" + conf)

    # Next start: the Safety pane again. In the start-up-disc mode only two
    # panes are offered, and the remembered one is still among them.
    program = q.start("--startup-disc-mode")
    app = q.application()
    prefs = open_preferences(app)
    q.wait_for(lambda: toolbar_buttons(prefs) == PANES[:2], timeout=5,
               what="two panes in the start-up-disc mode (%s)" % toolbar_buttons(prefs))
    shown_box(prefs, "Read back and check every write (slower)")
    q.shot("preferences-startup-disc")
    quit(program)


q.run(scenario)
