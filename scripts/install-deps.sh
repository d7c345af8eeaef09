#!/usr/bin/env bash
# Installs the Debian packages the build, tests, benchmarks and checks need, when missing.
set -euo pipefail

packages=(cmake make g++ libcom-dev libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev g++-multilib)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
