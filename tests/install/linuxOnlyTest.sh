#!/usr/bin/env bash
# The EPICS Makefiles build their libraries, programs and .dbd files for Linux targets only: each
# Makefile is read by make over stand-in configure/CONFIG and RULES files that set the target's
# OS class and print what EPICS's rules would build and install for it. A Base's RTEMS or vxWorks
# target gets nothing; a Linux target gets each folder's library.
#   linuxOnlyTest.sh SOURCE_DIR
# SPDX-License-Identifier: MIT
set -euo pipefail
root=$1
fake=$(mktemp -d /tmp/tevraLinuxOnlyXXXXXX)
trap 'rm -rf "$fake"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

mkdir -p "$fake/configure"
: >"$fake/configure/CONFIG"
# EPICS's names for what a Makefile builds, plain and for the target's OS class.
cat >"$fake/configure/RULES" <<'MK'
kinds = LIBRARY LIBRARY_IOC LOADABLE_LIBRARY LOADABLE_LIBRARY_IOC PROD PROD_IOC DBD
built = $(foreach k,$(kinds),$($(k)) $($(k)_$(OS_CLASS)))
show:
	@echo $(sort $(built))
MK

# built DIR OS_CLASS: what DIR's Makefile builds for a target of that OS class.
built() { make -s --no-print-directory -C "$root/$1" -f Makefile TOP="$fake" OS_CLASS="$2" show; }

expect=("src:tevraComm tevraComm.dbd" "sim:sis8300sim sis8300sim.dbd"
        "dev:devTevraComm devTevraComm.dbd" "host:kestHost kestHost.dbd kestIoc kestIoc.dbd")
for entry in "${expect[@]}"; do
  dir=${entry%%:*} linux=${entry#*:}
  for os in RTEMS vxWorks WIN32 Darwin; do
    out=$(built "$dir" $os)
    [ -z "$out" ] || fail "$dir/Makefile builds '$out' for $os"
  done
  out=$(built "$dir" Linux)
  [ "$out" = "$linux" ] || fail "$dir/Makefile builds '$out' for Linux, not '$linux'"
done
echo "libraries, programs and .dbd files for Linux targets only"
