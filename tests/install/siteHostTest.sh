#!/usr/bin/env bash
# The site's host framework and driver: a host framework module holding exactly the five host
# headers and a small library of its own (registry id, hardware time and an IOC shell command that
# streams through the transport), and a driver package holding exactly sis8300_defs.h, written by
# hand in site/ from the host's and the driver's lists of names, each header copy carrying a marker
# string. The module, built against both by CMake (-DKESTLINKORA= -DSIS8300DRV=, the stand-in host
# asked for, so that the install test runs on it) and by EPICS make (configure/RELEASE.local), and
# by EPICS make against each one named alone (the other side from the stand-ins), must have
# compiled the site's headers (the marker in its library), build no stand-in host where the host
# module is named unless asked, and install only its own headers and the stand-ins of the side not
# named. A makeBaseApp IOC application that names the site's host framework links the EPICS make
# build against both (with the lines docs/using-in-an-ioc.md gives for it) and streams from a
# simulated card through the site's library; naming the build on the host stand-ins, its make
# stops with one line.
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
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=iocApp.sh
. "$here/iocApp.sh"
arch=$(hostArch "$base")
export USER="${USER:-$(id -un)}"  # makeBaseApp.pl asks for it when it is not set

hostHeaders=(drvKestLinkora.h drvKestLinkoraIO.h linkora.h kestProto.h kestStream.h)
driverHeaders=(sis8300_defs.h)
ownHeaders=(msgQ.h sis8300sim.h tevra.h tevraAPI.h tevraComm.h tevraCommStats.h tevraCommVersion.h
            tevraStaticAssert.h)

# site MODULE MARKER HEADER...: the module of site/MODULE, its include/ exactly those headers,
# the first of them defining a string with the marker in every unit that includes it.
site() {
  local module=$scratch/$1 source=$here/site/$1 marker=$2 first=$3
  shift 2
  mkdir -p "$module/include"
  for h in "$@"; do cp "$source/include/$h" "$module/include/$h"; done
  sed -i "0,/^#define [A-Z0-9_]*_H$/s//static const char *const siteMarker_${marker} __attribute__((used)) = \"${marker}\";\n&/" \
    "$module/include/$first"
  grep -q "$marker" "$module/include/$first" || fail "no marker in $module/include/$first"
  [ "$(ls "$module/include" | wc -l)" -eq $# ] || fail "$module/include holds more than $*"
  [ "$(ls "$source/include" | wc -l)" -eq $# ] || fail "site/$1 has other headers than $*"
}
site kestLinkora KESTLINKORA_SITE_MARKER "${hostHeaders[@]}"
site sis8300drv SIS8300DRV_SITE_MARKER "${driverHeaders[@]}"
# The host framework's library and its .dbd, on the Base's libCom.
mkdir -p "$scratch/kestLinkora/lib/$arch" "$scratch/kestLinkora/dbd"
cc -shared -fPIC -o "$scratch/kestLinkora/lib/$arch/libdrvKestLinkora.so" \
  "$here/site/kestLinkora/src/drvKestLinkora.c" -I"$scratch/kestLinkora/include" \
  -I"$base/include" -I"$base/include/os/Linux" -I"$base/include/compiler/gcc" \
  -L"$base/lib/$arch" -lCom -Wl,-rpath,"$base/lib/$arch" || fail "the site host's library"
cp "$here/site/kestLinkora/src/drvKestLinkora.dbd" "$scratch/kestLinkora/dbd/"

# checkInstall PREFIX LIBDIR WHAT HOST DRIVER [STANDIN]: the site's headers compiled in for each
# side named (HOST, DRIVER: yes or no), the stand-in host built only without the site's host or
# when asked (STANDIN yes), and include/ holding the module's own headers, the stand-in host's
# where it is built and the stand-ins of a side not named.
checkInstall() {
  local prefix=$1 libDir=$2 what=$3 host=$4 driver=$5 standin=${6:-} installed
  local expected=("${ownHeaders[@]}")
  [ -n "$standin" ] || { [ "$host" = yes ] && standin=no || standin=yes; }
  if [ "$host" = yes ]; then
    grep -aq KESTLINKORA_SITE_MARKER "$libDir/libtevraComm.so" ||
      fail "$what: libtevraComm was not built with the site's host framework headers"
  else
    expected+=("${hostHeaders[@]}")
  fi
  if [ "$standin" = yes ]; then
    expected+=(kestHost.h)
    compgen -G "$libDir/libkestHost.so*" >/dev/null || fail "$what: no stand-in host"
  else
    ! compgen -G "$libDir/libkestHost.so*" >/dev/null || fail "$what: the stand-in host was built"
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

# CMake: the site's modules named on the command line, a quick unoptimised build without tests,
# with the stand-in host (against the site's headers) for the install test's IOC.
cmake -S "$root" -B "$scratch/build" -DEPICS_BASE="$base" -DKESTLINKORA="$scratch/kestLinkora" \
  -DSIS8300DRV="$scratch/sis8300drv" -DTEVRA_BUILD_TESTS=OFF -DTEVRA_BUILD_BENCH=OFF \
  -DTEVRACOMM_STANDIN_HOST=ON -DCMAKE_BUILD_TYPE=None >/dev/null
cmake --build "$scratch/build" -j"$jobs" >"$scratch/cmake.log" 2>&1 || { tail -30 "$scratch/cmake.log"; fail "CMake build"; }
cmake --install "$scratch/build" --prefix "$scratch/cmake" >/dev/null
checkInstall "$scratch/cmake" "$scratch/cmake/lib/$arch" "CMake, both named" yes yes yes
"$here/installTest.sh" "$scratch/build" "$arch" "$base/lib/$arch" cc | tail -1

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

# A makeBaseApp IOC application on the site's host framework: the module built against both, the
# site's lines of docs/using-in-an-ioc.md (its RELEASE line and its _LIBS line), the simulated
# card; it streams through the site's library after iocInit, Channel Access on loopback.
siteLines() {  # the lines of the page's blocks tagged $1 that this test runs
  python3 - "$root/tests/docs" "$root/docs/using-in-an-ioc.md" "$1" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import docBlocks
for b in docBlocks.blocks(sys.argv[2]):
    if b.runBy == "tests/install/siteHostTest.sh" and b.tag == sys.argv[3]:
        print("\n".join(b.lines))
PY
}
release=$(siteLines "make configure/RELEASE") libs=$(siteLines "make xxxApp/src/Makefile")
grep -q KESTLINKORA <<<"$release" && grep -q _LIBS <<<"$libs" ||
  fail "docs/using-in-an-ioc.md gives no site lines: '$release' '$libs'"
app=$scratch/app
iocApplication "$base" "$app" "$scratch/module-both"
while read -r line; do
  sed -i "/^EPICS_BASE *=/i ${line//\/path\/to\/kestLinkora/$scratch/kestLinkora}" "$app/configure/RELEASE"
done <<<"$release"
printf "CROSS_COMPILER_TARGET_ARCHS =\n" >"$app/configure/CONFIG_SITE.local"  # as the module's build
makefile=$app/demoApp/src/Makefile
sed -i '/^demo_DBD += base.dbd/a demo_DBD += tevraComm.dbd sis8300sim.dbd drvKestLinkora.dbd' "$makefile"
sed -i '/^demo_LIBS += $(EPICS_BASE_IOC_LIBS)/i demo_LIBS += sis8300sim tevraComm' "$makefile"
while read -r line; do
  sed -i "/^demo_LIBS += \$(EPICS_BASE_IOC_LIBS)/i ${line//xxx/demo}" "$makefile"
done <<<"$libs"
make -C "$app" -j"$jobs" >"$scratch/app.log" 2>&1 || { tail -30 "$scratch/app.log"; fail "the site's IOC application"; }
cat >"$app/st.cmd" <<'CMD'
epicsEnvSet("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1")
epicsEnvSet("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO")
epicsEnvSet("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1")
epicsEnvSet("EPICS_CA_AUTO_ADDR_LIST", "NO")
epicsEnvSet("EPICS_CA_ADDR_LIST", "127.0.0.1")
dbLoadDatabase("dbd/demo.dbd")
demo_registerRecordDeviceDriver(pdbbase)
sis8300SimAdd "/dev/sis8300-0" "rate=200"
tevraCommConfig 0 "/dev/sis8300-0" 0x4321 125000000 20
iocInit
siteStream 0 240 20
CMD
net=()
unshare -n sh -c 'ip link set lo up' 2>/dev/null && net=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
out=$(cd "$app" && timeout 60 "${net[@]}" "bin/$arch/demo" st.cmd </dev/null 2>&1) ||
  fail "the site's IOC: $out"
grep -qx "siteStream: channel 0: 20 stream replies of 240 samples" <<<"$out" ||
  fail "the site's IOC streamed nothing: $out"
! grep -q libkestHost <<<"$(ldd "$app/bin/$arch/demo")" || fail "the site's IOC loads the stand-in host"
echo "the site's IOC application: $(grep '^siteStream:' <<<"$out")"

# The same application naming the build on the stand-in host headers stops with one line.
sed -i "s|^TEVRACOMM=.*|TEVRACOMM=$scratch/module-driver|" "$app/configure/RELEASE"
refusesStandinHost "$app" "the EPICS make build on the stand-in host"
