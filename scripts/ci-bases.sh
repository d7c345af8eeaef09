#!/usr/bin/env bash
# The EPICS Base matrix: builds the library, simulator and host with CMake against each Base
# for the machine's own architecture, each in build-base-<release>, and runs the test suite
# against each. A release may name the compiler to build it with (release:gcc-N or
# release:clang-N, "release:" for the default compiler) and then ":default": the default
# configuration (as cmake -S . -B build: benchmarks and the docs test in, the default build
# type), in build-base-<release>-default; otherwise the benchmarks stay out and the build is
# lightly optimised. Unless releases are named: R3.14.12.8 with g++-11 in the default
# configuration and R3.15.9 with clang-13, the oldest compilers Debian has, and R7.0.8.1 with
# the default compiler. Bases come from scripts/epics-base.sh, which builds each once into the
# user's cache.
# Usage: scripts/ci-bases.sh [release[:compiler[:default]]...]
# SPDX-License-Identifier: MIT
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
testJobs="${TEST_JOBS:-$("$root/scripts/test-jobs.sh")}"
releases=("$@")
[ ${#releases[@]} -eq 0 ] && releases=(3.14.12.8:gcc-11:default 3.15.9:clang-13 7.0.8.1)
unset EPICS_BASE EPICS_HOST_ARCH  # each Base names its own architecture
# Light optimisation and no debug information: the matrix checks each Base's interfaces and
# behaviour, and so builds in half the time of the default build.
flags="-O1 -DNDEBUG"

# compilers NAME: the CMake options for gcc-N or clang-N (none for the default compiler).
compilers() {
  case "$1" in
    "") ;;
    gcc-*) echo "-DCMAKE_C_COMPILER=$1 -DCMAKE_CXX_COMPILER=g++-${1#gcc-}" ;;
    clang-*) echo "-DCMAKE_C_COMPILER=$1 -DCMAKE_CXX_COMPILER=clang++-${1#clang-}" ;;
    *) echo "ci-bases: unknown compiler '$1' (gcc-N or clang-N)" >&2; return 1 ;;
  esac
}

suite() {
  local release compiler configuration dir base start compilerOptions options=()
  IFS=: read -r release compiler configuration <<<"$1"
  dir="$root/build-base-$release${configuration:+-$configuration}"
  compilerOptions=$(compilers "$compiler") || return 1
  read -ra options <<<"$compilerOptions"
  if [ "$configuration" != default ]; then
    options+=(-DTEVRA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Release
              "-DCMAKE_C_FLAGS_RELEASE=$flags" "-DCMAKE_CXX_FLAGS_RELEASE=$flags")
  fi
  base="$("$root/scripts/epics-base.sh" "$release" | tail -1)"
  start=$SECONDS
  echo "== R$release${compiler:+ with $compiler}${configuration:+, $configuration configuration}: $base in $dir"
  cmake -S "$root" -B "$dir" -DEPICS_BASE="$base" "${options[@]}" >/dev/null &&
    cmake --build "$dir" -j"$jobs" &&
    ctest --test-dir "$dir" --output-on-failure -j"$testJobs" || {
      echo "== R$release: FAILED in $((SECONDS - start)) s"; return 1; }
  echo "== R$release: passed in $((SECONDS - start)) s"
}

status=0
for release in "${releases[@]}"; do
  suite "$release" || status=1
done
exit $status
