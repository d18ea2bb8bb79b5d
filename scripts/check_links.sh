#!/usr/bin/env bash
# Holds every module library to the floors at link time: no symbol that a library leaves
# undefined may be defined (strongly) by a library of its own floor or above, so a call
# that goes up or sideways fails here even where a static link would let it through. Then
# the report and ship programs must link neither the terminal library nor libvdeplug.
# Usage: check_links.sh MODULES.TXT [PROGRAM ...]
#   MODULES.TXT: "FLOOR NAME ARCHIVE" a line (the build writes it); PROGRAM: a binary for ldd
set -uo pipefail
table=${1:?usage: check_links.sh MODULES.TXT [PROGRAM ...]}
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/qc-links-XXXXXX")
trap 'rm -rf "$work"' EXIT

floors=() names=()
while read -r floor name archive; do
  [ -n "$floor" ] || continue
  [ -f "$archive" ] || { echo "check_links: $archive is missing (build first)"; exit 2; }
  floors+=("$floor") names+=("$name")
  nm -g --defined-only "$archive" 2>/dev/null | awk 'NF >= 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u > "$work/$name.def"
  nm -g -u "$archive" 2>/dev/null | awk '{ print $NF }' | sort -u | comm -23 - "$work/$name.def" > "$work/$name.undef"
done < "$table"

bad=0
for i in "${!names[@]}"; do
  for j in "${!names[@]}"; do
    [ "$i" = "$j" ] && continue
    (( floors[j] >= floors[i] )) || continue
    up=$(comm -12 "$work/${names[i]}.undef" "$work/${names[j]}.def")
    [ -n "$up" ] || continue
    bad=1
    echo "${names[i]} (floor ${floors[i]}) calls into ${names[j]} (floor ${floors[j]}):"
    c++filt <<<"$up" | sed 's/^/  /'
  done
done
for prog in "$@"; do
  libs=$(ldd "$prog" | grep -E 'libncurses|libtinfo|libvdeplug' || true)
  if [ -n "$libs" ]; then bad=1; echo "$(basename "$prog") links what it must not:"; echo "$libs"; fi
done
if (( bad )); then echo "check_links: calls that go up (see floors.txt)"; exit 1; fi
echo "check_links: ${#names[@]} libraries, every call goes down; $# programs without terminal or VDE libraries"
