#!/usr/bin/env bash
# Runs each fuzz target of a QC_FUZZ build for a set time, one after the other, and prints
# a table of executions and findings. A target's corpus grows in BUILD/corpus/NAME (seeded
# from fuzz/corpus/NAME, which stays as committed); what it finds lands in
# BUILD/findings/NAME (emptied first), its log in BUILD/logs/NAME.log; fuzz/dict/NAME.dict, where there is
# one, gives tokens of its input. Exits 1 when anything was found.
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
  rm -rf "$findings" "$build/logs/$t.kinds"  # each run reports what it found itself
  mkdir -p "$work" "$findings" "$build/logs"
  dict=()
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
  echo "fuzzing $t for ${secs}s ..."
  # Fork mode goes on after a finding, so each target gets its whole time; one job at a
  # time, as the machine is shared.
  tmp="$build/tmp/$t"
  mkdir -p "$tmp"
  (cd "$build" && TMPDIR="$tmp" "$bin" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -max_total_time="$secs" -timeout=25 -rss_limit_mb=4096 "${dict[@]}" \
      -artifact_prefix="$findings/" "$work" "$root/fuzz/corpus/$t") >"$log" 2>&1
  rm -rf "$tmp"
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  cov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$last")
  mapfile -t files < <(find "$findings" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \
                                                   -o -name 'leak-*' \) | sort)
  n=${#files[@]}
  # Many inputs may show one fault: tell them apart by the first line that names it.
  kinds=0
  if [ "$n" -gt 0 ]; then
    found=1
    kinds=$(for f in "${files[@]:0:50}"; do
              "$bin" "$f" 2>&1 | grep -m1 -E '^(SUMMARY|fuzz:)|runtime error|ERROR: libFuzzer: (timeout|out-of-memory)' |
                sed -E 's/0x[0-9a-f]+//g; s/==[0-9]+==//g; :n; s/(runtime error:[^0-9]*)[0-9][0-9.e+]*/\1N/; tn; s/(runtime error: )inf /\1N /'
            done | sort -u | tee "$build/logs/$t.kinds" | wc -l)
  fi
  rows+=("$(printf '%-16s %12s %8s %9s %6s' "$t" "${execs:-?}" "${cov:-?}" "$n" "$kinds")")
done

printf '\n%-16s %12s %8s %9s %6s\n' target executions coverage findings kinds
printf '%s\n' "${rows[@]}"
if [ "$found" -ne 0 ]; then
  echo "findings: the inputs are in $build/findings/NAME/ (reproduce with $build/fuzz_NAME FILE);"
  echo "what they show (of at most 50 a target):"
  for t in "${targets[@]}"; do [ -s "$build/logs/$t.kinds" ] && sed "s/^/  $t: /" "$build/logs/$t.kinds"; done
  exit 1
fi
