#!/bin/sh
# Runs inside a mount namespace of its own (unshare --mount): a system bus
# and a polkit daemon that only this namespace sees, with the project's
# action file beside the system's and the test's rule file, then asks pkcheck
# and diskgrant the same questions.
#
#   polkit_compare.sh WORK POLICY RULES TOOL PROBE POLKITD CASE...
#   CASE: "user|action|command|device" (user nobody or root; device may be
#   empty); prints "case CASE tool=<reply status> pkcheck=<exit status>".
set -u
work=$1; policy=$2; rules=$3; tool=$4; probe=$5; polkitd=$6; shift 6
mount --make-rprivate / || exit 90
mkdir -p "$work/run" "$work/actions" "$work/rules"
mount --bind "$work/run" /run/dbus || exit 91
cp /usr/share/polkit-1/actions/* "$work/actions/" 2>/dev/null
cp "$policy" "$work/actions/" && mount --bind "$work/actions" /usr/share/polkit-1/actions || exit 92
cp "$rules" "$work/rules/50-qvdg.rules"
chown -R polkitd "$work/rules" && chmod 700 "$work/rules" && mount --bind "$work/rules" /etc/polkit-1/rules.d || exit 93
cat > "$work/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
BUS
unset DBUS_SYSTEM_BUS_ADDRESS
# The bus, polkit and the subject end with this script, however it ends; the
# bus prints its address once it listens.
setpriv --pdeathsig KILL dbus-daemon --nofork --print-address=3 --config-file="$work/bus.conf" \
  3>"$work/bus.address" >/dev/null 2>&1 &
bus=$!
setpriv --pdeathsig KILL --reuid=65534 --regid=65534 --clear-groups sleep 600 &
nobody=$!
trap 'kill $bus $nobody ${pk:-} 2>/dev/null' EXIT
for i in $(seq 12000); do
  [ -s "$work/bus.address" ] && break
  kill -0 $bus 2>/dev/null || exit 94
  sleep 0.01
done
[ -s "$work/bus.address" ] || exit 94
setpriv --pdeathsig KILL "$polkitd" --no-debug >/dev/null 2>&1 &
pk=$!
# Wait until polkit answers (pkcheck exits 127 while it cannot ask), for up
# to two minutes on a loaded machine.
for i in $(seq 600); do
  pkcheck --action-id org.freedesktop.policykit.exec --process $$ >/dev/null 2>&1
  [ $? -ne 127 ] && break
  sleep 0.2
done
for c in "$@"; do
  user=${c%%|*}; rest=${c#*|}; action=${rest%%|*}; rest=${rest#*|}; command=${rest%%|*}; device=${rest#*|}
  if [ "$user" = nobody ]; then
    subject=$nobody; as="setpriv --reuid=65534 --regid=65534 --clear-groups"
  else
    subject=$$; as=
  fi
  if [ -n "$device" ]; then
    pkcheck --action-id "$action" --process $subject --detail device "$device" >/dev/null 2>&1; pkr=$?
    line="$command $device"
  else
    pkcheck --action-id "$action" --process $subject >/dev/null 2>&1; pkr=$?
    line="$command"
  fi
  tr=$($as "$probe" "$tool" "Z:$line" | head -1 | cut -d' ' -f1)
  echo "case $c tool=$tr pkcheck=$pkr"
done
exit 0
