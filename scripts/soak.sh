#!/usr/bin/env bash
# The long shift behind `make soak`: SOAK_UNITS units (default 1000) through qcstation and
# qcsim built as for release, driven by the end-to-end Soak test, which prints the units'
# outcomes and a table of both programs' RSS and descriptors every tenth of the shift.
# $1 is the build folder (default build/soak); JOBS sets the build's parallel jobs.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build/soak}"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQC_SANITIZE=OFF -DQC_TESTS=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target qce2e
SOAK_UNITS="${SOAK_UNITS:-1000}" "$build/qce2e" --gtest_filter='Soak.*'
