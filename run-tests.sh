#!/usr/bin/env bash
# Installs what is missing, builds everything in build/ and runs the whole test suite.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(scripts/test-jobs.sh)"
