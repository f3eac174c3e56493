#!/usr/bin/env bash
# Installs what is missing, builds the console and quenlix-acq (which the README's examples run
# after this), and starts the Tavrel console on two simulated boards (IDs 0 and 1, waveforms,
# paced). Without a display it runs under a virtual X server.
# Arguments go to the console (for example --lang en).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tavrel quenlix-acq
export QUENLIX_DEVICES="${QUENLIX_DEVICES:-sim:0/pattern=1/paced=1,sim:1/pattern=1/paced=1}"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/console/tavrel "$@"
fi
# The virtual server's authority file lives in a folder of this script's own, removed when the
# console ends, also by Ctrl-C: xvfb-run removes its own folder only when it exits normally.
auth=$(mktemp -d -t run-console.XXXXXX)
trap 'rm -rf "$auth"' EXIT
# Inside xvfb-run, DISPLAY and XAUTHORITY name the virtual server: say how to look at it.
# shellcheck disable=SC2016  # expanded by the inner shell
xvfb-run -a -f "$auth/Xauthority" bash -c '
cat >&2 <<EOF
run-console: no display: the console runs invisibly under a virtual X server (Xvfb) on $DISPLAY.
  A picture of its screen, from another terminal (with ImageMagick, which the set-up installs):
    DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY import -window root console.png
  A picture of the console after a run on two simulated boards, without a display:
    cmake --build build --target tavrel-screenshot
    QT_QPA_PLATFORM=offscreen build/console/tavrel-screenshot console.png
  To see the window itself, run this where there is a display (or over ssh -X).
  Ctrl-C stops it.
EOF
exec build/console/tavrel "$@"' run-console "$@"
