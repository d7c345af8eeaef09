#!/usr/bin/env bash
# Installs the Debian packages the build, tests, benchmarks and checks need (python3 for the
# docs test, python3-pyepics for the IOC application check), when missing, and
# builds EPICS Base 7.0.3.1 into the user's cache once (scripts/epics-base.sh) unless EPICS_BASE
# names a Base of the user's own. Where apt is missing it names what to install and fails.
# SPDX-License-Identifier: MIT
set -euo pipefail

packages=(cmake make g++ perl dpkg-dev libreadline-dev libgtest-dev libgmock-dev libbenchmark-dev
          googletest clang libclang-rt-14-dev g++-multilib iproute2 procps procserv socat
          python3 python3-pyepics pkg-config g++-11 clang-13)

# Without apt (not Debian or a derivative): one line naming what to install, by common names.
if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
  echo "install-deps.sh: no apt-get here; install with this system's package manager: cmake, make," \
       "g++ (C++17) with 32-bit multilib, g++ 11, clang with libFuzzer, clang 13, perl, readline" \
       "headers, GoogleTest, GoogleMock, Google Benchmark, iproute2, procps, procServ, telnet," \
       "python3, pyepics, pkg-config; then name an EPICS Base in EPICS_BASE" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
fi

if [ -z "${EPICS_BASE:-}" ]; then
  echo "EPICS Base: $("$(dirname "$0")/epics-base.sh" | tail -1)"
fi
