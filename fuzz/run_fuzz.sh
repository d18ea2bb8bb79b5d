#!/usr/bin/env bash
# Runs each fuzz target of a QC_FUZZ build for a set time, one after the other, and prints
# a table of executions and findings. A target's corpus grows in BUILD/corpus/NAME (seeded
# from fuzz/corpus/NAME, which stays as committed); what it finds lands in
# BUILD/findings/NAME, its log in BUILD/logs/NAME.log. Exits 1 when anything was found.
# Usage: run_fuzz.sh BUILD SECONDS [TARGET...]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd) || exit 2
secs=$2
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(frame_intake station_flow model_list firmware_check args_env key_input)

rows=()
found=0
for t in "${targets[@]}"; do
  bin="$build/fuzz_$t"
  [ -x "$bin" ] || { echo "run_fuzz: no $bin" >&2; exit 2; }
  work="$build/corpus/$t" findings="$build/findings/$t" log="$build/logs/$t.log"
  mkdir -p "$work" "$findings" "$build/logs"
  echo "fuzzing $t for ${secs}s ..."
  # Fork mode goes on after a finding, so each target gets its whole time; one job at a
  # time, as the machine is shared.
  (cd "$build" && "$bin" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -max_total_time="$secs" -timeout=25 -rss_limit_mb=4096 \
      -artifact_prefix="$findings/" "$work" "$root/fuzz/corpus/$t") >"$log" 2>&1
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  cov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$last")
  n=$(find "$findings" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
  [ "$n" -gt 0 ] && found=1
  rows+=("$(printf '%-16s %12s %8s %9s' "$t" "${execs:-?}" "${cov:-?}" "$n")")
done

printf '\n%-16s %12s %8s %9s\n' target executions coverage findings
printf '%s\n' "${rows[@]}"
if [ "$found" -ne 0 ]; then
  echo "findings (reproduce with BUILD/fuzz_NAME FILE):"
  for t in "${targets[@]}"; do find "$build/findings/$t" -type f | sed 's/^/  /'; done
  exit 1
fi
