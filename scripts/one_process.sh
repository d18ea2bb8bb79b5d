#!/usr/bin/env bash
# One shard of the one-process proof: its share of qctests in one process, shuffled and run
# twice, so that no test leans on another's leftovers or on a fresh process. The seed is
# QC_SEED when set, else a new one; it is printed with the command that replays the shard.
# Usage: one_process.sh QCTESTS SHARDS INDEX
set -uo pipefail
bin=${1:?usage: one_process.sh QCTESTS SHARDS INDEX} shards=${2:?} index=${3:?}
seed=${QC_SEED:-$(( (RANDOM << 15 | RANDOM) % 99999 + 1 ))}
echo "one process: shard $index of $shards, seed $seed"
echo "replay: GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$index $bin --gtest_shuffle --gtest_repeat=2 --gtest_random_seed=$seed"
GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$index exec "$bin" --gtest_shuffle --gtest_repeat=2 \
  --gtest_random_seed="$seed" --gtest_brief=1
