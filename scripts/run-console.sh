#!/usr/bin/env bash
# Installs what is missing, builds, and starts the Tavrel console on two simulated boards
# (IDs 0 and 1, waveforms, paced). Without a display it runs under a virtual X server.
# Arguments go to the console (for example --lang en).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tavrel
export QUENLIX_DEVICES="${QUENLIX_DEVICES:-sim:0/pattern=1/paced=1,sim:1/pattern=1/paced=1}"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/console/tavrel "$@"
fi
echo "run-console: no display; running under a virtual X server (xvfb-run)" >&2
exec xvfb-run -a build/console/tavrel "$@"
