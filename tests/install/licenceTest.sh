#!/usr/bin/env bash
# Every tracked source file carries the licence's SPDX line in its header comment, in its own
# comment syntax; the files without it are named. Exits 77 (skipped) outside a git checkout.
#   licenceTest.sh SOURCE_DIR
# SPDX-License-Identifier: MIT
set -euo pipefail
root=$1
cd "$root"
git rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: skipped"; exit 77; }
[ -f LICENSE ] && grep -q "^MIT License" LICENSE || { echo "FAILED: no MIT LICENSE file"; exit 1; }

# C-family files: the line inside the first comment, // or /* */. All others: a # line in the
# first block of # lines (after a #! line).
cFamily='\.(c|cpp|h|h\.in)$'
sources='(\.(c|cpp|h|h\.in|cmake|sh|py|db|dbd|cmd|substitutions|template|pc\.in|iocsh|req)|(^|/)(CMakeLists\.txt|Makefile)|^configure/(CONFIG|RELEASE|RULES)[^/]*)$'

hasLine() {
  local file=$1
  if [[ $file =~ $cFamily ]]; then
    awk 'NR == 1 && /^\/\*/ { block = 1 }
         block && /^(\/\*| \*) SPDX-License-Identifier: MIT( \*\/)?$/ { found = 1; exit }
         block && /\*\// { exit }
         !block && /^\/\/ SPDX-License-Identifier: MIT$/ { found = 1; exit }
         !block && !/^\/\// { exit }
         END { exit !found }' "$file"
  else
    awk 'NR == 1 && /^#!/ { next }
         /^# SPDX-License-Identifier: MIT$/ { found = 1; exit }
         !/^#/ { exit }
         END { exit !found }' "$file"
  fi
}

missing=()
while IFS= read -r file; do
  [ -f "$file" ] || continue
  if [[ $file =~ $sources ]] || head -c2 "$file" | grep -q '^#!'; then
    hasLine "$file" || missing+=("$file")
  fi
done < <(git ls-files)
if [ ${#missing[@]} -gt 0 ]; then
  echo "FAILED: no 'SPDX-License-Identifier: MIT' in the header comment of:"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi
echo "every source file names its licence"
