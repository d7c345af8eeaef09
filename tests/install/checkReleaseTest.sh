#!/usr/bin/env bash
# An install knows its Base: the module installed by cmake --install, and its configure/ as EPICS
# make installs it (INSTALL_LOCATION elsewhere), each named by a makeBaseApp IOC application.
# On the Base the module was built with, the application's checkRelease accepts it; on another
# Base, its make stops with the Base conflict. The other Base is one scripts/epics-base.sh has
# already built into the cache; with none there the test is skipped (exit 77). First, on its own
# Base, an application that names the site's host framework (KESTLINKORA) refuses the install,
# which was built on the stand-in host headers, with one line.
#   checkReleaseTest.sh SOURCE_DIR BUILD_DIR EPICS_BASE
# SPDX-License-Identifier: MIT
set -euo pipefail
root=$1 build=$2 base=$3
unset EPICS_HOST_ARCH  # each Base names its own
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tevraComm
other=
for release in 7.0.3.1 7.0.8.1 3.15.9 3.14.12.8; do
  candidate=$cache/base-$release
  if [ -f "$candidate/.tevraComm-built" ] && [ "$(realpath "$candidate")" != "$(realpath "$base")" ]; then
    other=$candidate
    break
  fi
done
scratch=$(mktemp -d /tmp/tevraReleaseXXXXXX)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=iocApp.sh
. "$(dirname "$0")/iocApp.sh"
fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$scratch/cmake" >/dev/null
# An application that names the site's host framework refuses the install built on the stand-ins.
iocApplication "$base" "$scratch/site-app" "$scratch/cmake"
sed -i "/^EPICS_BASE *=/i KESTLINKORA=$scratch/kestLinkora" "$scratch/site-app/configure/RELEASE"
refusesStandinHost "$scratch/site-app" "the CMake install on the stand-ins"
[ -n "$other" ] ||
  { echo "no second EPICS Base in $cache (scripts/epics-base.sh --archives DIR 3.14.12.8 builds one): skipped"; exit 77; }
# EPICS make's install of configure/: the module's configure/ with its Base named.
mkdir -p "$scratch/make-src"
cp -r "$root/configure" "$scratch/make-src/"
echo "EPICS_BASE=$base" >"$scratch/make-src/configure/RELEASE.local"
echo "INSTALL_LOCATION=$scratch/make" >"$scratch/make-src/configure/CONFIG_SITE.local"
make -s -C "$scratch/make-src/configure" >/dev/null || fail "EPICS make of configure/"

for install in cmake make; do
  [ -f "$scratch/$install/configure/RELEASE" ] || fail "$install install has no configure/RELEASE"
  iocApplication "$base" "$scratch/same-$install" "$scratch/$install"
  out=$(make -C "$scratch/same-$install/configure" 2>&1) ||
    fail "checkRelease refuses the $install install on its own Base: $out"
  iocApplication "$other" "$scratch/other-$install" "$scratch/$install"
  if out=$(make -C "$scratch/other-$install" 2>&1); then
    fail "an application on $other builds with the $install install from $base"
  fi
  grep -q "Definition of EPICS_BASE conflicts with TEVRACOMM support" <<<"$out" ||
    fail "the $install install on $other: $out"
done
echo "checkRelease: both installs accepted on $base, refused on $other"
