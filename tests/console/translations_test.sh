#!/usr/bin/env bash
# Every translatable text of the console has a finished English translation, and the kept .ts
# file is up to date: lupdate run over the sources into a copy of it changes nothing.
# Usage: translations_test.sh LUPDATE TS_FILE SOURCE...
# A SOURCE that is a directory stands for the form's sources in it, its Unit1*.cpp.
set -euo pipefail
lupdate=$1
ts=$2
shift 2
sources=()
for source in "$@"; do
  if [ -d "$source" ]; then
    sources+=("$source"/Unit1*.cpp)
  else
    sources+=("$source")
  fi
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$ts" "$tmp/check.ts"
"$lupdate" -no-obsolete -locations none "${sources[@]}" -ts "$tmp/check.ts" >/dev/null
if grep -n 'type="unfinished"\|type="vanished"\|type="obsolete"' "$tmp/check.ts"; then
  echo "texts above have no English translation (update with the tavrel-ui_lupdate target)"
  exit 1
fi
if ! cmp -s "$ts" "$tmp/check.ts"; then
  diff "$ts" "$tmp/check.ts" || true
  echo "the .ts file is out of date (update with the tavrel-ui_lupdate target)"
  exit 1
fi
echo "every text has an English translation"
