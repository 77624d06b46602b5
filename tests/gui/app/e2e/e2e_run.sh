#!/bin/sh
# Runs one end-to-end scenario of the application from outside: a private
# D-Bus session (the accessibility bus starts in it), an Xvfb screen, fresh
# XDG folders, and the scenario in /usr/bin/python3 (the interpreter that has
# pyatspi) with qvatspi.py on its path.
# Usage: e2e_run.sh SCENARIO.py PROGRAM SHOTS_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
scenario=$1
program=$2
shots=$3
for tool in dbus-run-session xvfb-run xdotool import; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (scripts/setup installs it)"; exit 77; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "SKIP: python3-pyatspi is missing (scripts/setup installs it)"; exit 77; }
mkdir -p "$shots"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/data" "$work/cache" "$work/state" "$work/runtime" "$work/home"
chmod 700 "$work/runtime"
# Tests never reach the network: the updater's automatic checks are off.
mkdir -p "$work/config/Halvorn"
printf '[General]\nHVUpdate%%3AautoUpdatesEnabled=false\n' > "$work/config/Halvorn/Quorvane.conf"
export QV_APP="$program" QV_SHOTS="$shots" QV_WORK="$work"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime"
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORMTHEME= QT_QPA_PLATFORM=xcb NO_AT_BRIDGE=0
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
unset QT_SCALE_FACTOR
export PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1
# The scenario's own status is the answer: xvfb-run's clean-up of its
# authority folder can fail after the scenario ended and would replace it.
status="$work/status"
dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" \
    sh -c '/usr/bin/python3 "$1"; echo $? > "$2"' scenario "$scenario" "$status" || true
[ -s "$status" ] || { echo "FAIL: the scenario did not run to its end"; exit 1; }
exit "$(cat "$status")"
