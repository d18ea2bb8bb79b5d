#!/usr/bin/env bash
# The demo behind `make demo`: qcsim plays the tester and the units of
# sim/scenarios/demo.ini in the background, qcstation runs in this terminal against it
# with a firmware download for every unit. $1 is the build folder with both programs.
set -euo pipefail

build="$(cd "${1:-build/release}" && pwd)"
src="$(cd "$(dirname "$0")/.." && pwd)"
scenario="${DEMO_SCENARIO:-$src/sim/scenarios/demo.ini}"
# Phase 1 with the download option D; FDelay 1, SWDelay 0, ChangeUTPDelay 1 and
# factory_wait 2 seconds keep the waits short. The clock runs 3 times as fast.
read -r -a args <<<"${DEMO_ARGS:-0 1 0 1 2 0 0 0 0 1 D}"
rate="${DEMO_CLOCK_RATE:-3}"

for prog in qcsim qcstation; do
  [ -x "$build/$prog" ] || { echo "demo: $build/$prog is missing (make demo builds it)" >&2; exit 1; }
done
if [ ! -t 0 ] || [ ! -t 1 ]; then
  echo "demo: qcstation needs a terminal; run make demo in one" >&2
  exit 1
fi

work="$(mktemp -d /tmp/qcdemo.XXXXXX)"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

"$build/qcsim" fwimage "$work/fw.bin"
# The model list is only read with the C option (model check).
case "${args[10]:-}" in
  *[cC]*) printf 'PS-1000\r\nPS-2000\r\nPS-3000\r\n' >"$work/model.dat" ;;
esac

# Both run on one network: by default the hub that qcsim creates and qcstation joins. With
# QCSTATION_NET set (two users' demos on one machine must not share /tmp/qcnet), qcsim
# creates the hub of a vde:// path there, or uses the same interface.
net="${QCSTATION_NET:-vde:///tmp/qcnet}"
case "$net" in
  vde://*) sim_net="hub://${net#vde://}" ;;
  *) sim_net="$net" ;;
esac
export QCSTATION_NET="$net"
export QCSTATION_CLOCK_RATE="$rate"
# A demo is training: its records go to a store of its own and are marked so.
export QCSTATION_RECORDS="${QCSTATION_RECORDS:-$build/demo.db}"
export QCSTATION_TRAINING="${QCSTATION_TRAINING:-1}"
"$build/qcsim" --net "$sim_net" --scenario "$scenario" --auto --log "$work/qcsim.log" \
  </dev/null >/dev/null 2>"$work/qcsim.err" &
sim_pid=$!
for _ in $(seq 100); do
  grep -q "EVENT ready" "$work/qcsim.log" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/qcsim.err" >&2; exit 1; }
  sleep 0.05
done

cat <<EOF

  qcstation demo: a simulated tester and five units, one after the other.
  The last unit has a broken USB port and fails. The clock runs ${rate}x fast.

    start screen           SPACE
    file name of firmware  type  fw.bin  and Enter
    waiting for a unit     SPACE
    after each test        SPACE for the next unit, ESC to leave
    no unit left           "Can't get current ... Retring !": ESC to leave

  Press Enter to start.
EOF
read -r _ || true

status=0
(cd "$work" && "$build/qcstation" "${args[@]}") || status=$?
echo "qcstation ended with status $status."
exit "$status"
