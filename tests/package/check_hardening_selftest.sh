#!/usr/bin/env bash
# The hardening check bites: a small program built with the flags of dpkg-buildflags
# passes it, and one built without each feature fails it, naming that feature.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/qchardentest.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }
# A stack buffer and a copy of unknown length into it: both protections have work to do.
cat >"$work/p.cpp" <<'CPP'
#include <cstdio>
#include <cstring>
int main(int argc, char **argv) {
    char buf[64];
    std::memcpy(buf, argv[0], std::strlen(argv[0]) % sizeof buf);
    std::snprintf(buf, sizeof buf, "%d", argc);
    std::puts(buf);
    return 0;
}
CPP
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
# shellcheck disable=SC2046
g++ $(flags CPPFLAGS) $(flags CXXFLAGS) $(flags LDFLAGS) -o "$work/hardened" "$work/p.cpp"
"$src/tests/package/check_hardening.sh" "$work/hardened" >"$work/out" || bad "the hardened build failed: $(cat "$work/out")"
# Each case: what is left out, and the words the check must say.
cases=(
  "-no-pie|not PIE"
  "-Wl,-z,norelro|no RELRO"
  "-Wl,-z,lazy|no BIND_NOW"
  "-fno-stack-protector|no stack protector"
  "-U_FORTIFY_SOURCE|no _FORTIFY_SOURCE"
)
for c in "${cases[@]}"; do
  flag="${c%%|*}" want="${c#*|}"
  # shellcheck disable=SC2046
  g++ $(flags CPPFLAGS) $(flags CXXFLAGS) $(flags LDFLAGS) $flag -o "$work/weak" "$work/p.cpp"
  if "$src/tests/package/check_hardening.sh" "$work/weak" >"$work/out"; then
    bad "built with $flag, it passed"
  fi
  grep -q "$want" "$work/out" || bad "built with $flag: \"$(cat "$work/out")\", not \"$want\""
  [ "$(grep -c FAIL "$work/out")" = 1 ] || bad "built with $flag, more failed: $(cat "$work/out")"
done
[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "hardening check: passes the hardened build, names each feature left out"
