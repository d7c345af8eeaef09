#!/usr/bin/env bash
# One version everywhere: tevraCommVersion.h of the CMake build, CMake's project version, the
# pkg-config file, the header EPICS make generates (its own rule, in a scratch copy of
# configure/ and src/), the line of tevraCommReport and of the registration, kestIoc --version
# and the newest entry of RELEASE_NOTES.md.
#   versionTest.sh SOURCE_DIR BUILD_DIR CMAKE_PROJECT_VERSION EPICS_BASE KEST_IOC
# SPDX-License-Identifier: MIT
set -euo pipefail
root=$1 build=$2 cmakeVersion=$3 base=$4 kestIoc=$5
scratch=$(mktemp -d /tmp/tevraVersionXXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# The version a header says, checked to be consistent within itself.
headerVersion() {
  local header=$1 v r m s
  v=$(sed -n 's/^#define TEVRACOMM_VERSION \([0-9]*\)$/\1/p' "$header")
  r=$(sed -n 's/^#define TEVRACOMM_REVISION \([0-9]*\)$/\1/p' "$header")
  m=$(sed -n 's/^#define TEVRACOMM_MODIFICATION \([0-9]*\)$/\1/p' "$header")
  s=$(sed -n 's/^#define TEVRACOMM_VERSION_STRING "\(.*\)"$/\1/p' "$header")
  [ -n "$v" ] && [ -n "$r" ] && [ -n "$m" ] && [ "$s" = "$v.$r.$m" ] ||
    fail "$header: version macros '$v' '$r' '$m' and string '$s' disagree"
  echo "$s"
}
version=$(headerVersion "$build/include/tevraCommVersion.h")
same() { [ "$2" = "$version" ] || fail "$1 says '$2', tevraCommVersion.h says '$version'"; }

same "CMake's project" "$cmakeVersion"
same "pkg-config --modversion" "$(PKG_CONFIG_PATH=$build/pkgconfig pkg-config --modversion tevraComm)"
same "kestHost.pc" "$(PKG_CONFIG_PATH=$build/pkgconfig pkg-config --modversion kestHost)"

mkdir -p "$scratch/src"
cp -r "$root/configure" "$scratch/"
cp "$root/src/Makefile" "$root/src/tevraCommVersion.h.in" "$root"/src/*.dbd "$scratch/src/"
echo "EPICS_BASE=$base" >"$scratch/configure/RELEASE.local"
# The header alone, made in an architecture's pass as EPICS make's own rules run it.
unset EPICS_HOST_ARCH
arch=$(perl "$base/lib/perl/EpicsHostArch.pl" 2>/dev/null || perl "$base/startup/EpicsHostArch.pl")
mkdir -p "$scratch/src/O.$arch"
make -s -C "$scratch/src/O.$arch" -f ../Makefile TOP=../.. T_A="$arch" ../O.Common/tevraCommVersion.h \
  >"$scratch/make.log" 2>&1 || fail "EPICS make does not make tevraCommVersion.h: $(cat "$scratch/make.log")"
same "EPICS make's tevraCommVersion.h" "$(headerVersion "$scratch/src/O.Common/tevraCommVersion.h")"

printf 'tevraCommReport\n' >"$scratch/report.cmd"
out=$("$kestIoc" "$scratch/report.cmd" </dev/null 2>&1) || fail "kestIoc: $out"
same "the registration line" "$(head -1 <<<"$out" | sed -n 's/^libtevraComm //p')"
same "tevraCommReport's first line" \
  "$(sed -n '/^tevraCommReport$/{n;s/^libtevraComm //p}' <<<"$out")"
same "kestIoc --version" "$("$kestIoc" --version | sed -n 's/^kestIoc (libtevraComm \(.*\))$/\1/p')"
same "RELEASE_NOTES.md's newest entry" \
  "$(sed -n 's/^## libtevraComm \([0-9.]*\)$/\1/p' "$root/RELEASE_NOTES.md" | head -1)"
echo "version $version everywhere"
