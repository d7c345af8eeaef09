#!/usr/bin/env bash
# The site's host framework and driver headers: a scratch host framework module and driver
# package, each a copy of the stand-in headers with a marker string that only their copies
# carry. The module, built by CMake (-DKESTLINKORA= -DSIS8300DRV=) and by EPICS make (both named
# in configure/RELEASE.local) against them, must have compiled their headers (the marker in its
# libraries), build no stand-in host, and install only its own headers.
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

hostHeaders=(drvKestLinkora.h drvKestLinkoraIO.h linkora.h kestProto.h kestStream.h kestAssert.h)
driverHeaders=(sis8300_defs.h)
ownHeaders=(msgQ.h sis8300sim.h tevra.h tevraComm.h tevraCommStats.h tevraCommVersion.h)

# site MODULE MARKER HEADER...: a module whose include/ holds copies of the headers, the first
# of them defining a string with the marker in every unit that includes it.
site() {
  local module=$scratch/$1 marker=$2 first=$3
  shift 2
  mkdir -p "$module/include"
  for h in "$@"; do cp "$root/interfaces/$h" "$module/include/"; done
  sed -i "0,/^#define INC_/s//static const char *const siteMarker_${marker} __attribute__((used)) = \"${marker}\";\n&/" \
    "$module/include/$first"
  grep -q "$marker" "$module/include/$first" || fail "no marker in $module/include/$first"
}
site kestLinkora KESTLINKORA_SITE_MARKER "${hostHeaders[@]}"
site sis8300drv SIS8300DRV_SITE_MARKER "${driverHeaders[@]}"

# checkInstall PREFIX LIBDIR: the site's headers compiled in, no stand-in host, only own headers.
checkInstall() {
  local prefix=$1 libDir=$2 what=$3 installed
  grep -aq KESTLINKORA_SITE_MARKER "$libDir/libtevraComm.so" ||
    fail "$what: libtevraComm was not built with the site's host framework headers"
  grep -aq SIS8300DRV_SITE_MARKER "$libDir/libtevraComm.so" ||
    fail "$what: libtevraComm was not built with the site's driver header"
  ! compgen -G "$libDir/libkestHost.so*" >/dev/null || fail "$what: the stand-in host was built"
  installed=$(cd "$prefix/include" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
  [ "$installed" = "$(printf '%s ' "${ownHeaders[@]}")" ] ||
    fail "$what: include/ holds '$installed', not only the module's own headers"
  echo "$what: built with the site's headers, installs only its own"
}

# CMake: the site's modules named on the command line, a quick unoptimised build without tests.
cmake -S "$root" -B "$scratch/build" -DEPICS_BASE="$base" -DKESTLINKORA="$scratch/kestLinkora" \
  -DSIS8300DRV="$scratch/sis8300drv" -DTEVRA_BUILD_TESTS=OFF -DTEVRA_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=None >/dev/null
cmake --build "$scratch/build" -j"$jobs" >"$scratch/cmake.log" 2>&1 || { tail -30 "$scratch/cmake.log"; fail "CMake build"; }
cmake --install "$scratch/build" --prefix "$scratch/cmake" >/dev/null
arch=$(sed -n 's/^EPICS_HOST_ARCH:STRING=//p' "$scratch/build/CMakeCache.txt")
checkInstall "$scratch/cmake" "$scratch/cmake/lib/$arch" "CMake"

# EPICS make: the site's modules in configure/RELEASE.local, in a copy of the tree.
mkdir -p "$scratch/module"
(cd "$root" && git ls-files -co --exclude-standard 2>/dev/null || find . -type f -not -path './.git/*') |
  (cd "$root" && while read -r f; do [ -f "$f" ] && echo "$f"; done) |
  (cd "$root" && tar cf - -T -) | tar xf - -C "$scratch/module"
cat >"$scratch/module/configure/RELEASE.local" <<REL
KESTLINKORA=$scratch/kestLinkora
SIS8300DRV=$scratch/sis8300drv
EPICS_BASE=$base
REL
printf "HOST_OPT = NO\nCROSS_COMPILER_TARGET_ARCHS =\n" >"$scratch/module/configure/CONFIG_SITE.local"
make -C "$scratch/module" -j"$jobs" >"$scratch/make.log" 2>&1 || { tail -30 "$scratch/make.log"; fail "EPICS make"; }
checkInstall "$scratch/module" "$scratch/module/lib/$arch" "EPICS make"
