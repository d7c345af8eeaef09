#!/usr/bin/env bash
# Prints how many tests to run at once: three per usable processor, at most 48. Most of the
# suite's tests wait (on record scans, timeouts, child IOCs), so one test per processor leaves
# two thirds of the processors idle; builds keep one job per processor.
# SPDX-License-Identifier: MIT
set -euo pipefail
jobs=$((3 * $(nproc)))
echo $((jobs < 48 ? jobs : 48))
