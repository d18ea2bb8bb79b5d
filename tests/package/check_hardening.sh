#!/usr/bin/env bash
# Debian's hardening in release binaries, read from the files themselves with readelf and
# nm: position-independent, full RELRO (a GNU_RELRO segment and BIND_NOW), the stack
# protector (__stack_chk_fail imported) and _FORTIFY_SOURCE (checked __*_chk functions
# imported). Each argument is an ELF binary or a .deb, whose programs in usr/bin are read.
# Usage: check_hardening.sh FILE...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: check_hardening.sh BINARY|DEB..." >&2; exit 2; }
work="$(mktemp -d /tmp/qcharden.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }

check() {
  local f="$1" name="$2" dyn syms
  dyn="$(readelf -dW "$f")"
  syms="$(nm -D --undefined-only "$f" 2>/dev/null || true)"
  readelf -hW "$f" | grep -qE 'Type: +DYN' && grep -qE 'FLAGS_1.*PIE' <<<"$dyn" || bad "$name: not PIE"
  readelf -lW "$f" | grep -q 'GNU_RELRO' || bad "$name: no RELRO"
  grep -qE '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' <<<"$dyn" || bad "$name: no BIND_NOW (partial RELRO only)"
  grep -qw '__stack_chk_fail' <<<"$syms" || bad "$name: no stack protector"
  grep -qE ' __[a-z0-9_]+_chk(@|$)' <<<"$syms" || bad "$name: no _FORTIFY_SOURCE (no checked functions)"
}

n=0
for arg in "$@"; do
  case "$arg" in
  *.deb)
    dir="$work/$n"
    mkdir -p "$dir"
    dpkg-deb -x "$arg" "$dir"
    for f in "$dir"/usr/bin/* "$dir"/usr/sbin/*; do
      [ -f "$f" ] && head -c 4 "$f" | grep -q 'ELF' || continue
      check "$f" "$(basename "$arg"):${f#"$dir"/}"
      n=$((n + 1))
    done ;;
  *) check "$arg" "$arg"; n=$((n + 1)) ;;
  esac
done
[ "$n" -gt 0 ] || bad "no binary to check in $*"
[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "hardening: $n binaries PIE, full RELRO with BIND_NOW, stack protector, _FORTIFY_SOURCE"
