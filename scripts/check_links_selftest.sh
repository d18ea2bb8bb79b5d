#!/usr/bin/env bash
# Proves that check_links.sh catches what it is for: of two small libraries, a call from the
# lower into the higher fails it, as does a call between two libraries of one floor; a call
# down passes.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check_links.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/qct-links-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
lib() {  # name, source
  printf '%s\n' "$2" > "$1.cpp"
  c++ -c "$1.cpp" -o "$1.o"
  ar rcs "lib$1.a" "$1.o"
}
lib low 'int low_value() { return 1; }'
lib high 'int low_value(); int high_value() { return low_value() + 1; }'
lib upcall 'int high_value(); int up_value() { return high_value(); }'
printf '0 low %s\n1 high %s\n' "$work/liblow.a" "$work/libhigh.a" > down.txt
"$check" down.txt >/dev/null || { echo "FAIL a call down was refused"; exit 1; }
echo "ok down"
printf '0 upcall %s\n1 high %s\n0 low %s\n' "$work/libupcall.a" "$work/libhigh.a" "$work/liblow.a" > up.txt
if out=$("$check" up.txt); then echo "FAIL an upward call passed"; exit 1; fi
grep -q 'upcall (floor 0) calls into high (floor 1)' <<<"$out" || { echo "FAIL: $out"; exit 1; }
grep -q 'high_value()' <<<"$out" || { echo "FAIL the symbol is not named: $out"; exit 1; }
echo "ok upward"
printf '1 upcall %s\n1 high %s\n0 low %s\n' "$work/libupcall.a" "$work/libhigh.a" "$work/liblow.a" > side.txt
if "$check" side.txt >/dev/null; then echo "FAIL a call within one floor passed"; exit 1; fi
echo "ok same-floor"
