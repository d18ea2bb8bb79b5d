#!/usr/bin/env bash
# Runs the benchmarks against an already built tree: `make bench` builds build/release
# and passes it as $1. The firmware transfer to qcsim is timed beside a baseline of the
# same 512 round trips between two bare processes on a VDE hub. The programs take turns
# in several rounds, so a busy machine weighs on both alike; medians are compared.
# BENCH_LOSS=1 adds the share of complete transfers over 100 runs under frame loss
# (takes minutes).
set -euo pipefail
build="${1:?usage: scripts/bench.sh BUILD_DIR}"
rounds="${BENCH_ROUNDS:-9}"
runs="${BENCH_RUNS:-5}"

for exe in bench_download bench_baseline; do
    [ -x "$build/$exe" ] || { echo "bench: $build/$exe is missing; build first (make bench)" >&2; exit 1; }
done

# Every timed program runs on one and the same CPU: BENCH_CPU, by default the last one
# this script may use; set it empty to leave placement to the scheduler. Left to itself
# the scheduler mostly keeps the station and its peer on one CPU but the two bare
# programs on two, so the pairs would not be timed alike. On one CPU a round trip
# takes what both sides run, and the rounds scatter far less.
last_cpu() { taskset -pc $$ 2>/dev/null | sed 's/.*: //; s/.*,//; s/.*-//'; }
on_cpu="${BENCH_CPU-$(last_cpu)}"
pin=() placement="placed by the scheduler"
if [ -n "$on_cpu" ]; then pin=(taskset -c "$on_cpu") placement="on CPU $on_cpu"; fi

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Each program prints "RESULT name=ms" and "CPU side_us=... side_us=...": the CPU time
# each side ran per round trip. Where both sides share a core, the two add up to the
# round trip, so they tell whose time it is.
station=() base=() bare=() cpu=()
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
for ((r = 1; r <= rounds; r++)); do
    out="$("${pin[@]}" "$build/bench_download" --runs "$runs")"
    station+=("$(field station_ms "$out")")
    cpu+=("s $(field station_us "$out") $(field qcsim_us "$out")")
    out="$("${pin[@]}" "$build/bench_baseline" "$runs")"
    base+=("$(field baseline_ms "$out")")
    cpu+=("b $(field asker_us "$out") $(field answerer_us "$out")")
    # The station against the bare answering program instead of qcsim: what it needs
    # over the baseline is its own cost, the rest of its time with qcsim is qcsim's.
    out="$("${pin[@]}" "$build/bench_download" --bare --runs "$runs")"
    bare+=("$(field station_bare_ms "$out")")
    cpu+=("a $(field station_us "$out") $(field answerer_us "$out")")
done
s="$(printf '%s\n' "${station[@]}" | median)"
b="$(printf '%s\n' "${base[@]}" | median)"
a="$(printf '%s\n' "${bare[@]}" | median)"
cpu_median() { printf '%s\n' "${cpu[@]}" | awk -v k="$1" -v c="$2" '$1 == k { print $c }' | median; }

echo "== firmware transfer, 512 blocks of 1024 bytes (median of $rounds rounds of $runs runs, $placement) =="
awk -v s="$s" -v b="$b" -v a="$a" 'BEGIN {
    printf "station -> qcsim           %8.2f ms  %6.1f us per block\n", s, s * 1000 / 512
    printf "baseline, two bare programs %7.2f ms  %6.1f us per round trip\n", b, b * 1000 / 512
    printf "station -> bare answerer   %8.2f ms  %6.1f us per block\n", a, a * 1000 / 512
    r = s / b
    printf "ratio station+qcsim / baseline: %.2f (target at most 1.25) %s\n", r, (r <= 1.25 ? "ok" : "ABOVE TARGET")
    printf "ratio station+bare answerer / baseline: %.2f\n", a / b
}'
echo "CPU time per round trip (us), each side: station $(cpu_median s 2) + qcsim $(cpu_median s 3);" \
     "bare asker $(cpu_median b 2) + bare answerer $(cpu_median b 3);" \
     "station $(cpu_median a 2) + bare answerer $(cpu_median a 3)"

if [ "${BENCH_LOSS:-0}" = "1" ]; then
    echo "== complete transfers under frame loss =="
    "$build/bench_download" --loss --runs "${BENCH_LOSS_RUNS:-100}"
fi

# ---- the record store -------------------------------------------------------------------
# One production record: a pass with three journaled steps and its end, eight commits each
# synced to the disk, in a store in BENCH_RECORDS_DIR (default: the build tree, on the same
# kind of disk as a station's store).
echo "== record store, one record with its journal =="
[ -x "$build/bench_records" ] || { echo "bench: $build/bench_records is missing; build first (make bench)" >&2; exit 1; }
BENCH_RECORDS_DIR="${BENCH_RECORDS_DIR:-$build}" "$build/bench_records" "${BENCH_RECORDS:-200}" | grep -v '^RESULT'

# qcship: records shipped per second for a backlog of 10,000 records into a throwaway
# PostgreSQL server, and the station's commits per unit with and without qcship beside
# them (not pinned: qcship, the server and the station are separate programs on a line).
echo
"$build/bench_ship"
