#!/usr/bin/env bash
# Compiles the interface and public headers as C for 32-bit x86 (-m32): the C face of the target
# the library is made for. The packet's layout is checked where it is used, by the -m32 suite.
# SPDX-License-Identifier: MIT
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
base="$("$root/scripts/epics-base.sh" | tail -1)"
includes=(-I"$root/interfaces" -I"$root/src" -I"$root/common" -I"$base/include" -I"$base/include/os/Linux"
          -I"$base/include/compiler/gcc")

probe() { echo 'int main(void) { return 0; }' | "$@" -m32 -x c - -o /dev/null 2>/dev/null; }
if ! probe gcc; then
  echo "check-m32: gcc cannot build 32-bit code; install g++-multilib (scripts/install-deps.sh)" >&2
  exit 1
fi

# The C face: every public header must compile as C too. The library's are the INC line of
# src/Makefile, less the version header, which the build generates.
public=$(sed -n 's/^INC += //p' "$root/src/Makefile" | tr ' ' '\n' | grep -vx 'tevraCommVersion.h' |
  sed "s|^|$root/src/|")
for h in "$root"/interfaces/*.h $public; do
  echo "#include \"$h\"" | gcc -m32 -std=c11 -fsyntax-only -Wall -Wextra -Werror "${includes[@]}" -x c -
done
echo "check-m32: 32-bit C headers OK"
