#!/usr/bin/env bash
# Holds every source file of the project to the floors of floors.txt: a file belongs to the
# folder it stands in (its first path component), and an include may only go to its own
# folder or down. Prints each include that goes up or sideways, each folder of code that
# no line names and each line whose folder holds no code, and exits 1 when there is one.
# Usage: check_floors.sh [ROOT]   (ROOT holds floors.txt; default: the project root)
set -uo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root" || exit 2
[ -f floors.txt ] || { echo "check_floors: no floors.txt in $root" >&2; exit 2; }

declare -A floor_of
bad=0
while read -r floor folder _; do
  [[ -z "$floor" || "$floor" == \#* ]] && continue
  if [[ -n "${floor_of[$folder]:-}" ]]; then echo "floors.txt: $folder has two lines"; bad=1; fi
  floor_of[$folder]=$floor
done < floors.txt

files=$(find . -path ./build -prune -o -path './.git' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort)
declare -A has_code
for f in $files; do
  d=${f%%/*}
  if [[ "$d" == "$f" ]]; then echo "$f: a source file outside every folder"; bad=1; continue; fi
  has_code[$d]=1
  if [[ -z "${floor_of[$d]:-}" ]]; then echo "$f: its folder $d is not in floors.txt"; bad=1; continue; fi
  ff=${floor_of[$d]}
  while IFS= read -r inc; do
    [ -f "$inc" ] || continue   # a system header, or one generated into the build tree
    id=${inc%%/*}
    [ "$id" = "$d" ] && continue
    if [[ -z "${floor_of[$id]:-}" ]]; then echo "$f: includes $inc, whose folder is not in floors.txt"; bad=1; continue; fi
    if (( floor_of[$id] >= ff )); then
      echo "$f ($d, floor $ff) includes $inc ($id, floor ${floor_of[$id]})"
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
done
for d in "${!floor_of[@]}"; do
  [[ -n "${has_code[$d]:-}" ]] || { echo "floors.txt: $d holds no code"; bad=1; }
done
if (( bad )); then echo "check_floors: the folders break floors.txt (see above)"; exit 1; fi
echo "check_floors: $(echo "$files" | wc -w) files in ${#floor_of[@]} folders, every include goes down"
