"""The licence and the mini help from outside. "Licence" in the Help menu
shows the licence, whose text begins with the licence's first line; asked
again, the same window comes forward. In start-up-disc mode "Quorvane Help"
shows the mini help in the user's language (German with LANGUAGE=de, else
English); closed and asked again, it opens anew. Outside that mode there is
no help item, and in it there is no bug report."""

import os

import qvatspi as q
from qvatspi import check, log

RESOURCES = os.path.join(os.path.dirname(os.path.dirname(os.environ["QV_APP"])), "Resources")


def first_line(path):
    """The first line of text of an HTML document: its first heading."""
    import html.parser

    class First(html.parser.HTMLParser):
        def __init__(self):
            super().__init__()
            self.depth = 0
            self.found = None

        def handle_starttag(self, tag, attrs):
            if tag in ("h1", "h2", "h3", "p"):
                self.depth += 1

        def handle_data(self, data):
            if self.depth and self.found is None and data.strip():
                self.found = data.strip()

    parser = First()
    with open(path, encoding="utf-8") as f:
        parser.feed(f.read())
    return parser.found


def windows_named(app, title):
    return [c for c in (app.getChildAtIndex(i) for i in range(app.childCount)) if c is not None and c.name == title]


def document_text(window, view):
    """The text of the window's document view (by its accessible name)."""
    return q.text(q.find(window, None, view)).replace("\u2029", "\n").replace("\u2028", "\n")


def licence():
    expected = first_line(os.path.join(RESOURCES, "License.html"))
    check(expected, "the bundle has no licence")
    program = q.start()
    app = q.application()
    main = q.frame(app, "Quorvane")
    check(not q.find_all(main, q.pyatspi.ROLE_MENU_ITEM, "Quorvane Help"),
          "outside start-up-disc mode the help item opens the mini help")
    q.press_named(main, q.pyatspi.ROLE_MENU_ITEM, "Licence")
    window = q.frame(app, expected)
    text = q.wait_for(lambda: document_text(window, "Licence"), what="the licence text")
    check(text.startswith(expected), "the licence begins with %r" % text[:80])
    q.shot("licence")
    q.press_named(main, q.pyatspi.ROLE_MENU_ITEM, "Licence")
    q.wait_for(lambda: q.is_showing(window), what="the licence in front")
    check(len(windows_named(app, expected)) == 1, "a second licence window")
    program.kill()


def mini_help(language, title):
    env = {"LANGUAGE": language} if language else {}
    program = q.start("--startup-disc-mode", env=env)
    app = q.application()
    main = q.frame(app, "Quorvane")
    item = q.find(main, q.pyatspi.ROLE_MENU_ITEM, "Report a Bug\u2026")
    check(not q.is_enabled(item), "the bug report is offered in start-up-disc mode")
    q.press_named(main, q.pyatspi.ROLE_MENU_ITEM, "Quorvane Help")
    window = q.frame(app, title)
    text = q.wait_for(lambda: document_text(window, "Quorvane Help"), what="the help text")
    check(text.startswith(title), "%s help begins with %r" % (language or "default", text[:80]))
    q.shot("minihelp-" + (language or "default").replace(":", "-"))
    # Closed, it goes; asked again, it comes back with its document.
    q.key(title, "ctrl+w")
    q.wait_for(lambda: not windows_named(app, title), what="the help window to go")
    q.press_named(main, q.pyatspi.ROLE_MENU_ITEM, "Quorvane Help")
    window = q.frame(app, title)
    check(q.wait_for(lambda: document_text(window, "Quorvane Help"), what="the help text again").startswith(title),
          "the help came back without its document")
    program.kill()


def scenario():
    licence()
    for language, document in (("de", "de.lproj"), ("fr:de", "de.lproj"), (None, "en.lproj")):
        title = first_line(os.path.join(RESOURCES, document, "Minihelp.html"))
        log("mini help for", language, "is", title)
        mini_help(language, title)


q.run(scenario)
