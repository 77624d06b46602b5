#!/bin/sh
# Runs inside mount and PID namespaces of its own (unshare --mount --pid
# --fork --mount-proc, so everything it starts ends with it): a system bus
# and a polkit daemon that only this namespace sees, with the project's
# action file beside the system's, the test's rule file, and an
# administrator "qvadm" (password "qvpass") that exists only here; then asks
# pkcheck and diskgrant the same questions.
#
#   polkit_compare.sh WORK POLICY RULES TOOL PROBE POLKITD AGENT CASE...
#   CASE: "user|action|command|device" (user nobody or root; device may be
#   empty); prints "case CASE tool=<reply status> pkcheck=<exit status>".
#   CASE "agent|FIRST|DENIED": one process of nobody's, with an agent
#   (AGENT, which answers the password) registered for it, asks to read
#   FIRST interactively, then DENIED (which a rule refuses) without and with
#   interaction; prints "agent replies=<statuses> pkcheck=<exit status for
#   DENIED after the authentication>" and "screen <line>" for the agent's
#   screen.
set -u
work=$1; policy=$2; rules=$3; tool=$4; probe=$5; polkitd=$6; agent=$7; shift 7
mount --make-rprivate / || exit 90
mkdir -p "$work/run" "$work/actions" "$work/rules" "$work/etc"
mount --bind "$work/run" /run/dbus || exit 91
cp /usr/share/polkit-1/actions/* "$work/actions/" 2>/dev/null
# No login session here: allow_any stands in for each action's allow_active.
awk '/<action /{inside=1; n=0}
     inside{line[n++]=$0
            if ($0 ~ /<allow_active>/) {v=$0; sub(/.*<allow_active>/,"",v); sub(/<\/allow_active>.*/,"",v); active=v}
            if ($0 ~ /<\/action>/) {
              for (i=0; i<n; i++) {l=line[i]; if (l ~ /<allow_any>/) sub(/<allow_any>[^<]*</,"<allow_any>" active "<",l); print l}
              inside=0}
            next}
     {print}' "$policy" > "$work/actions/$(basename "$policy")" || exit 92
mount --bind "$work/actions" /usr/share/polkit-1/actions || exit 92
cp "$rules" "$work/rules/50-qvdg.rules"
echo 'polkit.addAdminRule(function(action, subject) { return ["unix-user:qvadm"]; });' > "$work/rules/00-qvdg-admin.rules"
chown -R polkitd "$work/rules" && chmod 700 "$work/rules" && mount --bind "$work/rules" /etc/polkit-1/rules.d || exit 93
# The administrator, in copies of the account files bound over the real ones.
uid=1999065000
while getent passwd $uid >/dev/null || getent group $uid >/dev/null; do uid=$((uid + 1)); done
for f in passwd group shadow; do cp -p /etc/$f "$work/etc/$f" || exit 95; done
echo "qvadm:x:$uid:$uid:Quorvane test administrator:/nonexistent:/usr/sbin/nologin" >> "$work/etc/passwd"
echo "qvadm:x:$uid:" >> "$work/etc/group"
echo "qvadm:$(openssl passwd -6 -salt qvsalt qvpass):19000:0:99999:7:::" >> "$work/etc/shadow"
for f in passwd group shadow; do mount --bind "$work/etc/$f" /etc/$f || exit 95; done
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
others=
trap 'kill $bus $nobody ${pk:-} $others 2>/dev/null' EXIT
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
# Polls a condition for up to two minutes.
await() {
  for i in $(seq 1200); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
# A loop device as the tool sees it: not removable, no serial number.
details="--detail drive.serial '' --detail drive.removable false"
for c in "$@"; do
  user=${c%%|*}; rest=${c#*|}
  if [ "$user" = agent ]; then
    first=${rest%%|*}; denied=${rest#*|}
    mkfifo "$work/go"
    setpriv --reuid=65534 --regid=65534 --clear-groups "$probe" "$tool" "P:ready" "Z:interactive read $first" \
      "Z:read $denied" "Z:interactive read $denied" "P:asked" < "$work/go" > "$work/probe.out" 2>"$work/probe.err" &
    client=$!
    exec 7> "$work/go"
    others="$others $client"
    await 'grep -q "^pause ready" "$work/probe.out"' || echo "agent: the probe never paused"
    "$agent" $client qvpass "$work/screen" > "$work/agent.out" 2>&1 &
    others="$others $!"
    await 'grep -q "^registered" "$work/agent.out"' || echo "agent: pkttyagent never registered"
    echo >&7
    # polkit's own answer for the process, while it still runs.
    await 'grep -q "^pause asked" "$work/probe.out"' || echo "agent: the probe never finished asking"
    eval pkcheck --action-id com.halvorn.readpartitionmap.disk --process $client --detail device "$denied" $details \
      >/dev/null 2>&1; pkr=$?
    echo >&7
    exec 7>&-
    # The probe ends once its last pause is answered; one that hangs is
    # stopped rather than awaited for ever.
    await '! kill -0 $client 2>/dev/null' || { echo "agent: the probe never ended"; kill -9 $client; }
    wait $client
    echo "agent replies=$(grep -E '^-?[0-9]+ ' "$work/probe.out" | cut -d' ' -f1 | tr '\n' ',') pkcheck=$pkr"
    tr -d '\r' < "$work/screen" | sed 's/^/screen /'
    continue
  fi
  action=${rest%%|*}; rest=${rest#*|}; command=${rest%%|*}; device=${rest#*|}
  if [ "$user" = nobody ]; then
    subject=$nobody; as="setpriv --reuid=65534 --regid=65534 --clear-groups"
  else
    subject=$$; as=
  fi
  if [ -n "$device" ]; then
    eval pkcheck --action-id "$action" --process $subject --detail device "$device" $details >/dev/null 2>&1; pkr=$?
    line="$command $device"
  else
    pkcheck --action-id "$action" --process $subject >/dev/null 2>&1; pkr=$?
    line="$command"
  fi
  tr=$($as "$probe" "$tool" "Z:$line" | head -1 | cut -d' ' -f1)
  echo "case $c tool=$tr pkcheck=$pkr"
done
exit 0
