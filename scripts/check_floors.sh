#!/usr/bin/env bash
# Holds every source file of the project to the floors of floors.txt: an include may only
# go to the file's own module or down. Prints each include that goes up (or sideways, or
# into a file no line names) and exits 1 when there is one.
# Usage: check_floors.sh [ROOT]   (ROOT holds floors.txt; default: the project root)
set -uo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root" || exit 2
[ -f floors.txt ] || { echo "check_floors: no floors.txt in $root" >&2; exit 2; }

floors=() modules=() globs=()
set -f  # the globs of the table are patterns, not to be expanded here
while read -r floor module rest; do
  [[ -z "$floor" || "$floor" == \#* ]] && continue
  for g in $rest; do floors+=("$floor"); modules+=("$module"); globs+=("$g"); done
done < floors.txt
set +f

# Sets m_floor and m_module for a path; returns 1 when no line names it.
place() {
  local i
  for i in "${!globs[@]}"; do
    # shellcheck disable=SC2053  # the table's globs are patterns
    if [[ "$1" == ${globs[$i]} ]]; then m_floor=${floors[$i]}; m_module=${modules[$i]}; return 0; fi
  done
  return 1
}

bad=0
files=$(find . -path ./build -prune -o -path './.git' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort)
for f in $files; do
  if ! place "$f"; then echo "$f: not in floors.txt"; bad=1; continue; fi
  ff=$m_floor fm=$m_module
  while IFS= read -r inc; do
    [ -f "$inc" ] || continue   # a system header, or one generated into the build tree
    if ! place "$inc"; then echo "$f: includes $inc, which is not in floors.txt"; bad=1; continue; fi
    [ "$m_module" = "$fm" ] && continue
    if (( m_floor >= ff )); then
      echo "$f ($fm, floor $ff) includes $inc ($m_module, floor $m_floor)"
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
done
if (( bad )); then echo "check_floors: includes that go up (see floors.txt)"; exit 1; fi
echo "check_floors: $(echo "$files" | wc -w) files, every include goes down"
