#!/usr/bin/env bash
# The site's host framework and driver headers: a scratch host framework module holding exactly
# the five host headers and a driver package holding exactly sis8300_defs.h, copies of the
# stand-ins without their layout checks (a real site's headers have none of the module's own)
# and with a marker string that only these copies carry. The module, built against both by CMake
# (-DKESTLINKORA= -DSIS8300DRV=) and by EPICS make (configure/RELEASE.local), and by EPICS make
# against each one named alone (the other side from the stand-ins), must have compiled the site's
# headers (the marker in its library), build no stand-in host where the host module is named, and
# install only its own headers and the stand-ins of the side not named.
#   siteHostTest.sh SOURCE_DIR [EPICS_BASE]   (default: the Base of scripts/epics-base.sh; JOBS:
#                                              parallel jobs, default: the machine's cores)
# SPDX-License-Identifier: MIT
set -euo pipefail
root=$(cd "$1" && pwd)
base=${2:-$("$root/scripts/epics-base.sh" | tail -1)}
jobs=${JOBS:-$(nproc)}
unset EPICS_HOST_ARCH KESTLINKORA SIS8300DRV
scratch=$(mktemp -d /tmp/tevraSiteXXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

hostHeaders=(drvKestLinkora.h drvKestLinkoraIO.h linkora.h kestProto.h kestStream.h)
driverHeaders=(sis8300_defs.h)
ownHeaders=(msgQ.h sis8300sim.h tevra.h tevraAPI.h tevraComm.h tevraCommStats.h tevraCommVersion.h
            tevraStaticAssert.h)

# site MODULE MARKER HEADER...: a module whose include/ holds exactly copies of the headers, less
# the module's own layout checks, the first of them defining a string with the marker in every
# unit that includes it.
site() {
  local module=$scratch/$1 marker=$2 first=$3
  shift 2
  mkdir -p "$module/include"
  for h in "$@"; do
    perl -0pe 's/^#include "tevraStaticAssert\.h"\n//m; s/^TEVRA_STATIC_ASSERT\(.*?\);\n//gms' \
      "$root/interfaces/$h" >"$module/include/$h"
  done
  sed -i "0,/^#define INC_/s//static const char *const siteMarker_${marker} __attribute__((used)) = \"${marker}\";\n&/" \
    "$module/include/$first"
  grep -q "$marker" "$module/include/$first" || fail "no marker in $module/include/$first"
  ! grep -q "STATIC_ASSERT" "$module"/include/* || fail "$module/include keeps the module's checks"
  [ "$(ls "$module/include" | wc -l)" -eq $# ] || fail "$module/include holds more than $*"
}
site kestLinkora KESTLINKORA_SITE_MARKER "${hostHeaders[@]}"
site sis8300drv SIS8300DRV_SITE_MARKER "${driverHeaders[@]}"

# checkInstall PREFIX LIBDIR WHAT HOST DRIVER: the site's headers compiled in for each side named
# (HOST, DRIVER: yes or no), the stand-in host built only without the site's host, and include/
# holding the module's own headers and the stand-ins of a side not named.
checkInstall() {
  local prefix=$1 libDir=$2 what=$3 host=$4 driver=$5 installed expected=("${ownHeaders[@]}")
  if [ "$host" = yes ]; then
    grep -aq KESTLINKORA_SITE_MARKER "$libDir/libtevraComm.so" ||
      fail "$what: libtevraComm was not built with the site's host framework headers"
    ! compgen -G "$libDir/libkestHost.so*" >/dev/null || fail "$what: the stand-in host was built"
  else
    expected+=("${hostHeaders[@]}" kestHost.h)
    compgen -G "$libDir/libkestHost.so*" >/dev/null || fail "$what: no stand-in host"
  fi
  if [ "$driver" = yes ]; then
    grep -aq SIS8300DRV_SITE_MARKER "$libDir/libtevraComm.so" ||
      fail "$what: libtevraComm was not built with the site's driver header"
  else
    expected+=("${driverHeaders[@]}")
  fi
  installed=$(cd "$prefix/include" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
  [ "$installed" = "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort | tr '\n' ' ')" ] ||
    fail "$what: include/ holds '$installed'"
  echo "$what: built with the site's headers, installs $installed"
}

# CMake: the site's modules named on the command line, a quick unoptimised build without tests.
cmake -S "$root" -B "$scratch/build" -DEPICS_BASE="$base" -DKESTLINKORA="$scratch/kestLinkora" \
  -DSIS8300DRV="$scratch/sis8300drv" -DTEVRA_BUILD_TESTS=OFF -DTEVRA_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=None >/dev/null
cmake --build "$scratch/build" -j"$jobs" >"$scratch/cmake.log" 2>&1 || { tail -30 "$scratch/cmake.log"; fail "CMake build"; }
cmake --install "$scratch/build" --prefix "$scratch/cmake" >/dev/null
arch=$(sed -n 's/^EPICS_HOST_ARCH:STRING=//p' "$scratch/build/CMakeCache.txt")
checkInstall "$scratch/cmake" "$scratch/cmake/lib/$arch" "CMake, both named" yes yes

# EPICS make: the site's modules in configure/RELEASE.local, in a copy of the tree each.
# makeWith TAG HOST DRIVER WHAT
makeWith() {
  local tag=$1 host=$2 driver=$3 what="EPICS make, $4" module=$scratch/module-$1
  mkdir -p "$module"
  (cd "$root" && git ls-files -co --exclude-standard 2>/dev/null || find . -type f -not -path './.git/*') |
    (cd "$root" && while read -r f; do [ -f "$f" ] && echo "$f"; done) |
    (cd "$root" && tar cf - -T -) | tar xf - -C "$module"
  {
    [ "$host" = no ] || echo "KESTLINKORA=$scratch/kestLinkora"
    [ "$driver" = no ] || echo "SIS8300DRV=$scratch/sis8300drv"
    echo "EPICS_BASE=$base"
  } >"$module/configure/RELEASE.local"
  printf "HOST_OPT = NO\nCROSS_COMPILER_TARGET_ARCHS =\n" >"$module/configure/CONFIG_SITE.local"
  make -C "$module" -j"$jobs" >"$scratch/make-$tag.log" 2>&1 ||
    { tail -30 "$scratch/make-$tag.log"; fail "$what"; }
  checkInstall "$module" "$module/lib/$arch" "$what" "$host" "$driver"
}
makeWith both yes yes "both named"
makeWith host yes no "KESTLINKORA alone"
makeWith driver no yes "SIS8300DRV alone"
