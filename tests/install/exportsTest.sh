#!/usr/bin/env bash
# The installed libtevraComm.so exports exactly its C interface: the names its installed headers
# (the INC list of src/Makefile, which both builds install) declare with their export markers,
# and the EPICS registrar and driver its installed .dbd names; nothing else (no C++ symbol).
#   exportsTest.sh SOURCE_DIR BUILD_DIR EPICS_HOST_ARCH
# SPDX-License-Identifier: MIT
set -euo pipefail
src=$1 build=$2 arch=$3
prefix=$(mktemp -d /tmp/tevraExportsXXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$prefix/lib/$arch/libtevraComm.so
[ -f "$lib" ] || { echo "FAILED: $lib not installed"; exit 1; }
headers=()
for h in $(sed -n 's/^INC += //p' "$src/src/Makefile"); do headers+=("$prefix/include/$h"); done
[ "${#headers[@]}" -gt 0 ] || { echo "FAILED: no header list in src/Makefile"; exit 1; }

# The export markers: macros the headers define as default visibility.
markers=$(sed -n 's/^#define \([A-Za-z_][A-Za-z0-9_]*\) __attribute__((visibility("default")))$/\1/p' \
  "${headers[@]}" | sort -u | paste -sd'|')
[ -n "$markers" ] || { echo "FAILED: no export marker in the installed headers"; exit 1; }

# A marked declaration names a function (the identifier before its first parenthesis) or a
# variable (the last identifier before its semicolon).
declared=$(grep -hE "^[[:space:]]*($markers)[[:space:]]" "${headers[@]}" |
  grep -vE '^[[:space:]]*#' |
  sed -E 's@/\*.*@@; s@//.*@@' |
  sed -E -n 's/^[^(]*[^A-Za-z0-9_(]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\(.*/\1/p; t; s/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*(\[[^]]*\])?[[:space:]]*;.*/\1/p')
registered=$(sed -E -n 's/^registrar\(([A-Za-z0-9_]+)\).*/pvar_func_\1/p; s/^driver\(([A-Za-z0-9_]+)\).*/pvar_drvet_\1/p' \
  "$prefix"/dbd/tevraComm.dbd)
expected=$(printf '%s\n%s\n' "$declared" "$registered" | sort -u)

# Symbols the static linker itself defines in some releases.
exported=$(nm -D --defined-only "$lib" | awk '{print $NF}' |
  grep -vxE '_init|_fini|_edata|_end|__bss_start' | sort -u)

if [ "$exported" != "$expected" ]; then
  echo "FAILED: exported (>) against declared (<):"
  diff <(echo "$expected") <(echo "$exported") | grep '^[<>]' | c++filt
  exit 1
fi
echo "$(wc -l <<<"$exported") exported names, each declared"
