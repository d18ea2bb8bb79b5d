#!/usr/bin/env bash
# Proves that check_floors.sh catches what it is for: on a copy of the project's sources,
# an include that goes up, one between two folders of the same floor, a folder of code that
# floors.txt does not name and a line whose folder holds no code each make it fail, and the
# untouched copy passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check="$root/scripts/check_floors.sh"
work=$(mktemp -d /tmp/qct-floors-XXXXXX)
trap 'rm -rf "$work"' EXIT

fresh() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  (cd "$root" && find . -path ./build -prune -o -path ./.git -prune -o \( -name '*.cpp' -o -name '*.h' -o -name floors.txt \) -print |
    tar -cf - -T -) | tar -C "$work/tree" -xf -
}

expect_fail() {  # name, text the report must contain
  if out=$("$check" "$work/tree" 2>&1); then echo "FAIL $1: the check passed"; exit 1; fi
  grep -qF "$2" <<<"$out" || { echo "FAIL $1: report lacks '$2':"; echo "$out"; exit 1; }
  echo "ok $1"
}

fresh
"$check" "$work/tree" >/dev/null || { echo "FAIL the untouched copy does not pass"; exit 1; }
echo "ok untouched"

fresh
echo '#include "station/station.h"' >> "$work/tree/console/console.h"
expect_fail upward "console/console.h (console, floor 5) includes station/station.h"

fresh
echo '#include "devicetest/devicetest.h"' >> "$work/tree/firmware/transfer.cpp"
expect_fail same-floor "firmware/transfer.cpp (firmware, floor 9) includes devicetest/devicetest.h"

fresh
mkdir -p "$work/tree/newfolder"
echo '// nothing' > "$work/tree/newfolder/new.cpp"
expect_fail unnamed "newfolder/new.cpp: its folder newfolder is not in floors.txt"

fresh
echo '20 emptyfolder nothing here' >> "$work/tree/floors.txt"
expect_fail empty-line "floors.txt: emptyfolder holds no code"
