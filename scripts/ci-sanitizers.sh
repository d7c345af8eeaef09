#!/usr/bin/env bash
# Builds the whole project and runs its test suite under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan) and under ThreadSanitizer (build-tsan).
# Usage: scripts/ci-sanitizers.sh [asan] [tsan]   (both when none is named)
# SPDX-License-Identifier: MIT
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
# Two tests per processor: under the sanitizers the tests mostly use their processors, but
# each process's start and exit (ThreadSanitizer's pause at exit) wait; three crowded them.
testJobs="${TEST_JOBS:-$((2 * jobs))}"
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(asan tsan)

# Reports go to files, printed at the end of each run: a test that captures its standard error
# would otherwise swallow them. Any report fails the run, also one from a child process.
# verify_asan_link_order=0: tests that LD_PRELOAD the simulator load it ahead of the runtime.
asan="verify_asan_link_order=0:halt_on_error=1:abort_on_error=1:detect_leaks=1"
asan+=":strict_string_checks=1:detect_stack_use_after_return=1"
ubsan="halt_on_error=1:print_stacktrace=1"
# No suppressions: libCom comes uninstrumented from the Base build, so TSan checks its pthread calls
# (mutexes, events, threads) and reports nothing inside it; the project's own code has none.
# atexit_sleep_ms: TSan's own pause at every exit is 1 s, for threads still running to report;
# 50 ms gives the channels' threads their last look, and a suite of some 2,000 test processes
# does not spend half an hour in that pause on two processors.
tsan="halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=50"
# -O1 as the sanitizers advise, line tables for their stack traces: half the build time of the
# default -O2 -g.
flags="-O1 -g1 -DNDEBUG"

suite() {
  local name="$1" sanitize="$2" dir="$root/build-$1" start=$SECONDS rc=0
  local logs="$dir/sanitizer-reports"
  echo "== $name: -DTEVRA_SANITIZE=$sanitize in $dir"
  cmake -S "$root" -B "$dir" -DTEVRA_SANITIZE="$sanitize" -DTEVRA_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$flags" -DCMAKE_CXX_FLAGS_RELEASE="$flags" \
    >/dev/null
  cmake --build "$dir" -j"$jobs"
  rm -rf "$logs" && mkdir -p "$logs"
  ASAN_OPTIONS="$asan:log_path=$logs/asan" UBSAN_OPTIONS="$ubsan:log_path=$logs/ubsan" \
    TSAN_OPTIONS="$tsan:log_path=$logs/tsan" \
    ctest --test-dir "$dir" --output-on-failure -j"$testJobs" || rc=$?
  if compgen -G "$logs/*" >/dev/null; then
    echo "== $name: sanitizer reports:"
    cat "$logs"/*
    rc=1
  fi
  echo "== $name: $([ $rc -eq 0 ] && echo clean || echo FAILED) in $((SECONDS - start)) s"
  return $rc
}

status=0
for run in "${runs[@]}"; do
  case "$run" in
    asan) suite asan address,undefined || status=1 ;;
    tsan) suite tsan thread || status=1 ;;
    *) echo "ci-sanitizers: unknown run '$run' (asan or tsan)" >&2; exit 2 ;;
  esac
done
exit $status
