"""Unhandled exceptions, from outside, in a child program that has the
application's exception report: std::out_of_range thrown by vector::at in a
slot shows the report window, which names the exception and the throwing
function; Save writes the report folder (its document judged by xmllint) and
keeps the window; Quit ends the program with status 1. Two threads throwing
at once give one report window, and both exceptions are logged."""

import os
import subprocess
import time

import qvatspi as q
from qvatspi import check, log

CHILD_NAME = "QuorvaneExceptionChild"
REPORT_TITLE = "Unhandled Exception"
THROWER = "exceptionchild::readPastTheEnd(unsigned long)"


def child():
    program = os.environ.get("QV_EXCEPTION_CHILD")
    if not program or not os.access(program, os.X_OK):
        raise q.Skip("the exception child program is not built (QV_EXCEPTION_CHILD)")
    return q.start(program=program)


def crash_log():
    path = os.path.join(os.environ["XDG_STATE_HOME"], "Halvorn", "CrashReporter", "Quorvane.crash.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def report_text(report):
    """The report as the window shows it, line breaks as "\n"."""
    text = q.text(q.find(report, None, "Exception report"))
    return text.replace("\u2028", "\n").replace("\u2029", "\n")


def report_windows(app):
    return [c for c in (app.getChildAtIndex(i) for i in range(app.childCount))
            if c is not None and c.name == REPORT_TITLE]


def save_report(app, report, folder):
    q.press_named(report, q.pyatspi.ROLE_PUSH_BUTTON, "Save\u2026")
    chooser = q.frame(app, "Save Report")
    name = q.wait_for(lambda: next(iter(q.find_all(chooser, q.pyatspi.ROLE_TEXT)), None),
                      what="the file name field")
    q.set_text(name, folder)
    q.press_named(chooser, q.pyatspi.ROLE_PUSH_BUTTON, "Save")
    document = os.path.join(folder, "report.html")
    q.wait_for(lambda: os.path.isfile(document), what="the saved report " + document)
    return document


def scenario():
    if subprocess.run(["sh", "-c", "command -v xmllint"], capture_output=True).returncode != 0:
        raise q.Skip("xmllint is missing (scripts/packages/base.txt installs it)")
    before = crash_log().count("Unhandled exception:")
    program = child()
    app = q.application(CHILD_NAME)
    window = q.frame(app, "Exception Child")
    q.press_named(window, q.pyatspi.ROLE_PUSH_BUTTON, "Throw in a slot")
    report = q.frame(app, REPORT_TITLE, timeout=30)
    text = report_text(report)
    for part in ("Product", "Date/Time", "Exception Name\nstd::out_of_range", "Description\nvector::_M_range_check",
                 "Backtrace (", THROWER):
        check(part in text, "the report lacks %r:\n%s" % (part, text[:1500]))
    check("User Information" not in text, "an exception without user information has its section")
    q.shot("exception-report")

    folder = os.path.join(os.environ["QV_WORK"], "Exception report")
    document = save_report(app, report, folder)
    with open(document, encoding="utf-8") as f:
        html = f.read()
    check("Unhandled exception" in html, "the saved report does not say \"Unhandled exception\"")
    check(THROWER in html, "the saved report does not name %s" % THROWER)
    judged = subprocess.run(["xmllint", "--html", "--noout", document], capture_output=True, text=True)
    check(judged.returncode == 0 and not judged.stderr, "xmllint: %s" % judged.stderr)
    check(program.alive() and report_windows(app), "saving ended the report")

    q.press_named(report, q.pyatspi.ROLE_PUSH_BUTTON, "Quit")
    status = program.wait_exit(20)
    check(status == 1, "Quit ended the program with status %s" % status)
    logged = crash_log()
    check(logged.count("Unhandled exception:") == before + 1, "the exception log holds %d reports"
          % logged.count("Unhandled exception:"))
    check(THROWER in logged, "the exception log does not name the throwing function")

    # Two threads at once: one report.
    before = logged.count("Unhandled exception:")
    program = child()
    app = q.application(CHILD_NAME)
    window = q.frame(app, "Exception Child")
    q.press_named(window, q.pyatspi.ROLE_PUSH_BUTTON, "Throw in two threads")
    report = q.frame(app, REPORT_TITLE, timeout=30)
    q.wait_for(lambda: crash_log().count("Unhandled exception:") == before + 2, timeout=30,
               what="both threads' exceptions in the log")
    text = report_text(report)
    check("worker 1 failed" in text or "worker 2 failed" in text, "the report names neither worker:\n" + text[:800])
    # The second thread's report would be up by now; there is one.
    check(len(report_windows(app)) == 1, "%d report windows" % len(report_windows(app)))
    q.shot("exception-report-two-threads")
    q.press_named(report, q.pyatspi.ROLE_PUSH_BUTTON, "Quit")
    status = program.wait_exit(20)
    check(status == 1, "Quit ended the program with status %s" % status)


q.run(scenario)
