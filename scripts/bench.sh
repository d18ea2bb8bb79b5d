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

for exe in bench_download bench_baseline bench_ping bench_unit qcstation qcconsoledemo; do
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
# The pings are also timed with the answerer on a second CPU (peer_cpu, the one before
# on_cpu), as a station and a unit run side by side on a line. The terminal (tmux) is
# another program: it runs anywhere but on those two, so that its redraws do not take
# turns with the programs timed there.
allowed() { taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '{ for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i }'; }
away=() peer_cpu=""
if [ -n "$on_cpu" ]; then
    peer_cpu="$(allowed | awk -v c="$on_cpu" '$1 != c { p = $1 } END { print p }')"
    others="$(allowed | awk -v c="$on_cpu" -v p="$peer_cpu" '$1 != c && $1 != p' | paste -sd,)"
    [ -n "$others" ] && away=(taskset -c "$others")
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
least() { sort -g | head -n 1; }

# Each program prints "RESULT name=ms" and "CPU side_us=... side_us=...": the CPU time
# each side ran per round trip. Where both sides share a core, the two add up to the
# round trip, so they tell whose time it is.
station=() base=() bare=() cpu=()
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

# The ping benchmark runs in a real terminal: a detached 80x25 tmux session of its own,
# which is not pinned (a terminal is another program); the program in it is.
work="$(mktemp -d /tmp/qcbench-sh-XXXXXX)"
trap 'rm -rf "$work"' EXIT
in_tmux() {
    local sock="$work/tmux.sock" line="exec env TERM=tmux-256color LC_ALL=C.UTF-8"
    for a in "$@"; do line+=" $(printf '%q' "$a")"; done
    "${away[@]}" tmux -u -S "$sock" -f /dev/null new-session -d -s bench -x 80 -y 25 "$line"
    while tmux -S "$sock" has-session 2>/dev/null; do sleep 0.02; done
}
ping_station=() ping_bare=() ping_cpu=() ping2_station=() ping2_bare=()
# The same pings with the answerer on peer_cpu.
ping_round_two_cores() {
    [ -n "$peer_cpu" ] || return 0
    local how
    for how in station bare; do
        rm -f "$work/ping.out"
        in_tmux "${pin[@]}" "$build/bench_ping" $([ "$how" = bare ] && echo --bare) --answerer-cpu "$peer_cpu" \
            --out "$work/ping.out"
        if [ "$how" = bare ]; then ping2_bare+=("$(field bare_us "$(cat "$work/ping.out")")")
        else ping2_station+=("$(field station_us "$(cat "$work/ping.out")")"); fi
    done
}
ping_round() {
    ping_round_two_cores
    rm -f "$work/ping.out"
    in_tmux "${pin[@]}" "$build/bench_ping" --out "$work/ping.out"
    local out; out="$(cat "$work/ping.out")"
    ping_station+=("$(field station_us "$out")")
    ping_cpu+=("s $(field own_us "$out") $(field answerer_us "$out")")
    rm -f "$work/ping.out"
    in_tmux "${pin[@]}" "$build/bench_ping" --bare --out "$work/ping.out"
    out="$(cat "$work/ping.out")"
    ping_bare+=("$(field bare_us "$out")")
    ping_cpu+=("b $(field own_us "$out") $(field answerer_us "$out")")
}
# System calls per ping of each side, between the two marks bench_ping leaves in the trace.
ping_syscalls() {
    rm -f "$work/ping.out" "$work/ping.strace"
    in_tmux strace -o "$work/ping.strace" "$build/bench_ping" "$@" --out "$work/ping.out"
    awk '/bench-ping-begin/ { on = 1; next } /bench-ping-end/ { on = 0 }
         on { split($0, a, "("); c[a[1]]++; n++ }
         END { s = ""; for (k in c) s = s sprintf(" %s %.2f", k, c[k] / 1000); printf "%.2f (%s )", n / 1000, s }' \
        "$work/ping.strace"
}

for ((r = 1; r <= rounds; r++)); do
    ping_round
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
    printf "ratio station+qcsim / baseline: %.2f (target at most 1.1) %s\n", r, (r <= 1.1 ? "ok" : "ABOVE TARGET")
    printf "ratio station+bare answerer / baseline: %.2f\n", a / b
}'
echo "CPU time per round trip (us), each side: station $(cpu_median s 2) + qcsim $(cpu_median s 3);" \
     "bare asker $(cpu_median b 2) + bare answerer $(cpu_median b 3);" \
     "station $(cpu_median a 2) + bare answerer $(cpu_median a 3)"
# The station's own cost: its CPU time per exchange against the bare asker's, both against
# the same bare answerer. (The answerer's own share is no measure of either asker: how
# much it runs depends on how the asker's sends and sleeps fall.) On one CPU a pair runs
# in one of two rhythms (see the README), so beside the medians stand the least of the
# rounds, which a pair reaches in its cheaper rhythm.
cpu_least() { printf '%s\n' "${cpu[@]}" | awk -v k="$1" -v c="$2" '$1 == k { print $c }' | least; }
awk -v s="$(cpu_median a 2)" -v b="$(cpu_median b 2)" -v sl="$(cpu_least a 2)" -v bl="$(cpu_least b 2)" 'BEGIN {
    printf "station cost: CPU per exchange, station / bare asker against the bare answerer: %.2f (medians), %.2f (least of the rounds: %.2f / %.2f us)\n",
        s / b, sl / bl, sl, bl
}'

ping_median() { printf '%s\n' "${ping_cpu[@]}" | awk -v k="$1" -v c="$2" '$1 == k { print $c }' | median; }
ping_least() { printf '%s\n' "${ping_cpu[@]}" | awk -v k="$1" -v c="$2" '$1 == k { print $c }' | least; }
ps="$(printf '%s\n' "${ping_station[@]}" | median)"
pb="$(printf '%s\n' "${ping_bare[@]}" | median)"
echo "== pings: 1000 Ping_device exchanges against the bare answerer, in tmux (median of $rounds rounds, $placement) =="
if [ -n "$peer_cpu" ]; then
    awk -v s="$(printf '%s\n' "${ping2_station[@]}" | median)" -v b="$(printf '%s\n' "${ping2_bare[@]}" | median)" \
        -v p="$peer_cpu" 'BEGIN {
        r = b / s
        printf "two cores (the answerer on CPU %d): rate station / bare asker %.2f (target at least 0.9) %s; station %.2f us, bare asker %.2f us per ping\n",
            p, r, (r >= 0.9 ? "ok" : "BELOW TARGET"), s, b
    }'
fi
echo "one core, both sides on CPU ${on_cpu:-(any)}:"
awk -v s="$ps" -v b="$pb" -v sc="$(ping_median s 2)" -v sa="$(ping_median s 3)" \
    -v bc="$(ping_median b 2)" -v ba="$(ping_median b 3)" -v sl="$(ping_least s 2)" -v bl="$(ping_least b 2)" \
    -v tl="$(printf '%s\n' "${ping_station[@]}" | least)" -v bt="$(printf '%s\n' "${ping_bare[@]}" | least)" 'BEGIN {
    printf "station, counts on the screen   %6.2f us per ping  (CPU station %.2f + answerer %.2f us)\n", s, sc, sa
    printf "bare asker, same frames         %6.2f us per ping  (CPU asker %.2f + answerer %.2f us)\n", b, bc, ba
    r = b / s
    printf "rate station / bare asker: %.2f (target at least 0.9) %s\n", r, (r >= 0.9 ? "ok" : "BELOW TARGET")
    printf "least of the rounds: station %.2f us, bare asker %.2f us, rate %.2f\n", tl, bt, bt / tl
    printf "station cost: CPU per ping, station / bare asker: %.2f (medians), %.2f (least of the rounds: %.2f / %.2f us)\n",
        sc / bc, sl / bl, sl, bl
}'
echo "system calls per ping (strace): station $(ping_syscalls); bare asker $(ping_syscalls --bare)"

# A whole unit: the real binary in tmux against qcsim at clock rate 100; the station and
# qcsim pinned like the rest, tmux away from them. The figures are medians over the units
# (the unit's own commits to the record store timed apart).
unit_rounds="${BENCH_UNIT_ROUNDS:-3}"
units=()
for ((r = 1; r <= unit_rounds; r++)); do
    while read -r line; do units+=("$line"); done < <("${away[@]}" "$build/bench_unit" --units 3 --exchange-us "$pb" \
        ${on_cpu:+--cpu "$on_cpu"} | grep '^UNIT')
done
echo "== a whole unit in tmux at clock rate 100: phase 1, FDelay 5, SWDelay 3, UTP 5, factory 10; 10/100 tester, ports P S U ($((${#units[@]})) units) =="
unit_median() { printf '%s\n' "${units[@]}" | sed -n "s/.* $1=\([0-9.-]*\).*/\1/p" | median; }
awk -v w="$(unit_median waits_ms)" -v t="$(unit_median actual_ms)" -v x="$(unit_median excess_ms)" \
    -v p="$(unit_median excess_pct)" -v n="$(unit_median requests)" -v f="$(unit_median floor_ms)" \
    -v fp="$(unit_median floor_pct)" -v rec="$(unit_median records_ms)" -v bare="$pb" 'BEGIN {
    printf "waits (the model of the pass) %.1f ms, taken %.1f ms, of it the record store'"'"'s commits %.1f ms\n", w, t, rec
    printf "beyond the waits and the commits %.1f ms: %.2f %% (target under 1 %%) %s\n", x, p, (p < 1 ? "ok" : "ABOVE TARGET")
    printf "the same model with each of its %d exchanges at the bare asker'"'"'s %.2f us: %.1f ms, %.2f %% beyond the waits and the commits (the floor)\n",
        n, bare, f, fp
}'
# Single units scatter (a late countdown start ends a whole second later): the median is
# the figure, each unit's value beside it.
each_unit() { printf '%s\n' "$@" | awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%s%.1f ms (%.2f %%)", (NR > 1 ? ", " : ""), v["excess_ms"], v["excess_pct"] }'; }
echo "the unit's excess, median of ${#units[@]}: $(unit_median excess_ms) ms ($(unit_median excess_pct) %); each unit: $(each_unit "${units[@]}")"

# The network rows at clock rate 1, where a unit's clock is the operator's: what the
# station takes there beyond the waits, in ms, beside the same rows with each exchange at
# the bare asker's ping (the transport's floor). The rows' waits kept as above (UTP 5),
# the other delays 0 to keep the run short.
rows_units="${BENCH_ROWS_UNITS:-3}"
rows=()
while read -r line; do rows+=("$line"); done < <("${away[@]}" "$build/bench_unit" --rate 1 --delays 0,0,5,0 \
    --units "$rows_units" --exchange-us "$pb" ${on_cpu:+--cpu "$on_cpu"} | grep '^UNIT')
rows_median() { printf '%s\n' "${rows[@]}" | sed -n "s/.* $1=\([0-9.-]*\).*/\1/p" | median; }
echo "== network rows at clock rate 1: two media, each a switch, UTP 5 and 128 pings ($((${#rows[@]})) units) =="
echo "waits $(rows_median rows_waits_ms) ms; beyond them, median: station $(rows_median rows_excess_ms) ms" \
     "(qcsim's log counts whole ms), the transport's floor $(rows_median rows_floor_ms) ms (each exchange at the bare asker's $pb us)"
echo "each unit, station / floor (ms): $(printf '%s\n' "${rows[@]}" | awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%s%.0f / %.2f", (NR > 1 ? ", " : ""), v["rows_excess_ms"], v["rows_floor_ms"] }')"
echo "the whole unit at clock rate 1 ($(rows_median waits_ms) ms of waits), beyond the waits and the commits:" \
     "median $(rows_median excess_ms) ms; each unit: $(each_unit "${rows[@]}")"

out="$("${away[@]}" "$build/bench_unit" --waits ${on_cpu:+--cpu "$on_cpu"})"
echo "== CPU while waiting (clock rate 1, share of one core) =="
awk -v r="$(field retry_pct "$out")" -v k="$(field key_pct "$out")" -v c="$(field countdown_pct "$out")" 'BEGIN {
    printf "tester-retry loop %.4f %%, key wait %.4f %%, countdown %.4f %% (target under 0.1 %% each) %s\n",
        r, k, c, (r < 0.1 && k < 0.1 && c < 0.1 ? "ok" : "ABOVE TARGET")
}'

# The console's own waits, in the small console program in tmux: the processor time of a
# 10-second countdown and of a 10-second wait for a key (pinned like the rest).
console_cpu() {
    local sock="$work/console.sock" result="$work/console.cpu"
    "${away[@]}" tmux -u -S "$sock" -f /dev/null new-session -d -s console -x 80 -y 25 \
        "exec env TERM=tmux-256color LC_ALL=C.UTF-8 QCSTATION_NET=vde://$work/unused-net ${pin[*]} $(printf '%q' "$build/qcconsoledemo") cpu $(printf '%q' "$result")"
    local i
    for ((i = 0; i < 3000; i++)); do
        tmux -S "$sock" capture-pane -p -t console 2>/dev/null | grep -q "WAITING FOR A KEY" && break
        sleep 0.01
    done
    sleep 10
    tmux -S "$sock" send-keys -t console Space
    for ((i = 0; i < 1000; i++)); do [ -s "$result" ] && break; sleep 0.01; done
    tmux -S "$sock" kill-server 2>/dev/null || true
    [ -s "$result" ] || { echo "bench: the console program wrote no figures" >&2; return 1; }
    awk '{ printf "%s%s %s s: %s s of processor time (%.4f %% of one core)", (NR > 1 ? "; " : ""), $1, $2, $5, 100 * $5 / $2 } END { print "" }' "$result"
}
echo "== the console's waits (console program in tmux, clock rate 1) =="
console_cpu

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

# ---- qcreport on a long history ---------------------------------------------------------
# A store of BENCH_REPORT_PASSES passes (default 100000; the issue's figures are at
# 1000000) made once by `bench_records --make-store` and kept in BENCH_REPORT_DIR (default
# /tmp), or BENCH_REPORT_STORE=FILE. Each report over the last two days and over the whole
# history, beside a fixed hand-written query that computes the same figures, run by the
# sqlite3 shell on the same file; the median of BENCH_REPORT_RUNS (default 3) runs, and
# the peak memory (RSS) of each.
echo
report_passes="${BENCH_REPORT_PASSES:-100000}"
report_store="${BENCH_REPORT_STORE:-${BENCH_REPORT_DIR:-/tmp}/qcreport-bench-$report_passes.db}"
if [ ! -s "$report_store" ]; then
    echo "making a store of $report_passes passes in $report_store (once; kept for the next run)"
    "$build/bench_records" --make-store "$report_passes" "$report_store"
fi
report_runs="${BENCH_REPORT_RUNS:-3}"
qsql() { sqlite3 -readonly "$report_store" "$1"; }
last_ms="$(qsql "SELECT max(started_utc_ms) FROM passes")"
since_ms=$((last_ms - 2 * 86400000))
since="$(date -u -d "@$((since_ms / 1000))" +%Y-%m-%dT%H:%M:%SZ)"
unit_addr="$(qsql "SELECT s.address FROM steps s JOIN passes p USING (record_id) WHERE s.kind = 'mac_write'
    AND s.flag = 1 AND p.started_utc_ms < $last_ms - 86400000 ORDER BY p.started_utc_ms DESC LIMIT 1")"
# "seconds peak_kb" of a command: the median run's wall time and the largest peak RSS.
timed() {
    local t=() m=0 out
    for ((i = 0; i < report_runs; i++)); do
        local t0="$EPOCHREALTIME"
        /usr/bin/time -o "$work/report.time" -f '%M' "$@" >/dev/null 2>&1 || true
        local t1="$EPOCHREALTIME"
        out="$(tail -n 1 "$work/report.time")"
        t+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')")
        [ "$out" -gt "$m" ] && m="$out"
    done
    echo "$(printf '%s\n' "${t[@]}" | median) $m"
}
# The hand-written queries, by stored board id; S and U bound the window (ms).
base_summary() {
    echo "SELECT date(started_utc_ms / 1000, 'unixepoch') AS d, count(*), sum(outcome IN ('fail', 'download_failed',
    'interrupted', 'open')) FROM passes WHERE training = 0 AND started_utc_ms >= $1 AND started_utc_ms < $2 GROUP BY d;
WITH j AS (SELECT board_id, run_id, seq, started_utc_ms AS t, outcome = 'pass' AS ok,
        rework = 0 AND coalesce(first_banner, banner) = 0 AS clean FROM passes
        WHERE training = 0 AND outcome <> 'aborted' AND started_utc_ms < $2 $3),
    o AS (SELECT *, row_number() OVER (PARTITION BY board_id ORDER BY run_id, seq) AS k,
        row_number() OVER (PARTITION BY board_id ORDER BY run_id DESC, seq DESC) AS back,
        count(*) OVER (PARTITION BY board_id) AS n FROM j),
    b AS (SELECT board_id, max(CASE WHEN k = 1 THEN t END) AS t, max(CASE WHEN back = 1 THEN ok END) AS last_ok,
        max(CASE WHEN k = 1 THEN ok AND clean AND n = 1 END) AS fp FROM o GROUP BY board_id)
SELECT date(t / 1000, 'unixepoch'), count(*), sum(last_ok), sum(fp) FROM b WHERE t >= $1 AND t < $2 GROUP BY 1;"
}
base_failures() {
    echo "CREATE TEMP TABLE f AS SELECT record_id, outcome, ident_replies, model_check, name_check, label_check
    FROM passes WHERE training = 0 AND started_utc_ms >= $1 AND started_utc_ms < $2
    AND outcome IN ('fail', 'download_failed', 'interrupted', 'open');
SELECT 'table row ' || r.label, count(DISTINCT f.record_id) FROM f JOIN pass_rows r USING (record_id)
    WHERE f.outcome = 'fail' AND r.state = 2 GROUP BY r.label;
SELECT sum(ident_replies = 0), sum(model_check = 1), sum(name_check = 1), sum(label_check = 1) FROM f WHERE outcome = 'fail';
SELECT s.result, count(*) FROM f JOIN steps s USING (record_id) WHERE f.outcome = 'download_failed'
    AND s.kind = 'firmware' GROUP BY s.result;
SELECT s.kind, count(*) FROM f JOIN steps s USING (record_id) WHERE f.outcome IN ('interrupted', 'open')
    AND s.state <> 'done' GROUP BY s.kind;"
}
base_duplicates() {
    echo "SELECT address, count(DISTINCT p.board_id) FROM ledger l JOIN passes p USING (record_id)
    WHERE l.training = 0 $1 GROUP BY address HAVING count(DISTINCT p.board_id) > 1;"
}
base_interrupted() {
    echo "SELECT p.record_id, s.kind, s.address FROM passes p LEFT JOIN steps s ON s.record_id = p.record_id
    AND s.state <> 'done' WHERE p.training = 0 AND p.started_utc_ms >= $1 AND p.started_utc_ms < $2
    AND p.outcome IN ('interrupted', 'open');"
}
report_line() {  # name, qcreport's "s kb", the baseline's "s kb"
    awk -v n="$1" -v q="$2" -v b="$3" 'BEGIN { split(q, x, " "); split(b, y, " "); r = y[1] > 0 ? x[1] / y[1] : 0
        printf "%-22s qcreport %7.3f s %7.1f MB   sqlite3 %7.3f s %7.1f MB   ratio %5.2f (target at most 2) %s\n",
            n, x[1], x[2] / 1024, y[1], y[2] / 1024, r, (r <= 2 && x[2] <= 65536 ? "ok" : "ABOVE TARGET") }'
}
echo "== qcreport on $(qsql "SELECT count(*) FROM passes") passes ($report_store; median of $report_runs runs, peak RSS) =="
Q=("$build/qcreport" --tz UTC --store "$report_store")
min=-9223372036854775808 max=9223372036854775807
in_window="AND board_id IN (SELECT board_id FROM passes WHERE started_utc_ms >= $since_ms AND started_utc_ms < $max)"
window_addr="AND l.address IN (SELECT s.address FROM passes p JOIN steps s USING (record_id) WHERE
    p.started_utc_ms >= $since_ms AND s.kind = 'mac_write' AND s.flag = 1)"
for w in 2d all; do
    if [ "$w" = 2d ]; then s="$since_ms" win=(--since "$since") iw="$in_window" wa="$window_addr"; else s="$min" win=() iw="" wa=""; fi
    report_line "summary $w" "$(timed "${Q[@]}" "${win[@]}" summary)" "$(timed sqlite3 -readonly "$report_store" "$(base_summary "$s" "$max" "$iw")")"
    report_line "failures $w" "$(timed "${Q[@]}" "${win[@]}" failures)" "$(timed sqlite3 -readonly "$report_store" "$(base_failures "$s" "$max")")"
    report_line "duplicates $w" "$(timed "${Q[@]}" "${win[@]}" duplicates)" "$(timed sqlite3 -readonly "$report_store" "$(base_duplicates "$wa")")"
    report_line "html $w" "$(timed "${Q[@]}" "${win[@]}" html "$work/page.html")" \
        "$(timed sqlite3 -readonly "$report_store" "$(base_summary "$s" "$max" "$iw") $(base_failures "$s" "$max") $(base_duplicates "$wa") $(base_interrupted "$s" "$max")")"
done
"${Q[@]}" unit "$unit_addr" >/dev/null
out="$(timed "${Q[@]}" unit "$unit_addr")"
awk -v q="$out" 'BEGIN { split(q, x, " "); printf "unit (warm)            qcreport %7.3f s %7.1f MB   (target at most 0.020 s) %s\n",
    x[1], x[2] / 1024, (x[1] <= 0.020 ? "ok" : "ABOVE TARGET") }'
csv_sql="SELECT p.*, (SELECT group_concat(label || ' ' || sent || '/' || received || '/' || errors || ' ' || state, '; ')
    FROM pass_rows r WHERE r.record_id = p.record_id) FROM passes p WHERE training = 0 ORDER BY started_utc_ms"
q_csv="$(timed "${Q[@]}" export --csv)"
b_csv="$(timed sqlite3 -csv -readonly "$report_store" "$csv_sql")"
awk -v q="$q_csv" -v b="$b_csv" -v n="$report_passes" 'BEGIN { split(q, x, " "); split(b, y, " "); r = x[1] > 0 ? y[1] / x[1] : 0
    printf "export --csv           qcreport %7.3f s %7.1f MB   sqlite3 %7.3f s %7.1f MB   speed %.2f of the shell'"'"'s (target at least 0.5) %s\n",
        x[1], x[2] / 1024, y[1], y[2] / 1024, r, (r >= 0.5 ? "ok" : "BELOW TARGET") }'

# qcreport --central: its reports on a factory of ten stations made in the server
# (BENCH_CENTRAL_PASSES, 100,000 by default), each beside a hand-written SQL aggregate of
# the summary's figures, with qcreport's peak memory and the bytes the server sent it.
echo
[ -x "$build/bench_central" ] || { echo "bench: $build/bench_central is missing; build first (make bench)" >&2; exit 1; }
"$build/bench_central" --passes "${BENCH_CENTRAL_PASSES:-100000}" | grep -v '^RESULT\|^qcship:'

# ---- the live board ---------------------------------------------------------------------
# qcboard against a throwaway server on this machine holding 1,000,000 passes (made by the
# server with generate_series, about a minute), 50 clients each loading the factory page
# every 2 s (BENCH_BOARD_SECONDS, default 60). Not pinned: the server, qcboard and the
# clients are separate programs, as on the factory's machine; the machine's load is printed
# beside the figures, since the server and other work share its CPUs.
echo
echo "== the live board: 50 clients, the factory page every 2 s, 1,000,000 passes =="
[ -x "$build/bench_board" ] || { echo "bench: $build/bench_board is missing; build first (make bench)" >&2; exit 1; }
echo "machine: $(nproc) CPUs, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench_board" --clients 50 --seconds "${BENCH_BOARD_SECONDS:-60}" | grep -v '^RESULT'
echo "machine: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
