#!/usr/bin/env bash
# Prints the version that names the code of a source tree, for both builds' tevraCommVersion.h:
# the release number, plus the commit where the tree is not exactly the release commit (its tag
# vRELEASE): RELEASE+N.gHASH N commits after it, counted from the commit whose subject begins
# "Version RELEASE" where the tag is not reachable (a clone without tags), RELEASE+gHASH where
# neither is, with .dirty after any of them when tracked files have uncommitted changes.
# Without git, or outside a git checkout of its own (a tarball), the release number alone.
#   scripts/source-version.sh TOP RELEASE
# SPDX-License-Identifier: MIT
set -uo pipefail
top=$1 release=$2

# The tree's own checkout only: a tarball unpacked inside some other repository is not it.
described=
if toplevel=$(git -C "$top" rev-parse --show-toplevel 2>/dev/null) &&
   [ "$(cd "$toplevel" && pwd -P)" = "$(cd "$top" && pwd -P)" ]; then
  # No optional locks: both builds may ask at once, and a build must not touch the index.
  described=$(GIT_OPTIONAL_LOCKS=0 git -C "$top" describe --tags --match "v$release" --long \
    --always --dirty=.dirty 2>/dev/null) || described=
fi

releaseCommit() {
  GIT_OPTIONAL_LOCKS=0 git -C "$top" log -1 --format=%H -E --grep="^Version ${release//./\\.}( |$)" 2>/dev/null
}

# From the tag: N-gHASH[.dirty]; without it: HASH[.dirty].
afterTag=${described#"v$release-"}
if [ -z "$described" ] || [[ $afterTag =~ ^0-g[0-9a-f]+$ ]]; then
  echo "$release"
elif [ "$afterTag" != "$described" ]; then
  echo "$release+${afterTag%%-*}.${afterTag#*-}"
elif since=$(releaseCommit) && [ -n "$since" ]; then
  # No tag in reach: count from the release commit, the one whose subject begins "Version RELEASE".
  count=$(git -C "$top" rev-list --count "$since..HEAD")
  if [ "$count" = 0 ] && [[ $described != *.dirty ]]; then
    echo "$release"
  else
    echo "$release+$count.g$described"
  fi
else
  echo "$release+g$described"
fi
