#!/usr/bin/env bash
# cmake --install of the build into a fresh prefix: the EPICS module layout, run paths that find
# the module's and the Base's libraries, the installed kestIoc through iocInit with the installed
# records (the shared template and the substitutions example), programs linked with pkg-config
# (shared and static libraries), and the simulator preloaded into an unrelated program. Built
# against the site's host framework or driver (KESTLINKORA, SIS8300DRV in the build's cache), the
# install holds none of the stand-ins it replaced, and its configure/RELEASE.local names the
# site's modules.
#   installTest.sh BUILD_DIR EPICS_HOST_ARCH EPICS_LIB_DIR CC [C flags...]
# SPDX-License-Identifier: MIT
set -euo pipefail
build=$1 arch=$2 epicsLib=$3
shift 3
cc=("$@")
prefix=$(mktemp -d /tmp/tevraInstallXXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# site MODULE HEADER: the stand-in HEADER installed exactly when the build names no MODULE, and
# the module named in the installed RELEASE.local when it does.
site() {
  local module=$1 header=$2 path
  path=$(cached "$module")
  if [ -z "$path" ]; then
    [ -e "$prefix/include/$header" ] || fail "the stand-in $header not installed"
  else
    [ ! -e "$prefix/include/$header" ] || fail "the stand-in $header installed beside $module"
    grep -qx "$module = $path" "$prefix/configure/RELEASE.local" ||
      fail "configure/RELEASE.local does not name $module=$path"
  fi
}
site KESTLINKORA drvKestLinkora.h
site SIS8300DRV sis8300_defs.h

libs=(tevraComm devTevraComm sis8300sim kestHost)
libFiles=()
for lib in "${libs[@]}"; do libFiles+=("lib/$arch/lib$lib.so" "lib/$arch/lib$lib.a"); done
for f in "${libFiles[@]}" bin/$arch/kestIoc include/tevraComm.h include/sis8300sim.h \
         include/kestHost.h dbd/tevraComm.dbd dbd/devTevraComm.dbd \
         dbd/sis8300sim.dbd dbd/kestHost.dbd dbd/kestIoc.dbd db/kestIoc.db \
         db/tevraCommChannel.db db/tevraCommShared.db db/tevraCommChannels.substitutions \
         db/tevraCommIoc.substitutions db/tevraCommChannel_settings.req \
         db/tevraCommShared_settings.req iocsh/tevraComm.iocsh op/bob/tevraCommChannel.bob \
         op/bob/tevraCommShared.bob include/tevraStaticAssert.h cfg/CONFIG_TEVRACOMM_HOST \
         lib/$arch/pkgconfig/tevraComm.pc lib/$arch/pkgconfig/devTevraComm.pc \
         lib/$arch/pkgconfig/kestHost.pc configure/RELEASE configure/RELEASE.local \
         configure/CONFIG_TEVRACOMM_VERSION; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done

runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
for lib in "${libs[@]}"; do
  [ "$(runpath "$prefix/lib/$arch/lib$lib.so")" = "\$ORIGIN:$epicsLib" ] ||
    fail "lib$lib.so run path: $(runpath "$prefix/lib/$arch/lib$lib.so")"
done
[ "$(runpath "$prefix/bin/$arch/kestIoc")" = "\$ORIGIN/../../lib/$arch:$epicsLib" ] ||
  fail "kestIoc run path: $(runpath "$prefix/bin/$arch/kestIoc")"

deps=$(ldd "$prefix/bin/$arch/kestIoc")
! grep -q "not found" <<<"$deps" || fail "kestIoc: $deps"
grep -q "libtevraComm.so.* => $prefix/bin/$arch/../../lib/$arch/" <<<"$deps" || fail "kestIoc takes another libtevraComm: $deps"
[ "$(grep -c 'libCom\.so' <<<"$deps")" -eq 1 ] || fail "kestIoc loads more than one libCom: $deps"

# The installed IOC from its top, Channel Access on loopback in a private network if possible.
cat >"$prefix/st.cmd" <<'CMD'
epicsEnvSet("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1")
epicsEnvSet("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO")
epicsEnvSet("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1")
epicsEnvSet("EPICS_CA_AUTO_ADDR_LIST", "NO")
epicsEnvSet("EPICS_CA_ADDR_LIST", "127.0.0.1")
dbLoadDatabase("dbd/kestIoc.dbd")
kestIoc_registerRecordDeviceDriver(pdbbase)
dbLoadRecords("db/kestIoc.db", "P=installed:")
dbLoadRecords("$(TEVRACOMM)/db/tevraCommShared.db", "P=installed:")
dbLoadTemplate("$(TEVRACOMM)/db/tevraCommChannels.substitutions")
sis8300SimAdd "/dev/sis8300-0" "rate=200"
tevraCommConfig 0 "/dev/sis8300-0" 0x4321 125000000 20
iocInit
kestStart 0 240
kestWatch 1
kestStop 0
dbl
CMD
net=()
unshare -n sh -c 'ip link set lo up' 2>/dev/null && net=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
out=$(cd "$prefix" && TEVRACOMM=$prefix "${net[@]}" bin/"$arch"/kestIoc st.cmd </dev/null 2>&1) ||
  fail "installed kestIoc: $out"
grep -q "iocRun: All initialization complete" <<<"$out" || fail "no iocInit: $out"
grep -Eq "ch0 bpm [1-9]" <<<"$out" || fail "installed kestIoc streamed nothing: $out"
for record in installed:digiMaxDiff tevraComm:ch0:state tevraComm:ch24:reads; do
  grep -qx "$record" <<<"$out" || fail "the installed records lack $record: $out"
done

# A program built with nothing but pkg-config's flags links and runs: tevraComm.pc requires the
# host's library, here the stand-in's kestHost.pc.
export PKG_CONFIG_PATH=$prefix/lib/$arch/pkgconfig
cat >"$prefix/find.c" <<'C'
#include <stdio.h>
#include "registry.h"
#include "tevraComm.h"
int main(void)
{
    pvar_func_tevraCommRegistrar();
    puts(registryFind((void *)drvKestLinkoraRegistryId, "drvTevraCommIO") ? "found" : "missing");
    return 0;
}
C
# shellcheck disable=SC2046
"${cc[@]}" -o "$prefix/find" "$prefix/find.c" $(pkg-config --cflags --libs tevraComm) ||
  fail "pkg-config flags do not link"
[ "$("$prefix/find" | tail -1)" = found ] || fail "the pkg-config program does not find the table"

# With --static the same C program links the static libraries (the only ones in the folder named
# first), the device support's too: libtevraComm.a needs the C++ runtime, which --static adds.
mkdir "$prefix/static" && cp "$prefix/lib/$arch/"*.a "$prefix/static/"
# shellcheck disable=SC2046
"${cc[@]}" -o "$prefix/find-static" "$prefix/find.c" -L"$prefix/static" \
  $(pkg-config --static --cflags --libs devTevraComm) || fail "pkg-config --static flags do not link"
! readelf -d "$prefix/find-static" | grep -q 'libtevraComm\.so' ||
  fail "the program linked with --static loads libtevraComm.so"
[ "$("$prefix/find-static" | tail -1)" = found ] ||
  fail "the program linked with --static does not find the table"

# The README's LD_PRELOAD recipe leaves other programs in that shell working.
[ "$(LD_PRELOAD="$prefix/lib/$arch/libsis8300sim.so" sh -c 'echo ok')" = ok ] ||
  fail "a program with the simulator preloaded"
echo "install layout, run paths, installed IOC, pkg-config (shared and static) and preload: all good"
