#!/usr/bin/env bash
# The README's EPICS_BASE line: in a scratch copy of the tree whose build/ a first run
# configured for the build's Base, EPICS_BASE=<another Base> ./run-demo.sh configures build/
# again for that Base, builds kestIoc against its libraries and runs the demo to its end (in a
# private network, where the machine allows it). The other Base is 3.14.12.8, or 7.0.3.1 for a
# build on 3.14.12.8, from the cache of scripts/epics-base.sh; with neither there the test is
# skipped (exit 77).
#   readmeBaseTest.sh SOURCE_DIR EPICS_BASE
# SPDX-License-Identifier: MIT
set -euo pipefail
root=$1 base=$2
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tevraComm
other=
for release in 3.14.12.8 7.0.3.1; do
  candidate=$cache/base-$release
  if [ -f "$candidate/.tevraComm-built" ] && [ "$(realpath "$candidate")" != "$(realpath "$base")" ]; then
    other=$candidate
    break
  fi
done
[ -n "$other" ] ||
  { echo "no other EPICS Base in $cache (scripts/epics-base.sh --archives DIR 3.14.12.8 builds one): skipped"; exit 77; }
unset EPICS_HOST_ARCH
scratch=$(mktemp -d /tmp/tevraReadmeBaseXXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

tree=$scratch/tree
mkdir "$tree"
tar -C "$root" --exclude='./build*' --exclude=./.git --exclude='./O.*' -cf - . | tar -C "$tree" -xf -
EPICS_BASE=$base cmake -S "$tree" -B "$tree/build" >"$scratch/first.log" 2>&1 ||
  fail "the first configure: $(cat "$scratch/first.log")"

network=()
unshare -n true 2>/dev/null && network=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
out=$(EPICS_BASE=$other "${network[@]}" "$tree/run-demo.sh" </dev/null 2>&1) ||
  fail "EPICS_BASE=$other ./run-demo.sh: $(tail -30 <<<"$out")"
grep -q "^-- EPICS Base [0-9.]* (.*): $other$" <<<"$out" ||
  fail "run-demo.sh did not configure for $other: $(grep -- '-- EPICS Base' <<<"$out")"
libCom=$(ldd "$tree/build/host/kestIoc" | sed -n 's/^\s*libCom\.so[^ ]* => \(\S*\).*/\1/p')
[ -n "$libCom" ] && [[ $(realpath "$libCom") = "$(realpath "$other")"/lib/* ]] ||
  fail "kestIoc loads libCom from $libCom, not from $other"
grep -q "^waveform picture: " <<<"$out" || fail "the demo did not run to its end: $(tail -30 <<<"$out")"
echo "EPICS_BASE=$other ./run-demo.sh on a build/ configured for $base: built and ran on $other"
