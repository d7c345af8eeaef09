#!/usr/bin/env bash
# Builds an EPICS Base once into the user's cache and prints where it is (the last line of
# output). With no argument: 7.0.3.1 from Debian's source package epics-base, for linux-x86_64
# and linux-x86; with 3.14.12.8, 3.15.9 or 7.0.8.1: that release from its archive
# epics-base-R<release>.tar.gz in the archive folder, for linux-x86_64. Only libcom, ca and
# database. The archive folder: --archives DIR, else $EPICS_BASE_ARCHIVES; the archives are
# the EPICS releases' source archives, as the EPICS project publishes them.
#   scripts/epics-base.sh [--archives DIR] [release]
# SPDX-License-Identifier: MIT
set -euo pipefail

archives=${EPICS_BASE_ARCHIVES:-}
if [ "${1:-}" = --archives ]; then
  [ $# -ge 2 ] && [ -d "$2" ] || { echo "epics-base.sh: --archives needs a folder: ${2:-}" >&2; exit 2; }
  archives=$2
  shift 2
fi
release=${1:-7.0.3.1}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tevraComm
base=$cache/base-$release
stamp=$base/.tevraComm-built
mkdir -p "$cache"

# One builder at a time per release; the stamp marks a finished build.
exec 9>"$cache/base-$release.lock"
flock 9
if [ -f "$stamp" ]; then
  echo "$base"
  exit 0
fi

log() { echo "epics-base.sh: $*" >&2; }
rm -rf "$base" "$base.src"
mkdir -p "$base.src"

fetch_debian() {
  # A private source list, so the machine's own apt set-up stays as it is.
  local apt=$base.src/apt mirror
  mirror=$(grep -rhoE '^(URIs:|deb) +\S*' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null |
           grep -oE 'https?://\S+/debian/?$' | head -1 || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  mkdir -p "$apt/lists/partial"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main" \
    >"$apt/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=-
              -o "Dir::State::Lists=$apt/lists")
  apt-get "${opts[@]}" update -qq
  (cd "$base.src" && apt-get "${opts[@]}" source -qq "epics-base=$release-4" >/dev/null 2>&1)
  mv "$base.src/epics-base-$release" "$base"
}

fetch_archive() {
  local tarball=$archives/epics-base-R$release.tar.gz
  [ -n "$archives" ] ||
    { log "EPICS Base $release needs its source archive epics-base-R$release.tar.gz: set EPICS_BASE_ARCHIVES or --archives DIR to the folder holding it"; exit 1; }
  [ -f "$tarball" ] ||
    { log "no archive $tarball: name the folder holding it with --archives DIR"; exit 1; }
  tar xzf "$tarball" -C "$base.src"
  mv "$base.src/epics-base-R$release" "$base"
}

if [ "$release" = 7.0.3.1 ]; then fetch_debian; else fetch_archive; fi
rm -rf "$base.src"

# Only what an IOC needs: no PVA modules, and 3.14's portable CA server does not build with
# current compilers.
case $release in
  7.*)    sed -i -E '/^SUBMODULES \+= (pvData|pvAccess|normativeTypes|pvaClient|pvDatabase|pva2pva)/d' \
            "$base/modules/Makefile" ;;
  3.14.*) sed -i -E 's/^(DIRS \+= (cas|gdd|excas|cap5))$/#\1/' "$base/src/Makefile" ;;
esac
# Nor Base's own tests: a quarter of its build time.
case $release in
  7.*) sed -i -E '/^DIRS \+= (\S*\/)?test$/d' "$base"/modules/*/Makefile ;;
  3.*) sed -i -E '/^DIRS \+= (\S*\/)?test$/d' "$base/src/Makefile" ;;
esac

# 7.0.3.1 also for 32-bit x86, the card's platform.
if [ "$release" = 7.0.3.1 ]; then
  echo 'CROSS_COMPILER_TARGET_ARCHS = linux-x86' >>"$base/configure/CONFIG_SITE"
  os=$base/configure/os
  [ -f "$os/CONFIG.linux-x86_64.linux-x86" ] ||
    echo 'include $(CONFIG)/os/CONFIG.linux-x86.linux-x86' >"$os/CONFIG.linux-x86_64.linux-x86"
  echo 'COMMANDLINE_LIBRARY = EPICS' >>"$os/CONFIG_SITE.Common.linux-x86"
fi

log "building EPICS Base $release in $base"
start=$SECONDS
make -C "$base" -j"$(nproc)" -s >"$base/build.log" 2>&1 || { tail -30 "$base/build.log" >&2; exit 1; }
log "EPICS Base $release built in $((SECONDS - start)) s"
touch "$stamp"
echo "$base"
