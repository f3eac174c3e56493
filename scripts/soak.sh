#!/usr/bin/env bash
# Soak: 16 paced simulated boards in ring mode for a given time (default 600 s) while an
# application thread reads continuously; prints words checked and lost, wraps, events, memory
# and threads, and fails on a wrong or lost word, a board read short of what it sampled in the
# time, a thread left after close or memory growth past its bound. Also the long
# fault-injection runs: scripts/soak.sh faults [SCENARIOS [SEED]] (the exports under faults)
# and scripts/soak.sh layer [SCENARIOS [SEED]] (the acquisition layer); they print the seed
# and the command that repeats the run.
# scripts/soak.sh api [EXAMPLES [SEED]] and scripts/soak.sh cli [EXAMPLES [SEED]]: random
# sequences of calls of the Python package, or of quenlix-acq commands, from a random seed;
# they print what they tried and, on a failure, the steps and the seed that repeats it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ "${1:-}" = api ] || [ "${1:-}" = cli ]; then
  cmake --build build -j "$(nproc)" --target _core quenlix-acq
  seed="${3:-$RANDOM$RANDOM}"
  echo "soak $1: ${2:-200} examples from seed $seed (again: scripts/soak.sh $1 ${2:-200} $seed)"
  status=0
  QX_HYPOTHESIS_PROFILE=soak QX_EXAMPLES="${2:-200}" PYTHONPATH=build/python QUENLIX_DEVICES= \
    QX_ACQ=build/tools/quenlix-acq/quenlix-acq /usr/bin/python3 -m pytest -q -s \
    -p no:cacheprovider "python/tests/test_stateful_$1.py" -k random_sequences \
    --hypothesis-seed="$seed" || status=$?
  [ "$status" -eq 0 ] || echo "soak $1 failed; repeat it with: scripts/soak.sh $1 ${2:-200} $seed"
  exit "$status"
fi
cmake --build build -j "$(nproc)" --target quenlix-soak quenlix-faults
export QUENLIX_DEVICES=
if [ "${1:-}" = faults ] || [ "${1:-}" = layer ]; then
  scenarios="${2:-1000}"
  seed="${3:-$RANDOM$RANDOM}"
  again="scripts/soak.sh $1 $scenarios $seed"
  echo "soak $1: $scenarios scenarios from seed $seed (again: $again;" \
    "QX_FAULTS_VERBOSE=1 in front prints each scenario)"
  layer=()
  [ "$1" = faults ] || layer=(--layer)
  status=0
  build/tests/quenlix-faults "${layer[@]}" --scenarios "$scenarios" --seed "$seed" || status=$?
  [ "$status" -eq 0 ] || echo "soak $1 failed; repeat it with: $again"
  exit "$status"
fi
exec build/tests/quenlix-soak --seconds "${1:-600}"
