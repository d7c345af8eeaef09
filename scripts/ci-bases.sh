#!/usr/bin/env bash
# The EPICS Base matrix: builds the library, simulator and host with CMake against each Base
# (R3.14.12.8, R3.15.9 and R7.0.8.1 unless releases are named) for the machine's own
# architecture, each in build-base-<release>, and runs the test suite against each. Bases come
# from scripts/epics-base.sh, which builds each once into the user's cache. Benchmarks stay out.
# Usage: scripts/ci-bases.sh [release...]
# SPDX-License-Identifier: MIT
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
releases=("$@")
[ ${#releases[@]} -eq 0 ] && releases=(3.14.12.8 3.15.9 7.0.8.1)
unset EPICS_BASE EPICS_HOST_ARCH  # each Base names its own architecture
# Light optimisation and no debug information: the matrix checks each Base's interfaces and
# behaviour, and so builds in half the time of the default build.
flags="-O1 -DNDEBUG"

suite() {
  local release="$1" dir="$root/build-base-$1" base start
  base="$("$root/scripts/epics-base.sh" "$release" | tail -1)"
  start=$SECONDS
  echo "== R$release: $base in $dir"
  cmake -S "$root" -B "$dir" -DEPICS_BASE="$base" -DTEVRA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="$flags" -DCMAKE_CXX_FLAGS_RELEASE="$flags" >/dev/null &&
    cmake --build "$dir" -j"$jobs" &&
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" || {
      echo "== R$release: FAILED in $((SECONDS - start)) s"; return 1; }
  echo "== R$release: passed in $((SECONDS - start)) s"
}

status=0
for release in "${releases[@]}"; do
  suite "$release" || status=1
done
exit $status
