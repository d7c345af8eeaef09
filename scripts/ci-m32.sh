#!/usr/bin/env bash
# The 32-bit x86 run, the card's platform: the layout check, then the whole project built -m32
# in build-m32 against the linux-x86 libraries of the cached EPICS Base 7.0.3.1, GoogleTest and
# GoogleMock built -m32 from Debian's sources (/usr/src/googletest), and its whole test suite.
# SPDX-License-Identifier: MIT
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
testJobs="${TEST_JOBS:-$("$root/scripts/test-jobs.sh")}"
dir="$root/build-m32"

"$root/scripts/check-m32.sh"
base="$("$root/scripts/epics-base.sh" | tail -1)"
start=$SECONDS
# The default build's code (-O2 -DNDEBUG) without its debug information, which would take a
# third of the build time.
cmake -S "$root" -B "$dir" -DEPICS_BASE="$base" -DEPICS_HOST_ARCH=linux-x86 \
  -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build "$dir" -j"$jobs"
ctest --test-dir "$dir" --output-on-failure -j"$testJobs"
echo "ci-m32: linux-x86 suite passed in $((SECONDS - start)) s"
