#!/bin/sh
# The program's --version is the bundle's "CFBundleShortVersionString
# (CFBundleVersion)" as plistutil reads the Info.plist beside it, and needs
# no display.
# Usage: version_check.sh PROGRAM
set -eu
program=$1
command -v plistutil >/dev/null || { echo "SKIP: plistutil is missing (package libplist-utils)"; exit 77; }
plist=$(dirname "$program")/../Info.plist
xml=$(plistutil -i "$plist" -f xml 2>/dev/null || plistutil -i "$plist")
value() {
    printf '%s\n' "$xml" | tr -d '\t' | awk -v k="<key>$1</key>" 'found { gsub(/<\/?string>/, ""); print; exit } $0 == k { found = 1 }'
}
want="$(value CFBundleShortVersionString) ($(value CFBundleVersion))"
got=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= ASAN_OPTIONS=detect_leaks=0 "$program" --version)
echo "Info.plist: $want"
echo "--version:  $got"
[ "$want" != " ()" ] || { echo "no version in $plist"; exit 1; }
[ "$got" = "$want" ]
