"""Start-up and quit from outside: with fresh settings the application
"Quorvane" shows its main window and panels at their default places; a
window moved by the window system keeps its place over a restart; ctrl+q with
an empty queue ends the program with status 0."""

import qvatspi as q
from qvatspi import check, log

# The usable screen is the whole 1600x1000 Xvfb screen (no window manager).
MAIN = (16, 16)
INSPECTOR = (810, 54)
MAIN_HEIGHT = 560
OPERATIONS = (16, 80 + MAIN_HEIGHT)
OPERATIONS_WIDTH = 560
WARNINGS = (16 + OPERATIONS_WIDTH + 16, 80 + MAIN_HEIGHT)


def place(app, title):
    x, y, w, h = q.extents(q.frame(app, title))
    return (x, y)


def quit_with_ctrl_q(program):
    q.key("Quorvane", "ctrl+q")
    status = program.wait_exit(10)
    check(status == 0, "ctrl+q ended the program with status %s" % status)


def scenario():
    program = q.start()
    app = q.application()
    main = q.frame(app, "Quorvane")
    q.wait_for(lambda: q.is_showing(main), what="the main window to show")
    check(q.find(main, q.pyatspi.ROLE_TABLE, "Disks") is not None, "no disk list")
    # The panels left open by default.
    q.frame(app, "Inspector")
    q.frame(app, "Operations")
    check(not q.window_ids("Warnings"), "the warnings panel is shown although nothing asked for it")
    q.press_named(main, q.pyatspi.ROLE_MENU_ITEM, "Show Warnings")
    q.frame(app, "Warnings")
    q.window_id("Warnings")
    for title, want in (("Quorvane", MAIN), ("Inspector", INSPECTOR), ("Operations", OPERATIONS),
                        ("Warnings", WARNINGS)):
        got = q.wait_for(lambda: place(app, title) == want and place(app, title), timeout=5,
                         what="%s at %s (it is at %s)" % (title, want, place(app, title)))
        check(q.window_geometry(title)[:2] == want, "%s: the X window is at %s" % (title, q.window_geometry(title)))
        log(title, "at", got)
    q.shot("startup-default-places")
    quit_with_ctrl_q(program)

    # The window system moves two windows; their places are saved.
    program = q.start()
    app = q.application()
    q.frame(app, "Operations")
    q.move_window("Quorvane", 300, 120)
    q.move_window("Operations", 700, 700)
    q.wait_for(lambda: place(app, "Quorvane") == (300, 120), what="the moved main window")
    q.wait_for(lambda: place(app, "Operations") == (700, 700), what="the moved operations panel")
    quit_with_ctrl_q(program)

    program = q.start()
    app = q.application()
    q.frame(app, "Operations")
    check(q.wait_for(lambda: place(app, "Quorvane") == (300, 120), timeout=5,
                     what="the main window at its saved place (%s)" % (place(app, "Quorvane"),)),
          "main window")
    check(place(app, "Operations") == (700, 700), "the operations panel is at %s" % (place(app, "Operations"),))
    check(place(app, "Inspector") == INSPECTOR, "the inspector moved to %s" % (place(app, "Inspector"),))
    # The warnings panel was open when the program quit: it opens again.
    q.frame(app, "Warnings")
    q.shot("startup-saved-places")
    quit_with_ctrl_q(program)


q.run(scenario)
