#!/usr/bin/env bash
# An IOC application as an EPICS user makes one, on each EPICS Base (7.0.3.1, 3.14.12.8, 3.15.9
# and 7.0.8.1 unless releases are named), with nothing but the lines of docs/using-in-an-ioc.md,
# taken from the page itself (its tagged blocks: docs/developing.md): builds this module with
# EPICS make in a scratch copy of the tree, makes the application and its boot folder, adds the
# page's configure/RELEASE, Makefile and st.cmd lines, builds it and runs its st.cmd for every
# architecture built, reading the records over Channel Access with the page's client lines (the
# Base's own caget, Debian's python3-pyepics) while it runs. The module's `make runtests` must
# end in its harness's PASS. Each run must exit 0, stream, load one libCom, answer every client
# line, and show tevraCommConfig's arguments in help (and its usage text on 7.0.4 and later).
# The page's lines set what makeBaseApp.pl needs (EPICS_HOST_ARCH, USER): they run without
# either. Channel Access stays on loopback, in a private network where the machine allows it.
# Everything happens in a scratch folder under /tmp.
# Usage: scripts/check-ioc-app.sh [release...]        (Bases from scripts/epics-base.sh)
# SPDX-License-Identifier: MIT
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
page=$root/docs/using-in-an-ioc.md
docBlocks=$root/tests/docs/docBlocks.py
releases=("$@")
[ ${#releases[@]} -eq 0 ] && releases=(7.0.3.1 3.14.12.8 3.15.9 7.0.8.1)
unset EPICS_BASE EPICS_HOST_ARCH USER  # the page's lines set what they need
export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1 EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO \
       EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1 EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1
scratch=$(mktemp -d /tmp/tevraIocAppXXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The tree as it stands (tracked and new files, nothing ignored), copied to $1.
copyTree() {
  (cd "$root" && git ls-files -co --exclude-standard | while read -r f; do
     [ -e "$f" ] && echo "$f"; done | tar cf - -T -) | tar xf - -C "$1"
}

hostArch() {
  local base=$1 script
  for script in lib/perl/EpicsHostArch.pl startup/EpicsHostArch.pl; do
    [ -f "$base/$script" ] && { perl "$base/$script"; return; }
  done
}

# A shell block of the page run in folder $1, its log in $2 (its end shown when it fails), in
# the environment file $4 when given, which then keeps what the block exported, as a shell
# session does; prints the folder the block ended in.
runBlock() {
  local dir=$1 log=$2 body=$3 env=${4:-} script
  script="$body"$'\n''pwd >&3'
  if [ -n "$env" ]; then
    [ -e "$env" ] || : >"$env"
    script=". '$env'"$'\n'"$script"$'\n'"export -p >'$env'"
  fi
  (cd "$dir" && bash -e -o pipefail -c "$script" 3>"$log.pwd") </dev/null >"$log" 2>&1 ||
    { tail -40 "$log" >&2; echo "failed: $body" >&2; return 1; }
  cat "$log.pwd"
}

# A module block's tests, when it ran them, all passed (Base 3.14's runtests exits 0 on a
# failure).
testsPassed() {
  local body=$1 log=$2
  grep -q 'make runtests' <<<"$body" || return 0
  grep -q '^Result: PASS' "$log" && ! grep -q '^Result: FAIL' "$log" ||
    { tail -40 "$log" >&2; echo "the module's tests did not pass" >&2; return 1; }
}

# Lines $4 put into file $1 before (or after) its first line matching the extended regular
# expression $2; lines put after it go below those put there before.
declare -A placedAfter
insertLines() {
  local file=$1 anchor=$2 where=$3 lines=$4 key="$1|$2" at
  at=$(grep -nE -m1 -- "$anchor" "$file" | cut -d: -f1)
  [ -n "$at" ] || { echo "no line matching '$anchor' in $file" >&2; return 1; }
  if [ "$where" = before ]; then
    at=$((at - 1))
  else
    at=$((at + ${placedAfter[$key]:-0}))
    placedAfter[$key]=$((${placedAfter[$key]:-0} + $(wc -l <<<"$lines")))
  fi
  { head -n "$at" "$file"; printf '%s\n' "$lines"; tail -n +"$((at + 1))" "$file"; } >"$file.new"
  cat "$file.new" >"$file" && rm "$file.new"  # the file keeps its mode
}

# The page's Makefile lines: database definitions below base.dbd, libraries above the Base's.
addMakefileLines() {
  local file=$1 lines=$2 line
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    case $line in
      *_DBD\ +=*) insertLines "$file" '^[A-Za-z0-9_]+_DBD \+= base\.dbd' after "$line" ;;
      *_LIBS\ +=*) insertLines "$file" '^[A-Za-z0-9_]+_LIBS \+= \$\(EPICS_BASE_IOC_LIBS\)' before "$line" ;;
      *) echo "a Makefile line of the page that is neither _DBD nor _LIBS: $line" >&2; return 1 ;;
    esac || return 1
  done <<<"$lines"
}

# Inside the network the IOC runs in: starts the IOC ($3, in folder $1, output to $2) with its
# standard input held open, waits for the echo of the st.cmd's last command ($4), runs each
# client line of file $5 (output to $2.clients), then ends the IOC's input; the IOC's status.
cat >"$scratch/runIoc.sh" <<'RUN'
set -uo pipefail
dir=$1 log=$2 start=$3 last=$4 clients=$5
[ -n "${PRIVATE_NETWORK:-}" ] && ip link set lo up
fifo=$(mktemp -u "$dir/.stdinXXXXXX") && mkfifo "$fifo" || exit 1
(cd "$dir" && exec bash -c "$start") <"$fifo" >"$log" 2>&1 &
ioc=$!
exec 3>"$fifo"
for _ in $(seq 600); do
  grep -qxF -- "$last" "$log" && break
  kill -0 "$ioc" 2>/dev/null || break
  sleep 0.1
done
status=0
if grep -qxF -- "$last" "$log"; then
  sleep 0.5  # the last command's own output
  while IFS= read -r line; do
    # To a file: the CA repeater a client starts keeps its output open.
    bash -c "$line" </dev/null >"$log.client" 2>&1 || { echo "client line failed: $line"; status=1; }
    printf '$ %s\n%s\n' "$line" "$(cat "$log.client")" >>"$log.clients"
    grep -qx 'None' "$log.client" && { echo "client line read nothing: $line"; status=1; }
  done <"$clients"
else
  echo "the IOC did not reach the end of its st.cmd"; status=1
fi
exec 3>&-
wait "$ioc" || { echo "IOC exit status $?"; status=1; }
rm -f "$fifo" "$log.client"
# The CA repeaters the clients started in this private network end with it.
if [ -n "${PRIVATE_NETWORK:-}" ]; then
  net=$(readlink /proc/self/ns/net)
  for pid in $(pgrep -x caRepeater); do
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$net" ] && kill "$pid"
  done
fi
exit $status
RUN

# Runs the application's program for one architecture and checks the run.
runApp() {
  local app=$1 boot=$2 arch=$3 release=$4 start=$5 base=$6 program out deps last rc=0
  program=$app/bin/$arch/xxx
  deps=$(ldd "$program")
  [ "$(grep -c 'libCom\.so' <<<"$deps")" -eq 1 ] || { echo "more than one libCom: $deps"; return 1; }
  last=$(grep -v '^\s*#' "$boot/st.cmd" | grep -v '^\s*$' | tail -1)
  local net=(env)
  unshare -n sh -c 'ip link set lo up' 2>/dev/null && net=(unshare -n env PRIVATE_NETWORK=1)
  PATH="$base/bin/$arch:/usr/bin:$PATH" "${net[@]}" bash "$scratch/runIoc.sh" "$boot" \
    "$boot/ioc-$arch.log" "$start" "$last" "$scratch/clients" </dev/null || rc=$?
  out=$(cat "$boot/ioc-$arch.log" "$boot/ioc-$arch.log.clients" 2>/dev/null)
  [ $rc -eq 0 ] || { echo "$out"; echo "$arch: failed"; return 1; }
  local expect=("iocRun: All initialization complete" "sis8300 device file"
                "number of packet buffers")
  if [ "$(printf '%s\n' 7.0.4 "$release" | sort -V | head -1)" = 7.0.4 ]; then
    expect+=("Binds a host channel to a SIS8300 card")
  fi
  local e
  for e in "${expect[@]}"; do
    grep -qF "$e" <<<"$out" || { echo "$out"; echo "missing: $e"; return 1; }
  done
  grep -Eq "ch0 bpm [1-9]" <<<"$out" || { echo "$out"; echo "nothing streamed"; return 1; }
  echo "   $arch: iocInit, help, streamed, $(wc -l <"$scratch/clients") client lines, exit 0, one libCom"
}

# The page's blocks in order, each done where it belongs.
check() {
  local release=$1 base arch module dir app="" boot="" start="" runs=0 begin=$SECONDS
  unset EPICS_HOST_ARCH
  base="$("$root/scripts/epics-base.sh" "$release" | tail -1)" || return 1
  arch=$(hostArch "$base")
  module=$scratch/$release/tevraComm
  dir=$scratch/$release/app
  echo "== R$release ($base)"
  mkdir -p "$module" "$dir"
  copyTree "$module" || return 1
  : >"$scratch/clients"

  local tag body n=0
  while IFS= read -r -d '' tag && IFS= read -r -d '' body; do
    n=$((n + 1))
    body=${body//\/path\/to\/base/$base}
    body=${body//\/path\/to\/libtevraComm/$module}
    body=${body%$'\n'}
    case $tag in
      "sh module")
        runBlock "$module" "$scratch/$release/block$n.log" "$body" >/dev/null &&
          testsPassed "$body" "$scratch/$release/block$n.log" || return 1 ;;
      "sh ioc-app")
        dir=$(runBlock "$dir" "$scratch/$release/block$n.log" "$body" "$scratch/$release/session.env") ||
          return 1
        [ -n "$app" ] || app=$dir ;;
      "make configure/RELEASE") insertLines "$app/configure/RELEASE" '^EPICS_BASE *=' before "$body" || return 1 ;;
      "make xxxApp/src/Makefile") addMakefileLines "$app/xxxApp/src/Makefile" "$body" || return 1 ;;
      "iocsh st.cmd"|"iocsh st.cmd after iocInit")
        boot=$(echo "$app"/iocBoot/ioc*)
        if [ "$tag" = "iocsh st.cmd" ]; then
          insertLines "$boot/st.cmd" '^iocInit' before "$body" || return 1
        else
          insertLines "$boot/st.cmd" '^iocInit' after "$body" || return 1
        fi ;;
      "sh ioc-run") start=$body; boot=$dir ;;
      "sh ca-client") printf '%s\n' "$body" >>"$scratch/clients" ;;
    esac
  done < <(python3 "$docBlocks" "$page")
  [ -n "$app" ] && [ -n "$start" ] && [ -s "$scratch/clients" ] ||
    { echo "$page: no application, IOC start or client lines"; return 1; }

  # The page's start line for the host's architecture; the same st.cmd on the others.
  local built a
  for built in "$app"/bin/*/xxx; do
    a=$(basename "$(dirname "$built")")
    if [ "$a" = "$arch" ]; then
      runApp "$app" "$boot" "$a" "$release" "$start" "$base" || return 1
    else
      runApp "$app" "$boot" "$a" "$release" "../../bin/$a/xxx st.cmd" "$base" || return 1
    fi
    runs=$((runs + 1))
  done
  [ $runs -gt 0 ] || { echo "no IOC program built"; return 1; }
  echo "== R$release: passed in $((SECONDS - begin)) s"
}

# Each check returns at its first failure (set -e does not hold inside a function called
# with ||).
status=0
for release in "${releases[@]}"; do
  check "$release" || { echo "== R$release: FAILED"; status=1; }
done
exit $status
