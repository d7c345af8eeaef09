#!/usr/bin/env bash
# Builds the request-path fuzz target with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs it for a bounded time on the seed corpus.
# Usage: scripts/fuzz.sh [seconds]   (default 60). A finding leaves its input in build-fuzz/artifacts.
# SPDX-License-Identifier: MIT
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
dir="$root/build-fuzz"

cmake -S "$root/fuzz" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" -j"${JOBS:-$(nproc)}"
mkdir -p "$dir/corpus" "$dir/artifacts"

# -handle_usr1=0: the library stops its acquisition threads with SIGUSR1.
# -timeout=30: above three stops that each wait out a 5 s pause for a free packet.
# -close_fd_mask=3: the library's messages for refused requests would drown the fuzzer's own.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
"$dir/sendFuzz" -max_total_time="$seconds" -max_len=4096 -timeout=30 -use_value_profile=1 \
  -handle_usr1=0 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
  "$dir/corpus" "$root/fuzz/corpus"
