#!/usr/bin/env bash
# Builds the whole project and runs its test suite under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan) and under ThreadSanitizer (build-tsan).
# Usage: scripts/ci-sanitizers.sh [asan] [tsan]   (both when none is named)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(asan tsan)

# Tests that LD_PRELOAD the simulator load it ahead of the sanitizer runtime.
export ASAN_OPTIONS="verify_asan_link_order=0:halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# No suppressions: libCom comes uninstrumented from Debian, so TSan checks its pthread calls
# (mutexes, events, threads) and reports nothing inside it; the project's own code has none.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

suite() {
  local name="$1" sanitize="$2" dir="$root/build-$1" start=$SECONDS
  echo "== $name: -DTEVRA_SANITIZE=$sanitize in $dir"
  cmake -S "$root" -B "$dir" -DTEVRA_SANITIZE="$sanitize" -DTEVRA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
  echo "== $name: done in $((SECONDS - start)) s"
}

for run in "${runs[@]}"; do
  case "$run" in
    asan) suite asan address,undefined ;;
    tsan) suite tsan thread ;;
    *) echo "ci-sanitizers: unknown run '$run' (asan or tsan)" >&2; exit 2 ;;
  esac
done
