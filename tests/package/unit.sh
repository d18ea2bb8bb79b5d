#!/usr/bin/env bash
# The shipper's unit, offline: systemd-analyze security's exposure at most 2.0; no restart
# after exactly the statuses that the real qcship gives for a settings error; the
# instance's folder and settings file asserted, so a line not made names what is missing.
# Usage: unit.sh SOURCE_DIR BIN_DIR (the folder of the built qcship).
set -euo pipefail
src="$(cd "$1" && pwd)"
bin="$(cd "$2" && pwd)"
unit="$src/systemd/qcship@.service"
work="$(mktemp -d /tmp/qcunit.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --threshold counts in tenths: the exposure 2.0 is 20.
status=0
systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security" 2>&1 || status=$?
grep 'Overall exposure' "$work/security" || bad "no exposure level: $(cat "$work/security")"
[ "$status" = 0 ] || bad "exposure above 2.0 (status $status): $(grep '✗' "$work/security")"

setting() { sed -n "s/^$1=//p" "$unit"; }
[ -n "$(setting Documentation)" ] || bad "no Documentation="
[ "$(setting EnvironmentFile)" = "/etc/qcstation/qcship/%i.env" ] || bad "EnvironmentFile=$(setting EnvironmentFile)"
[ "$(setting AssertPathIsDirectory)" = "/var/lib/qcstation/%i" ] || bad "AssertPathIsDirectory=$(setting AssertPathIsDirectory)"
[ "$(setting AssertPathExists)" = "/etc/qcstation/qcship/%i.env" ] || bad "AssertPathExists=$(setting AssertPathExists)"

# Each case: the status the real qcship ends with, the environment and arguments, and
# whether it is a settings error (a restart cannot mend it).
prevent=" $(setting RestartPreventExitStatus) "
: >"$work/store.db"
cases=(
  "settings|env -u QCSHIP_DATABASE $bin/qcship --store $work/store.db"
  "settings|env QCSHIP_DATABASE=host=db\\ password=x $bin/qcship --store $work/store.db"
  "settings|env QCSHIP_DATABASE=host=db $bin/qcship --batch 0"
  "settings|env QCSHIP_DATABASE=host=db $bin/qcship --no-such-option"
  "away|env QCSHIP_DATABASE=host=/nonexistent $bin/qcship --once --store $work/none.db"
  "away|env QCSHIP_DATABASE=host=/nonexistent $bin/qcship --once --store $work/store.db"
)
for c in "${cases[@]}"; do
  kind="${c%%|*}"
  status=0
  eval "${c#*|}" </dev/null >/dev/null 2>"$work/err" || status=$?
  [ "$status" != 0 ] || { bad "\"${c#*|}\" ended with 0"; continue; }
  case "$prevent" in *" $status "*) listed=settings ;; *) listed=away ;; esac
  [ "$listed" = "$kind" ] ||
    bad "\"${c#*|}\" ends with $status, a $kind error, but RestartPreventExitStatus=${prevent# } $( [ "$listed" = settings ] && echo lists || echo lacks) it"
done
# Status 3 stays free for another shipper holding the store's lock: it must restart.
case "$prevent" in *" 3 "*) bad "status 3 (the store held by another shipper) must not prevent a restart" ;; esac

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "shipper's unit: exposure within 2.0, restarts prevented for settings errors alone"
