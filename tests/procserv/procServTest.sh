#!/usr/bin/env bash
# The installed kestIoc under procServ as the user nobody without real-time rights, in a private
# network: its console reached over loopback telnet, tevraCommReport and kestStats showing every
# channel streaming, a root-only card file refused with nothing left open, and the IOC killed,
# stopped and started again through procServ, streaming again each time. The start-up script
# and every command line come from docs/operations.md as written there.
#   procServTest.sh SOURCE_DIR BUILD_DIR EPICS_HOST_ARCH EPICS_LIB_DIR
# SPDX-License-Identifier: MIT
set -euo pipefail
src=$1 build=$2 arch=$3 epicsLib=$4
doc=$src/docs/operations.md
user=nobody group=nogroup
asUser=(setpriv --reuid="$user" --regid="$group" --clear-groups)
skipped=77

skip() { echo "SKIP: $*"; exit $skipped; }
fail() { echo "FAILED: $*"; exit 1; }

command -v procServ >/dev/null || skip "procServ is not installed (scripts/install-deps.sh installs it)"
command -v telnet >/dev/null || skip "telnet is not installed (scripts/install-deps.sh installs it)"
"${asUser[@]}" true 2>/dev/null || skip "cannot switch to the user $user (needs root)"

# The whole run in a private network with only its loopback up: the IOC's Channel Access and the
# console's port stay there, clear of other runs.
if [ -z "${PROCSERV_TEST_NETWORK:-}" ]; then
  unshare -n true 2>/dev/null || skip "cannot make a private network namespace (unshare -n)"
  PROCSERV_TEST_NETWORK=private exec unshare -n "$0" "$@"
fi
ip link set lo up

scratch=$(mktemp -d /tmp/tevraProcServXXXXXX)
serverPid=
consolePid=
cleanup() {
  local status=$?
  exec 3>&-
  [ -z "$consolePid" ] || kill "$consolePid" 2>/dev/null || true
  [ -z "$serverPid" ] || kill "$serverPid" 2>/dev/null || true
  rm -rf "$scratch"
  exit $status
}
trap cleanup EXIT

# The module installed where the user can read it, as a facility installs it; when Base is out
# of the user's reach (a cache under /root), a copy of its libraries on the library path.
export TOP=$scratch/top IOC=$scratch/ioc EPICS_HOST_ARCH=$arch
chmod 755 "$scratch"
cmake --install "$build" --prefix "$TOP" >/dev/null
if ! "${asUser[@]}" test -r "$epicsLib/libCom.so"; then
  mkdir "$scratch/base"
  cp -a "$epicsLib"/*.so* "$scratch/base/"
  export LD_LIBRARY_PATH=$scratch/base
fi
mkdir "$IOC"
chown "$user:$group" "$IOC"
locked=$scratch/sis8300-locked
mknod -m 0600 "$locked" c 1 3 2>/dev/null || skip "cannot make a device file (mknod)"

# The command lines of the documentation's sh blocks, continuation lines joined.
docCommands() {
  awk '/^```sh$/ { sh = 1; next } /^```/ { sh = 0 }
       sh { line = line $0; if (sub(/ *\\$/, " ", line)) { sub(/^ */, "", line); next }
            sub(/^ */, "", line); print line; line = "" }' "$doc" | sed 's/  */ /g'
}
# The start-up script: the documentation's one iocsh block.
awk '/^```iocsh$/ { on = 1; next } /^```/ { on = 0 } on' "$doc" >"$IOC/st.cmd"
# The host channels it configures: each must stream after every start.
mapfile -t channels < <(awk '$1 == "tevraCommConfig" { print $2 }' "$IOC/st.cmd")
[ ${#channels[@]} -gt 0 ] || fail "no start-up script with a channel in $doc"

start='prlimit --rtprio=0 setpriv --reuid=nobody --regid=nogroup --clear-groups procServ --name kestIoc --chdir "$IOC" --pidfile "$IOC/procServ.pid" --logfile "$IOC/kestIoc.log" --holdoff 2 127.0.0.1:4051 "$TOP/bin/$EPICS_HOST_ARCH/kestIoc" st.cmd'
console='telnet 127.0.0.1 4051'
stop='kill "$(cat "$IOC/procServ.pid")"'
# These three, and nothing else, are the page's command lines.
[ "$(docCommands | sort)" = "$(printf '%s\n' "$start" "$console" "$stop" | sort)" ] ||
  fail "the command lines of $doc are not the test's:
$(docCommands)"

cd "$IOC"  # procServ's own folder too: one its user can read
eval "$start"
for _ in $(seq 100); do [ -s "$IOC/procServ.pid" ] && break; sleep 0.1; done
serverPid=$(cat "$IOC/procServ.pid")

# The console: telnet fed through a pipe, its output collected; each wait looks at what came
# after the latest mark.
mkfifo "$scratch/console.in"
out=$scratch/console.out
eval "$console" <"$scratch/console.in" >"$out" 2>&1 &
consolePid=$!
exec 3>"$scratch/console.in"
mark=0
markHere() { mark=$(stat -c %s "$out"); }
since() { tail -c +"$((mark + 1))" "$out" | sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g; s/\r//g'; }
send() { printf '%s' "$1" >&3; }
# Whether every extended regular expression of $1, one a line, shows within $2 seconds.
seen() {
  local pattern text
  text=$(since)
  while IFS= read -r pattern; do grep -Eq -- "$pattern" <<<"$text" || return 1; done <<<"$1"
}
showsWithin() {
  local tries=$(($2 * 5))
  until seen "$1"; do
    ((--tries > 0)) || return 1
    sleep 0.2
  done
}
await() {
  showsWithin "$1" 30 || fail "no \"$1\" on the console; it showed:
$(since)"
}
# Types a command until its answer shows every pattern (the streams take a moment to start).
untilAnswers() {
  local tries
  for tries in $(seq 10); do
    markHere
    send "$1"$'\n'
    showsWithin "$2" 3 && return
  done
  fail "\"$1\" never answered \"$2\"; the last answer:
$(since)"
}

# The IOC: procServ's only child, whatever its PID after a restart.
ioc() { pgrep -P "$serverPid" || true; }

streamingReport=
statsReport='packets received [1-9][0-9]*, rejected 0 '
for ch in "${channels[@]}"; do
  streamingReport+="^ +$ch  .*  streaming +[1-9][0-9.]* "$'\n'
  statsReport+=$'\n'"^ +$ch  bpm \\(kind 0\\) +[1-9][0-9]* "
done
streamingReport=${streamingReport%$'\n'}
checkStreaming() {
  untilAnswers "tevraCommReport 0" "$streamingReport"
  untilAnswers "kestStats" "$statsReport"
}

# The user, no real-time limit and no real-time thread: the streaming channels' acquisition
# threads are among them (named after their channel where Base names the system's threads).
checkUnprivileged() {
  local pid=$1 threads
  grep -Eq "^Uid:\s+$(id -u "$user")\s" "/proc/$pid/status" || fail "the IOC runs as $(grep ^Uid "/proc/$pid/status")"
  grep -Eq '^Max realtime priority +0 +0 ' "/proc/$pid/limits" || fail "real-time limit: $(grep realtime "/proc/$pid/limits")"
  # Each thread's name and scheduling policy (0: SCHED_OTHER), from its stat line.
  threads=$(cat /proc/"$pid"/task/*/stat 2>/dev/null |
            awk '{ name = $0; sub(/^[^(]*\(/, "", name); sub(/\).*/, "", name)
                   sub(/.*\) /, ""); print name, $39 }')
  ! grep -qv ' 0$' <<<"$threads" || fail "threads not SCHED_OTHER (name, policy):
$(grep -v ' 0$' <<<"$threads")"
}

await "Welcome to procServ"
checkStreaming
first=$(ioc)
[ -n "$first" ] || fail "procServ has no child"
checkUnprivileged "$first"

# A root-only card file: one line naming it and the reason, the shell command's own line, and
# the IOC's descriptors as they were. Base 3.14's CA server may write a beacon error to the
# console meanwhile (no beacon listener in the private network): not the library's.
fds=$(ls "/proc/$first/fd" | wc -l)
markHere
send "tevraCommConfig 2 \"$locked\" 0x4321 125000000 20"$'\n'
await "tevraCommConfig\(\) FAILED for channel 2"
refusal=$(since | grep -Ev -e '^(epics> )?tevraCommConfig 2 ' -e 'tevraCommConfig\(\) FAILED for channel 2' \
                           -e '^(epics> )*$' -e 'online_notify\.c: CA beacon')
[ "$refusal" = "Unable to open $locked: Permission denied" ] || fail "the refusal reads:
$refusal"
for fd in /proc/"$first"/fd/*; do
  [ "$(readlink "$fd")" != "$locked" ] || fail "the refused card file is left open as $fd"
done
[ "$(ls "/proc/$first/fd" | wc -l)" = "$fds" ] || fail "descriptors before the refusal $fds, after $(ls -l "/proc/$first/fd")"

# ^X: procServ kills the IOC and, auto-restart on, starts it again.
markHere
send $'\x18'
await "The PID of new child \"kestIoc\" is: [0-9]+"
checkStreaming
second=$(ioc)
[ -n "$second" ] && [ "$second" != "$first" ] || fail "no new IOC after the kill (was $first, now ${second:-none})"
checkUnprivileged "$second"

# ^T switches auto-restart off: ^X then stops the IOC, and the next ^X starts it.
markHere
send $'\x14'
await "Toggled auto restart to OFF"
markHere
send $'\x18'
await "Child process is shutting down, auto restart is disabled"
for _ in $(seq 50); do [ -z "$(ioc)" ] && break; sleep 0.1; done
[ -z "$(ioc)" ] || fail "procServ still has a child with auto-restart off: $(ioc)"
markHere
send $'\x18'
await "The PID of new child \"kestIoc\" is: [0-9]+"
checkStreaming
checkUnprivileged "$(ioc)"

exec 3>&-
wait "$consolePid" || true
consolePid=
last=$(ioc)
eval "$stop"
gone() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:.*zombie' "/proc/$1/status" 2>/dev/null; }
for _ in $(seq 100); do gone "$serverPid" && gone "$last" && break; sleep 0.1; done
gone "$serverPid" || fail "procServ still runs after the kill"
serverPid=
gone "$last" || fail "the IOC outlives procServ"
grep -q "iocRun: All initialization complete" "$IOC/kestIoc.log" || fail "procServ's log has no IOC in it"
echo "kestIoc under procServ as $user without real-time rights: streams, refuses the root-only card, restarts"
