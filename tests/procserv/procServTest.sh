#!/usr/bin/env bash
# The installed kestIoc under procServ as its own user without real-time rights, in a private
# network and a private copy of /etc: the user made as documented, its console reached on its
# UNIX socket, tevraCommReport and kestStats showing every channel streaming, a real device file
# made as the udev rule makes it opened and streaming, device files of another mode or group
# refused with nothing left open, and the IOC killed, stopped and started again through
# procServ, streaming again each time. The start-up script, the udev rule and every command
# line come from docs/operations.md as written there.
#   procServTest.sh SOURCE_DIR BUILD_DIR EPICS_HOST_ARCH EPICS_LIB_DIR
# SPDX-License-Identifier: MIT
set -euo pipefail
src=$1 build=$2 arch=$3 epicsLib=$4
doc=$src/docs/operations.md
user=ioc group=ioc
asUser=(setpriv --reuid="$user" --regid="$group" --clear-groups)
skipped=77

skip() { echo "SKIP: $*"; exit $skipped; }
fail() {
  echo "FAILED: $*"
  [ ! -s "${IOC:-}/kestIoc.log" ] || { echo "procServ's log ends:"; head -n 40 "$IOC/kestIoc.log"; }
  exit 1
}

command -v procServ >/dev/null || skip "procServ is not installed (scripts/install-deps.sh installs it)"
command -v socat >/dev/null || skip "socat is not installed (scripts/install-deps.sh installs it)"
command -v script >/dev/null || skip "script (util-linux) is not installed"
[ "$(id -u)" = 0 ] || skip "making the IOC's user and device files needs root"

# The whole run in a private network with only its loopback up, so that the IOC's Channel Access
# stays clear of other runs, and in a mount namespace of its own, where /etc is a copy: the
# user made there is gone with the run.
if [ -z "${PROCSERV_TEST_NAMESPACES:-}" ]; then
  unshare -n -m true 2>/dev/null || skip "cannot make private network and mount namespaces (unshare -n -m)"
  PROCSERV_TEST_NAMESPACES=private exec unshare -n -m --propagation private "$0" "$@"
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

# The command lines of the documentation's sh blocks, continuation lines joined.
docCommands() {
  awk '/^```sh$/ { sh = 1; next } /^```/ { sh = 0 }
       sh { line = line $0; if (sub(/ *\\$/, " ", line)) { sub(/^ */, "", line); next }
            sub(/^ */, "", line); print line; line = "" }' "$doc" | sed 's/  */ /g'
}
addUser='useradd --system --user-group --no-create-home --shell /usr/sbin/nologin ioc'
start='prlimit --rtprio=0 setpriv --reuid=ioc --regid=ioc --clear-groups procServ --name kestIoc --chdir "$IOC" --pidfile "$IOC/procServ.pid" --logfile "$IOC/kestIoc.log" --holdoff 2 unix:ioc:ioc:0660:"$IOC/console" "$TOP/bin/$EPICS_HOST_ARCH/kestIoc" st.cmd'
console='socat -,rawer,escape=0x1d UNIX-CONNECT:"$IOC/console"'
stop='kill "$(cat "$IOC/procServ.pid")"'
# These four, and nothing else, are the page's command lines.
[ "$(docCommands | sort)" = "$(printf '%s\n' "$addUser" "$start" "$console" "$stop" | sort)" ] ||
  fail "the command lines of $doc are not the test's:
$(docCommands)"

# The IOC's user as the page makes it, in a copy of /etc (a machine that has the user already
# keeps its own).
cp -a /etc "$scratch/etc"
mount --bind "$scratch/etc" /etc
id "$user" >/dev/null 2>&1 || eval "$addUser"
"${asUser[@]}" true || fail "cannot run as the user $user"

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

# Device files as the page's udev rule makes them (udev's defaults: owner and group root, mode
# 0600), of /dev/null's numbers and named as the driver names the cards: one as the rule makes
# it, which the IOC opens, and one each of another mode and of another group, which it may not.
rule=$(grep -m1 '^KERNEL=="sis8300-' "$doc") || fail "no udev rule in $doc"
ruleKey() { sed -n "s/.*[ ,]$1=\"\([^\"]*\)\".*/\1/p" <<<"$rule"; }
owner=$(ruleKey OWNER) devGroup=$(ruleKey GROUP) mode=$(ruleKey MODE)
owner=${owner:-root} devGroup=${devGroup:-root} mode=${mode:-0600}
mkdir -m 755 "$scratch/dev"
makeCard() {  # NAME OWNER GROUP MODE
  mknod -m "$4" "$scratch/dev/$1" c 1 3 || skip "cannot make a device file (mknod)"
  chown "$2:$3" "$scratch/dev/$1"
}
card=$scratch/dev/sis8300-2
makeCard sis8300-2 "$owner" "$devGroup" "$mode"
refusedCards=("$scratch/dev/sis8300-3" "$scratch/dev/sis8300-4")
makeCard sis8300-3 "$owner" "$devGroup" 0600
makeCard sis8300-4 "$owner" root "$mode"
: 2>/dev/null <>"$card" || skip "device files do not open under $scratch (mounted nodev?)"
# The start-up script: the documentation's one iocsh block.
awk '/^```iocsh$/ { on = 1; next } /^```/ { on = 0 } on' "$doc" >"$IOC/st.cmd"
# The host channels it configures: each must stream after every start.
mapfile -t channels < <(awk '$1 == "tevraCommConfig" { print $2 }' "$IOC/st.cmd")
[ ${#channels[@]} -gt 0 ] || fail "no start-up script with a channel in $doc"

cd "$IOC"  # procServ's own folder too: one its user can read
eval "$start"
for _ in $(seq 100); do [ -s "$IOC/procServ.pid" ] && break; sleep 0.1; done
serverPid=$(cat "$IOC/procServ.pid")
for _ in $(seq 100); do [ -S "$IOC/console" ] && break; sleep 0.1; done

# The console: the page's line in a terminal of its own (script), fed through a pipe, its output
# collected; each wait looks at what came after the latest mark.
[ "$(stat -c '%U:%G %a' "$IOC/console")" = "$user:$group 660" ] ||
  fail "the console socket: $(stat -c '%U:%G %a' "$IOC/console")"
mkfifo "$scratch/console.in"
out=$scratch/console.out
script -qfec "$console" /dev/null <"$scratch/console.in" >"$out" 2>&1 &
consolePid=$!
exec 3>"$scratch/console.in"
mark=0
markHere() { mark=$(stat -c %s "$out"); }
# What came since the mark, without terminal controls, nor Base 3.14's complaints that no CA
# repeater takes the beacons (they come at any time, also after a prompt).
since() {
  tail -c +"$((mark + 1))" "$out" |
    sed -E 's/\x1b\[[?0-9;]*[a-zA-Z]//g; s/\r//g; s#\.\./online_notify\.c: CA beacon \(send to "[^"]*"\) error was "[^"]*"##'
}
send() { printf '%s' "$1" >&3; }
prompt='epics> '
# Whether every extended regular expression of $1, one a line, shows since the mark; with a
# second argument, also whether the shell's prompt ends it: a command's answer is whole once
# the shell asks for the next one, so none of it can come after a later mark.
seen() {
  local pattern text
  text=$(since)
  [ -z "${2:-}" ] || [[ $text == *"$prompt" ]] || return 1
  while IFS= read -r pattern; do grep -Eq -- "$pattern" <<<"$text" || return 1; done <<<"$1"
}
showsWithin() {  # PATTERNS SECONDS [prompt]
  local tries=$(($2 * 5))
  until seen "$1" "${3:-}"; do
    ((--tries > 0)) || return 1
    sleep 0.2
  done
}
await() {
  showsWithin "$1" 30 || fail "no \"$1\" on the console; it showed:
$(since)"
}
# Types a command and waits for its whole answer, showing every pattern.
answer() {
  markHere
  send "$1"$'\n'
  showsWithin "$2" 30 prompt || fail "\"$1\" did not answer \"$2\"; it showed:
$(since)"
}
# Types a command until its whole answer shows every pattern (the streams take a moment to
# start).
untilAnswers() {
  local tries
  for tries in $(seq 10); do
    markHere
    send "$1"$'\n'
    showsWithin "$2" 3 prompt && return
  done
  fail "\"$1\" never answered \"$2\"; the last answer:
$(since)"
}
# The lines of the latest answer besides the command's own echo, the prompts and Base 3.14's
# CA server's beacon errors (no beacon listener in the private network: not the library's).
answerLines() {
  since | grep -Ev -e "^($prompt)?$(sed 's/[][\.*^$()+?{}|]/\\&/g' <<<"$1")\$" -e "^($prompt)*\$" \
                   -e 'online_notify\.c: CA beacon'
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

# Whether the IOC holds the file $2 open.
holds() {
  local fd
  for fd in /proc/"$1"/fd/*; do [ "$(readlink "$fd")" != "$2" ] || return 0; done
  return 1
}
# A card at a device file: the simulated card is found by its path, and the file's own
# permissions decide whether the IOC may open it, as with the driver's.
configureCard() {  # CHANNEL FILE
  answer "sis8300SimAdd \"$2\" \"rate=200\"" ""
  cmd="tevraCommConfig $1 \"$2\" 0x4321 125000000 20"
  answer "$cmd" ""
}

# The device file as the udev rule makes it: opened by the IOC, which then streams from it.
configureCard 2 "$card"
grep -q '^Digitizer clock: *125000000Hz$' <<<"$(answerLines "$cmd")" &&
  ! grep -Eq 'Unable|FAILED' <<<"$(answerLines "$cmd")" ||
  fail "configuring $card (as the udev rule makes it) answers:
$(answerLines "$cmd")"
holds "$first" "$card" || fail "the IOC does not hold $card open"
answer "kestStart 2 240" ""
untilAnswers "tevraCommReport 0" "${streamingReport}"$'\n'"^ +2  .*  streaming +[1-9][0-9.]* "

# Device files of another mode or group: one line naming the file and the reason, the shell
# command's own line, and the IOC's descriptors as they were.
channel=3
for refused in "${refusedCards[@]}"; do
  fds=$(ls "/proc/$first/fd" | wc -l)
  configureCard "$channel" "$refused"
  [ "$(answerLines "$cmd")" = "Unable to open $refused: Permission denied
tevraCommConfig() FAILED for channel $channel" ] || fail "$(stat -c '%U:%G %a' "$refused") $refused, the refusal reads:
$(answerLines "$cmd")"
  ! holds "$first" "$refused" || fail "the refused card file $refused is left open"
  [ "$(ls "/proc/$first/fd" | wc -l)" = "$fds" ] ||
    fail "descriptors before the refusal $fds, after $(ls -l "/proc/$first/fd")"
  ((++channel))
done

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

# ^], the console's escape, leaves the console; the IOC goes on.
last=$(ioc)
send $'\x1d'
for _ in $(seq 100); do kill -0 "$consolePid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$consolePid" 2>/dev/null || fail "the console does not end on ^]"
wait "$consolePid" || true
consolePid=
exec 3>&-
[ "$(ioc)" = "$last" ] || fail "the IOC did not go on after the console ended (was $last, now $(ioc))"
eval "$stop"
gone() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:.*zombie' "/proc/$1/status" 2>/dev/null; }
for _ in $(seq 100); do gone "$serverPid" && gone "$last" && break; sleep 0.1; done
gone "$serverPid" || fail "procServ still runs after the kill"
serverPid=
gone "$last" || fail "the IOC outlives procServ"
grep -q "iocRun: All initialization complete" "$IOC/kestIoc.log" || fail "procServ's log has no IOC in it"
echo "kestIoc under procServ as $user without real-time rights: streams, opens the card made as the udev rule makes it, refuses others, restarts"
