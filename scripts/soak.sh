#!/usr/bin/env bash
# Soak: 16 paced simulated boards in ring mode for a given time (default 600 s) while an
# application thread reads continuously; prints words checked and lost, wraps, events, peak
# memory and threads. Also the long fault-injection runs: scripts/soak.sh faults [SCENARIOS]
# (the exports under faults) and scripts/soak.sh layer [SCENARIOS] (the acquisition layer).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quenlix-soak quenlix-faults
export QUENLIX_DEVICES=
if [ "${1:-}" = faults ]; then
  exec build/tests/quenlix-faults --scenarios "${2:-1000}" --seed "${3:-$RANDOM}"
fi
if [ "${1:-}" = layer ]; then
  exec build/tests/quenlix-faults --layer --scenarios "${2:-1000}" --seed "${3:-$RANDOM}"
fi
exec build/tests/quenlix-soak --seconds "${1:-600}"
