#!/usr/bin/env bash
# lintian on the package: no error, warning or info tag that is not overridden, and every
# override in the package's overrides file with its reason (a comment above it) and used.
# Usage: check_lintian.sh DEB
set -euo pipefail
deb="$1"
command -v lintian >/dev/null || { echo "FAIL: lintian is missing (scripts/install-deps.sh installs it)"; exit 1; }
work="$(mktemp -d /tmp/qclintian.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Pedantic tags are shown too; info and above fail, an unused override among them.
# (--show-overrides would count the overridden tags as failures.)
status=0
lintian --display-info --pedantic --fail-on error,warning,info "$deb" >"$work/out" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/out" || true
[ "$status" = 0 ] || bad "lintian found what is neither fixed nor overridden (status $status)"

dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" ./usr/share/lintian/overrides/qcstation ||
  bad "the package has no lintian overrides file"
overrides="$work/usr/share/lintian/overrides/qcstation"
if [ -f "$overrides" ]; then
  # An override stands right below a comment, or below another override that a comment
  # explains.
  awk '/^#/ { explained = 1; next } /^[[:space:]]*$/ { explained = 0; next }
       !explained { printf "FAIL: override without its reason: %s\n", $0; bad = 1 }
       END { exit bad }' "$overrides" || failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "lintian: $(basename "$deb") clean; overridden, each with its reason: $(grep -c '^qcstation:' "$overrides")"
