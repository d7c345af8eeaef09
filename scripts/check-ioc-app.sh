#!/usr/bin/env bash
# An IOC application as an EPICS user makes one, on each EPICS Base (7.0.3.1, 3.14.12.8, 3.15.9
# and 7.0.8.1 unless releases are named): builds this module with EPICS make in a scratch copy
# of the tree, creates a fresh makeBaseApp IOC application and boot folder that use it with
# only the lines of the README's "Using it in your IOC", and runs its st.cmd for every
# architecture built: iocInit, help, a simulated card streaming to the stand-in host. Each run
# must exit 0, stream, load one libCom, and show tevraCommConfig's arguments in help (and its
# usage text on 7.0.4 and later). Channel Access stays on loopback, in a private network
# where the machine allows it. Everything happens in a scratch folder under /tmp.
# Usage: scripts/check-ioc-app.sh [release...]        (Bases from scripts/epics-base.sh)
# SPDX-License-Identifier: MIT
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
releases=("$@")
[ ${#releases[@]} -eq 0 ] && releases=(7.0.3.1 3.14.12.8 3.15.9 7.0.8.1)
unset EPICS_BASE EPICS_HOST_ARCH  # each Base names its own architecture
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

# make quietly; its log's end when it fails.
quietMake() {
  local log=$1
  shift
  make "$@" >"$log" 2>&1 || { tail -40 "$log"; return 1; }
}

# The application's start-up script: the README's st.cmd lines on a simulated card, the
# stand-in host's commands to stream for a moment.
writeStartup() {
  cat >"$1" <<'CMD'
# Channel Access stays on this machine's loopback.
epicsEnvSet("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1")
epicsEnvSet("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO")
epicsEnvSet("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1")
epicsEnvSet("EPICS_CA_AUTO_ADDR_LIST", "NO")
epicsEnvSet("EPICS_CA_ADDR_LIST", "127.0.0.1")

dbLoadDatabase "../../dbd/demo.dbd"
demo_registerRecordDeviceDriver(pdbbase)

sis8300SimAdd "/dev/sis8300-0" "rate=200"
tevraCommConfig(0, "/dev/sis8300-0", 0x4321, 125000000, 20)
iocInit()

help tevraCommConfig
kestStart 0 240
kestWatch 2
kestStop 0
CMD
}

# Runs the application's program for one architecture from its boot folder and checks the run.
runApp() {
  local top=$1 arch=$2 release=$3 program out deps rc=0
  program=$top/bin/$arch/demo
  deps=$(ldd "$program")
  [ "$(grep -c 'libCom\.so' <<<"$deps")" -eq 1 ] || { echo "more than one libCom: $deps"; return 1; }
  local net=()
  unshare -n sh -c 'ip link set lo up' 2>/dev/null &&
    net=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
  out=$(cd "$top/iocBoot/iocdemo" && "${net[@]}" "$program" st.cmd </dev/null 2>&1) || rc=$?
  [ $rc -eq 0 ] || { echo "$out"; echo "exit status $rc"; return 1; }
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
  echo "   $arch: iocInit, help, streamed, exit 0, one libCom"
}

check() {
  local release=$1 base arch module top start=$SECONDS
  base="$("$root/scripts/epics-base.sh" "$release" | tail -1)" || return 1
  arch=$(hostArch "$base")
  module=$scratch/$release/tevraComm
  top=$scratch/$release/demo
  echo "== R$release ($base)"
  mkdir -p "$module" "$top"

  # The module, built by EPICS make after one line in configure/RELEASE.local.
  copyTree "$module" || return 1
  echo "EPICS_BASE=$base" >"$module/configure/RELEASE.local"
  quietMake "$module/make.log" -C "$module" -j"$jobs" || return 1

  # A fresh IOC application with the README's lines.
  (cd "$top" && "$base/bin/$arch/makeBaseApp.pl" -u ci -t ioc demo &&
     "$base/bin/$arch/makeBaseApp.pl" -u ci -i -t ioc -p demo -a "$arch" demo) >/dev/null ||
    return 1
  sed -i "/^EPICS_BASE *=/i TEVRACOMM=$module" "$top/configure/RELEASE"
  sed -i -e '/^demo_DBD += base.dbd/a demo_DBD += tevraComm.dbd\ndemo_DBD += sis8300sim.dbd kestHost.dbd' \
         -e '/^demo_LIBS += $(EPICS_BASE_IOC_LIBS)/i demo_LIBS += tevraComm\ndemo_LIBS += sis8300sim kestHost' \
         "$top/demoApp/src/Makefile"
  writeStartup "$top/iocBoot/iocdemo/st.cmd"
  quietMake "$top/make.log" -C "$top" -j"$jobs" || return 1

  local built
  for built in "$top"/bin/*/demo; do
    runApp "$top" "$(basename "$(dirname "$built")")" "$release" || return 1
  done
  echo "== R$release: passed in $((SECONDS - start)) s"
}

# Each check returns at its first failure (set -e does not hold inside a function called
# with ||).
status=0
for release in "${releases[@]}"; do
  check "$release" || { echo "== R$release: FAILED"; status=1; }
done
exit $status
