#!/usr/bin/env bash
# The line runner and the store a station is given: qcstation-line names every fault of a
# bad line file by its line and key, refuses two lines on one interface or one store, and
# runs the real station (exec: the same process, its status) against qcsim with the
# line's settings, the line's name in the run's record; the installed station refuses to
# start without a store and makes none, the source build keeps its default.
# Usage: line.sh SOURCE_DIR BIN_DIR (the folder of the built qcstation, qcstation_installed
# and qcsim).
set -euo pipefail
src="$(cd "$1" && pwd)"
bin="$(cd "$2" && pwd)"
work="$(mktemp -d /tmp/qcline.XXXXXX)"
sim=""
trap '[ -z "$sim" ] || kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
failures=0
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }

root="$work/root"
lines="$root/etc/qcstation/lines"
mkdir -p "$lines" "$work/bin"
# The runner finds the station beside itself, as /usr/bin holds both.
ln -s "$src/packaging/qcstation-line" "$work/bin/qcstation-line"
ln -s "$bin/qcstation" "$work/bin/qcstation"
runner="$work/bin/qcstation-line"

good='# a line of the test
interface = eth7
frame = ethernet_snap      # any case
phase = 2
barcode = yes
fdelay = 5
swdelay = 3
utp_delay = 5
factory_wait = 10
check_srvname = yes
mac_head = 02a0
mac_low = 000010
mac_high = 0000FF
download = no
check_model = yes
guard = yes
training = no'

# --- a bad file: every fault, each with its line and key ----------------------------------
# Each case: a sed expression applied to the good file, then the faults expected on
# standard error (FILE:LINE: KEY: ...), separated by '|'.
cases=(
  's/^phase = 2/phase = 3/|:4: phase: "3" is not 1 or 2'
  's/^fdelay = 5/fdelay = 5s/|:6: fdelay: "5s" is not a number of seconds'
  's/^fdelay = 5/fdelay = 3601/|:6: fdelay: "3601" is not a number of seconds'
  '/^swdelay/d|: swdelay: missing'
  's/^barcode = yes/barcode = maybe/|:5: barcode: "maybe" is not yes or no'
  's/^frame = .*/frame = ETHERNET_III/|:3: frame: "ETHERNET_III" is not ETHERNET_II'
  's/^interface = .*/interface = eth 7/|:2: interface: "eth 7" is not an interface name'
  's/^interface = .*/interface = averyveryverylongname/|:2: interface: "averyveryverylongname" is longer'
  's/^mac_head = .*/mac_head = 02A/|:11: mac_head: "02A" is not 2 to 12 hexadecimal digits'
  's/^mac_low = .*/mac_low = 00001G/|:12: mac_low: "00001G" is not 6 hexadecimal digits'
  's/^mac_low = .*/mac_low = 000100/|:12: mac_low: 000100 is above mac_high 0000FF'
  '/^mac_high/d|: mac_high: missing'
  's/^guard = yes/guard = yes\nguard = no/|:17: guard: given again (first on line 16)'
  's/^training = no/trainig = no/|:17: trainig: no such setting'
  's/^download = no/download no/|:14: not a setting (KEY = VALUE): "download no"'
  's#^training = no#store = /tmp/elsewhere.db#|:17: store: "/tmp/elsewhere.db" is not under /var/lib/qcstation/'
  's#^training = no#store = /var/lib/qcstation/../x.db#|:17: store: "/var/lib/qcstation/../x.db" is not /var/lib/qcstation/FOLDER/FILE.db'
  's/^network = .*//; s/^training = no/network = 1234/|:17: network: "1234" is not 8 hexadecimal digits'
  's/^phase = 2/phase = 3/; s/^fdelay = 5/fdelay = x/|:4: phase: "3"|:6: fdelay: "x"'
)
for c in "${cases[@]}"; do
  expr="${c%%|*}"
  IFS='|' read -r -a want <<<"${c#*|}"
  printf '%s\n' "$good" | sed "$expr" >"$lines/l1.conf"
  status=0
  "$runner" --root "$root" --check l1 >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 2 ] || bad "case $expr: status $status, want 2"
  for w in "${want[@]}"; do
    grep -qF -- "$lines/l1.conf$w" "$work/err" || bad "case $expr: no \"$w\" in: $(cat "$work/err")"
  done
  [ "$(grep -c "^$lines/l1.conf" "$work/err")" = "${#want[@]}" ] || bad "case $expr: other faults too: $(cat "$work/err")"
  [ ! -s "$work/out" ] || bad "case $expr: a refused line printed its command"
done
# The example the package ships is a line as it stands.
cp "$src/packaging/line.conf" "$lines/l1.conf"
"$runner" --root "$root" --check l1 >"$work/out" 2>&1 || bad "the example line: $(cat "$work/out")"
# Phase 1 reads no address settings; names that are no line's are refused.
printf '%s\n' "$good" | sed '/^mac_/d; s/^phase = 2/phase = 1/' >"$lines/l1.conf"
"$runner" --root "$root" --check l1 >"$work/out" 2>&1 || bad "phase 1 without addresses: $(cat "$work/out")"
for name in .hidden -x 'a/b' 'a b' ''; do
  status=0
  "$runner" --root "$root" --check "$name" >/dev/null 2>&1 || status=$?
  [ "$status" = 2 ] || bad "the name \"$name\" gave status $status, want 2"
done
status=0
"$runner" --root "$root" --check nosuchline >/dev/null 2>"$work/err" || status=$?
[ "$status" = 2 ] && grep -q "no file $lines/nosuchline.conf" "$work/err" || bad "a missing line: $status $(cat "$work/err")"

# --- the command a good file gives --------------------------------------------------------
printf '%s\n' "$good" >"$lines/l1.conf"
"$runner" --root "$root" --check l1 >"$work/out" 2>&1 || bad "the good file: $(cat "$work/out")"
want="QCSTATION_LINE=l1
QCSTATION_NET=eth7
QCSTATION_FRAME=ETHERNET_SNAP
QCSTATION_RECORDS=$root/var/lib/qcstation/l1/qcstation.db
QCSTATION_TRAINING=0
QCSTATION_LEDGER_GUARD=1
$work/bin/qcstation 1 5 3 5 10 1 02A0 000010 0000FF 2 C"
[ "$(cat "$work/out")" = "$want" ] || bad "the good file gives: $(cat "$work/out")"

# --- two lines on one interface, or on one store, are both refused ------------------------
printf '%s\n' "$good" | sed 's/^interface = .*/interface = eth8/' >"$lines/l2.conf"
"$runner" --root "$root" --check l2 >/dev/null 2>&1 || bad "a second line on its own interface was refused"
printf '%s\n' "$good" >"$lines/l2.conf"
for pair in "l1 l2 2" "l2 l1 2"; do
  read -r a b at <<<"$pair"
  status=0
  "$runner" --root "$root" --check "$a" >/dev/null 2>"$work/err" || status=$?
  [ "$status" = 2 ] || bad "$a beside $b on one interface: status $status"
  grep -qF "$lines/$a.conf:$at: interface: eth7 is also the interface of line $b ($lines/$b.conf:2)" "$work/err" ||
    bad "$a beside $b on one interface: $(cat "$work/err")"
done
printf '%s\n' "$good" | sed 's/^interface = .*/interface = eth8/; $a store = /var/lib/qcstation/l1/qcstation.db' >"$lines/l2.conf"
for a in l1 l2; do
  status=0
  "$runner" --root "$root" --check "$a" >/dev/null 2>"$work/err" || status=$?
  [ "$status" = 2 ] && grep -qF "store: /var/lib/qcstation/l1/qcstation.db is also the store of line" "$work/err" ||
    bad "$a with another line's store: $status $(cat "$work/err")"
done
rm "$lines/l2.conf"

# --- the line runs the real station against qcsim -----------------------------------------
mkfifo "$work/sim.in"
"$bin/qcsim" --net "hub://$work/hub" --log "$work/sim.log" --exit-on-eof <"$work/sim.in" >/dev/null 2>&1 &
sim=$!
exec 3>"$work/sim.in"
for _ in $(seq 500); do grep -q 'EVENT ready' "$work/sim.log" 2>/dev/null && break; sleep 0.02; done
grep -q 'EVENT ready' "$work/sim.log" || bad "qcsim did not come up: $(cat "$work/sim.log")"
# (No model check: its selection would read a key first.)
printf '%s\n' "$good" | sed "s|^interface = .*|interface = vde://$work/hub|; s/^frame = .*/frame = ETHERNET_II/;
  s/^check_model = .*/check_model = no/" >"$lines/l1.conf"
status=0
"$runner" --root "$root" l1 </dev/null >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 1 ] && grep -q "store $root/var/lib/qcstation/l1/qcstation.db is not there" "$work/err" &&
  grep -q "sudo qcstation-instance l1" "$work/err" || bad "a line without its store: $status $(cat "$work/err")"
store_dir="$root/var/lib/qcstation/l1"
mkdir -p "$store_dir"
: >"$store_dir/qcstation.db"  # as qcstation-instance leaves it
# Without a terminal the station ends at its first key read, past the tester search; the
# process that ends is the one started, the station in the runner's place.
TERM=xterm QCSTATION_SCREEN_DUMP="$work/screen" "$runner" --root "$root" l1 </dev/null >"$work/out" 2>"$work/err" &
pid=$!
exe=""
for _ in $(seq 500); do
  exe="$(readlink "/proc/$pid/exe" 2>/dev/null || true)"
  case "$exe" in */qcstation) break ;; esac
  sleep 0.01
done
status=0
wait "$pid" || status=$?
[ "$exe" = "$(readlink -f "$bin/qcstation")" ] || bad "the runner's process did not become the station (it ran $exe)"
[ "$status" = 1 ] || bad "the station's status through the runner: $status, want 1 (no terminal): $(cat "$work/err")"
grep -q 'Tester F/W Version' "$work/screen" 2>/dev/null || bad "the station did not find qcsim: $(cat "$work/err")"
got="$(sqlite3 -readonly "$store_dir/qcstation.db" \
  "SELECT line, net, frame, phase, barcode, fdelay, swdelay, utp_delay, factory_wait, check_srvname, mac_head,
          mac_low, mac_high, download, check_model, guard, training, argv FROM runs" 2>&1)"
want="l1|vde://$work/hub|ETHERNET_II|2|1|5|3|5|10|1|02A0|000010|0000FF|0|0|1|0|[\"$work/bin/qcstation\",\"1\",\"5\",\"3\",\"5\",\"10\",\"1\",\"02A0\",\"000010\",\"0000FF\",\"2\"]"
[ "$got" = "$want" ] || bad "the run's record: $got, want $want"
exec 3>&-
wait "$sim" || true
sim=""

# --- the line's name is checked by the station too ----------------------------------------
for name in '../x' '-x' "$(printf 'x%.0s' $(seq 65))"; do
  status=0
  (cd "$work" && QCSTATION_LINE="$name" QCSTATION_RECORDS="$work/name.db" QCSTATION_NET="vde://$work/none" \
    "$bin/qcstation" </dev/null >/dev/null 2>"$work/err") || status=$?
  [ "$status" = 1 ] && grep -q "QCSTATION_LINE: not a line's name" "$work/err" ||
    bad "QCSTATION_LINE=$name: status $status, $(cat "$work/err")"
  [ ! -e "$work/name.db" ] || bad "QCSTATION_LINE=$name: a store was made"
done

# --- a station given no store -------------------------------------------------------------
# The package's refuses and makes nothing; a source build's keeps qcstation.db here.
for prog in qcstation_installed qcstation; do
  mkdir "$work/cwd.$prog"
  status=0
  (cd "$work/cwd.$prog" && env -u QCSTATION_RECORDS QCSTATION_LINE=l1 QCSTATION_NET="vde://$work/none" \
    "$bin/$prog" 0 0 0 0 0 0 0 0 0 1 </dev/null >/dev/null 2>"$work/err") || status=$?
  [ "$status" = 1 ] || bad "$prog without a store: status $status, want 1"
  if [ "$prog" = qcstation_installed ]; then
    grep -q 'no record store set (QCSTATION_RECORDS); start a line.s station with qcstation-line NAME' "$work/err" ||
      bad "the installed station without a store said: $(cat "$work/err")"
    [ -z "$(ls -A "$work/cwd.$prog")" ] || bad "the installed station made $(ls "$work/cwd.$prog")"
  else
    [ -f "$work/cwd.$prog/qcstation.db" ] || bad "the source build's station made no qcstation.db: $(cat "$work/err")"
  fi
done

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "line runner: faults named, shared interfaces and stores refused, the station run as the line"
