#!/usr/bin/env bash
# Builds the benchmarks (optimised, in build-bench/) and runs them all, printing their tables.
# Arguments go to every benchmark: --quick runs tiny counts. To see a 2-core machine on a
# bigger one: taskset -c 0,1 ./run-bench.sh
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
build=build-bench
benches=(deployBench streamBench latencyBench allocBench msgQBench)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${benches[@]}" >/dev/null

echo "== ./run-bench.sh $* on $(nproc) usable cores ($(getconf _NPROCESSORS_ONLN) online)," \
     "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), Linux $(uname -r)," \
     "$( [ "$(id -u)" -eq 0 ] && echo root || echo "not root")"
for b in "${benches[@]}"; do
  echo
  echo "== $b"
  "$build/bench/$b" "$@"
done
echo
echo "== streamBench with pools of 40 packets (no more than the stream queue holds)"
"$build/bench/streamBench" --pool 40 --library-only "$@"
