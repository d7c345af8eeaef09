#!/usr/bin/env bash
# The demo: installs what is missing, builds the IOC program and its libraries in build/ and runs
# the default start-up script iocBoot/st.cmd to its end; the waveform picture lands in build/.
# With EPICS_BASE set, against that Base, also where build/ was configured for another.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build
cmake --build build -j"$(nproc)" --target kestIoc
cd build
host/kestIoc ../iocBoot/st.cmd </dev/null
echo "waveform picture: $(pwd)/waveforms-ch0.svg"
