#!/usr/bin/env bash
# tavrel --screenshot FILE draws the console offscreen on simulated boards, saves it as a PNG
# and ends with status 0; a file that cannot be written ends it with status 1 and says so.
#   tavrel_screenshot_test.sh TAVREL
set -euo pipefail
tavrel=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export QT_QPA_PLATFORM=offscreen QUENLIX_DEVICES=sim:0 XDG_RUNTIME_DIR=$dir
"$tavrel" --lang en --screenshot "$dir/console.png" 2>"$dir/err" || {
  echo "FAIL: tavrel --screenshot ended with $?: $(cat "$dir/err")" >&2
  exit 1
}
head=$(od -An -tx1 -N24 "$dir/console.png" | tr -d ' \n')
[ "${head:0:16}" = 89504e470d0a1a0a ] || { echo "FAIL: not a PNG: $head" >&2; exit 1; }
width=$((16#${head:32:8}))
height=$((16#${head:40:8}))
[ "$width" -ge 300 ] && [ "$height" -ge 300 ] || {
  echo "FAIL: the picture is ${width}x${height}" >&2
  exit 1
}
status=0
"$tavrel" --screenshot "$dir/missing/console.png" 2>"$dir/err" || status=$?
[ "$status" -eq 1 ] && grep -q "could not save $dir/missing/console.png" "$dir/err" || {
  echo "FAIL: an unwritable picture ended with $status: $(cat "$dir/err")" >&2
  exit 1
}
echo "tavrel --screenshot: ok (${width}x${height})"
