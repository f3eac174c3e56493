#!/usr/bin/env bash
# Whole commands side by side: quenlix-acq taking 5,000,000 scans x 16 channels from one
# unpaced simulated board into a raw file, and, where sigrok-cli is installed, its demo device
# producing the same number of samples into a WAV file. Prints "name: value unit" lines: wall
# time, CPU time and peak memory of each (best of three), and quenlix-acq's fixed cost (open,
# settling pauses and close) from a run of one scan.
# Usage: bench/acq_whole_run.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
acq=$build/tools/quenlix-acq/quenlix-acq
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export QUENLIX_DEVICES=sim:0/pattern=0/paced=0/log=0

# best NAME COMMAND...: the best wall time of three runs, with that run's CPU and peak memory.
best() {
  local name=$1
  shift
  local line best_line="" best_wall=999999
  for _ in 1 2 3; do
    # A command that fails at its exit (sigrok-cli 0.7.2 aborts after writing) still counts.
    line=$( (/usr/bin/time -f "%e %U %S %M" "$@" 2>&1 >/dev/null || true) | tail -1)
    read -r wall user sys peak <<<"$line"
    if awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall
      best_line="$wall $user $sys $peak"
    fi
  done
  read -r wall user sys peak <<<"$best_line"
  echo "${name}_wall: $wall s"
  echo "${name}_cpu: $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }') s"
  echo "${name}_peak_memory: $((peak / 1024)) MiB"
}

best quenlix_acq_5000000x16_raw "$acq" --scans 5000000 -o "$out/run.bin" --quiet
best quenlix_acq_fixed_cost "$acq" --scans 1 -o "$out/one.bin" --quiet
echo "quenlix_acq_run_buffer: $((5000000 * 16 * 2 / 1048576)) MiB"
if command -v sigrok-cli >/dev/null; then
  best sigrok_cli_demo_5000000x16_wav sigrok-cli \
    --driver demo:analog_channels=16:logic_channels=0 --config samplerate=1G --samples 5000000 \
    -O wav -o "$out/peer.wav"
else
  echo "sigrok_cli: not installed (apt-get install sigrok-cli to compare)"
fi
