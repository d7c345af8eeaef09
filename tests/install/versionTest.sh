#!/usr/bin/env bash
# One release everywhere, and a version that names the code. The release: tevraCommVersion.h
# of the CMake build, CMake's project version, the pkg-config files and RELEASE_NOTES.md (its
# newest release; every release dated; "Unreleased" only above them). The code's version: the
# header's, which the registration line, tevraCommReport and kestIoc --version print, is the
# release or the release with a commit. Then the header as both builds make it (EPICS make's
# own rule, CMake's script) in a scratch git checkout: at the release's tag, changed, a commit
# later, without the tag (counted from the release commit), with neither, without .git (a
# tarball) and as a tarball inside another checkout.
#   versionTest.sh SOURCE_DIR BUILD_DIR CMAKE_PROJECT_VERSION EPICS_BASE KEST_IOC
# SPDX-License-Identifier: MIT
set -euo pipefail
root=$1 build=$2 cmakeVersion=$3 base=$4 kestIoc=$5
scratch=$(mktemp -d /tmp/tevraVersionXXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# The release a header says, checked to be consistent within itself.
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
sourceVersion() { sed -n 's/^#define TEVRACOMM_SOURCE_VERSION "\(.*\)"$/\1/p' "$1"; }

version=$(headerVersion "$build/include/tevraCommVersion.h")
same() { [ "$2" = "$version" ] || fail "$1 says '$2', tevraCommVersion.h says '$version'"; }
same "CMake's project" "$cmakeVersion"
same "pkg-config --modversion" "$(PKG_CONFIG_PATH=$build/pkgconfig pkg-config --modversion tevraComm)"
same "kestHost.pc" "$(PKG_CONFIG_PATH=$build/pkgconfig pkg-config --modversion kestHost)"

# The release notes: newest first, each release with its date, changes since under Unreleased.
notes=$root/RELEASE_NOTES.md
same "RELEASE_NOTES.md's newest release" \
  "$(sed -n 's/^## libtevraComm \([0-9.]*\)$/\1/p' "$notes" | head -1)"
problems=$(awk '
  /^## / { if (release) print "no Released YYYY-MM-DD. line under " release; release = ""; n++
           if ($0 == "## Unreleased") { if (n > 1) print "Unreleased is not the first heading" }
           else if ($0 ~ /^## libtevraComm [0-9]+[.][0-9]+[.][0-9]+$/) release = $0
           else print "a heading neither a release nor Unreleased: " $0
           next }
  release && NF { if ($0 !~ /^Released [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9][.]/)
                    print "no Released YYYY-MM-DD. line under " release
                  release = "" }
  END { if (release) print "no Released YYYY-MM-DD. line under " release }' "$notes")
[ -z "$problems" ] || fail "RELEASE_NOTES.md: $problems"

# What the library and the program print: the code's version.
code=$(sourceVersion "$build/include/tevraCommVersion.h")
[[ $code = "$version" || $code = "$version+"?* ]] ||
  fail "tevraCommVersion.h names the code '$code', not the release $version or the release with a commit"
printf 'tevraCommReport\n' >"$scratch/report.cmd"
out=$("$kestIoc" "$scratch/report.cmd" </dev/null 2>&1) || fail "kestIoc: $out"
printed() { [ "$2" = "$code" ] || fail "$1 says '$2', tevraCommVersion.h names the code '$code'"; }
printed "the registration line" "$(head -1 <<<"$out" | sed -n 's/^libtevraComm //p')"
printed "tevraCommReport's first line" "$(sed -n '/^tevraCommReport$/{n;s/^libtevraComm //p}' <<<"$out")"
printed "kestIoc --version" "$("$kestIoc" --version | sed -n 's/^kestIoc (libtevraComm \(.*\))$/\1/p')"

command -v git >/dev/null || { echo "no git: the commit's part of the version not checked"; exit 0; }

# A scratch checkout of what makes the header, in a folder of its own.
tree=$scratch/outer/tree
mkdir -p "$tree/src" "$tree/scripts" "$tree/cmake"
cp -r "$root/configure" "$tree/"
cp "$root/src/Makefile" "$root/src/tevraCommVersion.h.in" "$root"/src/*.dbd "$tree/src/"
cp "$root/scripts/source-version.sh" "$tree/scripts/"
cp "$root/cmake/Version.cmake" "$tree/cmake/"
rm -f "$tree"/configure/*.local
echo "EPICS_BASE=$base" >"$tree/configure/RELEASE.local"
printf 'O.*/\n/configure/*.local\n' >"$tree/.gitignore"
git_() { git -C "$1" -c user.name=versionTest -c user.email=versionTest@localhost \
           -c init.defaultBranch=main "${@:2}"; }
git_ "$tree" init -q
git_ "$tree" add -A
git_ "$tree" commit -qm "Version $version"
git_ "$tree" tag -a "v$version" -m "Version $version"

unset EPICS_HOST_ARCH
arch=$(perl "$base/lib/perl/EpicsHostArch.pl" 2>/dev/null || perl "$base/startup/EpicsHostArch.pl")
mkdir -p "$tree/src/O.$arch"
# The code's version in the header each build makes in the scratch tree, the same in both.
generated() {
  make -s -C "$tree/src/O.$arch" -f ../Makefile TOP=../.. T_A="$arch" ../O.Common/tevraCommVersion.h \
    >"$scratch/make.log" 2>&1 || fail "EPICS make does not make tevraCommVersion.h: $(cat "$scratch/make.log")"
  same "EPICS make's tevraCommVersion.h" "$(headerVersion "$tree/src/O.Common/tevraCommVersion.h")"
  cmake -DTEVRA_VERSION_HEADER="$scratch/cmake.h" -P "$tree/cmake/Version.cmake" ||
    fail "cmake -P cmake/Version.cmake does not make tevraCommVersion.h"
  same "CMake's tevraCommVersion.h" "$(headerVersion "$scratch/cmake.h")"
  local make cmake
  make=$(sourceVersion "$tree/src/O.Common/tevraCommVersion.h") cmake=$(sourceVersion "$scratch/cmake.h")
  [ "$make" = "$cmake" ] || fail "EPICS make names the code '$make', CMake '$cmake'"
  echo "$make"
}
commit() { git_ "$tree" rev-parse --short HEAD; }
expect() {
  local got
  got=$(generated)
  [ "$got" = "$2" ] || fail "$1: the header names the code '$got', not '$2'"
  echo "$1: $got"
}

expect "at the release's tag" "$version"
echo "# a change" >>"$tree/src/tevraComm.dbd"
expect "a tracked file changed" "$version+0.g$(commit).dirty"
git_ "$tree" commit -qam "A change"
expect "a commit after the release" "$version+1.g$(commit)"
git_ "$tree" tag -d "v$version" >/dev/null
expect "a clone without the release's tag" "$version+1.g$(commit)"
git_ "$tree" checkout -q --orphan unreleased
git_ "$tree" commit -qm "Not a release"
expect "neither the tag nor the release commit in reach" "$version+g$(commit)"
rm -rf "$tree/.git"
expect "a tarball" "$version"
git_ "$scratch/outer" init -q
git_ "$scratch/outer" commit -q --allow-empty -m "Another project"
expect "a tarball inside another checkout" "$version"
echo "release $version everywhere; this build names the code $code"
