#!/usr/bin/env bash
# The two installs alike: the module installed by cmake --install and built by EPICS make (in a
# scratch copy of the tree) name and version their libraries the same way (libX.so.<version>,
# its soname, libX.so linking to it, libX.a), and a makeBaseApp IOC application built with
# STATIC_BUILD=YES links against either and runs: the transport, the device support, the
# simulated card and the stand-in host all inside the program, no libtevraComm loaded at run time.
#   staticIocTest.sh SOURCE_DIR BUILD_DIR EPICS_BASE   (JOBS: parallel jobs, default: the cores)
# SPDX-License-Identifier: MIT
set -euo pipefail
root=$1 build=$2 base=$3
jobs=${JOBS:-$(nproc)}
unset EPICS_HOST_ARCH KESTLINKORA SIS8300DRV
export USER="${USER:-$(id -un)}"  # makeBaseApp.pl asks for it when it is not set
scratch=$(mktemp -d /tmp/tevraStaticXXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
arch=$(perl "$base/lib/perl/EpicsHostArch.pl" 2>/dev/null || perl "$base/startup/EpicsHostArch.pl")
version=$(sed -n 's/^TEVRACOMM_\(VERSION\|REVISION\|MODIFICATION\) *= *\([0-9]*\)$/\2/p' \
  "$root/configure/CONFIG_TEVRACOMM_VERSION" | paste -sd.)

cmake --install "$build" --prefix "$scratch/cmake" >/dev/null
mkdir -p "$scratch/make"
(cd "$root" && git ls-files -co --exclude-standard 2>/dev/null || find . -type f -not -path './.git/*') |
  (cd "$root" && while read -r f; do [ -f "$f" ] && echo "$f"; done) |
  (cd "$root" && tar cf - -T -) | tar xf - -C "$scratch/make"
echo "EPICS_BASE=$base" >"$scratch/make/configure/RELEASE.local"
printf "HOST_OPT = NO\nCROSS_COMPILER_TARGET_ARCHS =\n" >"$scratch/make/configure/CONFIG_SITE.local"
make -C "$scratch/make" -j"$jobs" >"$scratch/make.log" 2>&1 || { tail -30 "$scratch/make.log"; fail "EPICS make"; }

# libraries INSTALL: each library's files and the soname of its shared form, one line each.
libraries() {
  local dir=$1/lib/$arch lib
  for lib in tevraComm devTevraComm sis8300sim kestHost; do
    [ -f "$dir/lib$lib.a" ] || fail "$1: no lib$lib.a"
    [ "$(readlink "$dir/lib$lib.so")" = "lib$lib.so.$version" ] ||
      fail "$1: lib$lib.so does not link to lib$lib.so.$version"
    echo "lib$lib: $(readelf -d "$dir/lib$lib.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  done
}
[ "$(libraries "$scratch/cmake")" = "$(libraries "$scratch/make")" ] ||
  fail "the installs name their libraries differently: $(libraries "$scratch/cmake") / $(libraries "$scratch/make")"
grep -q "^libtevraComm: libtevraComm.so.$version$" <<<"$(libraries "$scratch/cmake")" ||
  fail "soname of libtevraComm: $(libraries "$scratch/cmake")"

# A static IOC application on each install: configures a simulated card's channel, streams from
# it through the stand-in host and reports.
cat >"$scratch/st.cmd" <<'CMD'
dbLoadDatabase("../../dbd/demo.dbd")
demo_registerRecordDeviceDriver(pdbbase)
sis8300SimAdd "/dev/sis8300-0" "rate=200"
tevraCommConfig(0, "/dev/sis8300-0", 0x4321, 125000000, 20)
kestStart 0 240
kestWatch 1
kestStop 0
tevraCommReport
CMD
for install in cmake make; do
  app=$scratch/app-$install
  mkdir -p "$app"
  (cd "$app" && "$base/bin/$arch/makeBaseApp.pl" -t ioc demo &&
   "$base/bin/$arch/makeBaseApp.pl" -i -t ioc -a "$arch" -p demo demo) >/dev/null
  sed -i "/^EPICS_BASE *=/i TEVRACOMM=$scratch/$install" "$app/configure/RELEASE"
  printf "STATIC_BUILD = YES\nCROSS_COMPILER_TARGET_ARCHS =\n" >>"$app/configure/CONFIG_SITE"
  sed -i '/^demo_DBD += base.dbd/a demo_DBD += tevraComm.dbd devTevraComm.dbd sis8300sim.dbd kestHost.dbd' \
    "$app/demoApp/src/Makefile"
  sed -i '/^demo_LIBS += $(EPICS_BASE_IOC_LIBS)/i demo_LIBS += devTevraComm tevraComm sis8300sim kestHost' \
    "$app/demoApp/src/Makefile"
  make -C "$app" -j"$jobs" >"$scratch/app-$install.log" 2>&1 ||
    { tail -30 "$scratch/app-$install.log"; fail "a STATIC_BUILD=YES IOC against the $install install"; }
  program=$app/bin/$arch/demo
  ! ldd "$program" | grep -E 'lib(tevraComm|devTevraComm|sis8300sim|kestHost|Com)\.so' ||
    fail "the static IOC against the $install install loads shared libraries of the module or Base"
  mkdir -p "$app/iocBoot/iocdemo"
  out=$(cd "$app/iocBoot/iocdemo" && "$program" "$scratch/st.cmd" </dev/null 2>&1) ||
    fail "the static IOC against the $install install: $out"
  grep -Eq "^libtevraComm $version(\+\S+)?$" <<<"$out" || fail "$install: no version line: $out"
  grep -Eq "ch0 bpm [1-9]" <<<"$out" || fail "the static IOC against the $install install streamed nothing: $out"
  echo "$install install: a STATIC_BUILD=YES IOC links and streams"
done
echo "both installs: libraries $(libraries "$scratch/cmake" | tr '\n' ' ')"
