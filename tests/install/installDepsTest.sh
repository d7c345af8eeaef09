#!/usr/bin/env bash
# scripts/install-deps.sh on a machine without apt: one line on stderr naming what to install
# (the build tools, GoogleTest, EPICS Base among them) and a non-zero exit.
#   installDepsTest.sh SOURCE_DIR
# SPDX-License-Identifier: MIT
set -euo pipefail
root=$1
bin=$(mktemp -d /tmp/tevraNoAptXXXXXX)
trap 'rm -rf "$bin"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# A PATH of the shell and the tools the script's first lines use, no apt-get, no dpkg-query.
for tool in bash dirname id env; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
rc=0
out=$(env -i PATH="$bin" HOME="$bin" bash "$root/scripts/install-deps.sh" 2>&1 >/dev/null) || rc=$?
[ $rc -ne 0 ] || fail "install-deps.sh without apt-get exits 0: $out"
[ "$(wc -l <<<"$out")" -eq 1 ] || fail "more than one line: $out"
for name in "no apt-get" cmake g++ GoogleTest procServ pyepics "EPICS Base"; do
  grep -qF "$name" <<<"$out" || fail "the line does not name $name: $out"
done
echo "without apt-get: $out"
