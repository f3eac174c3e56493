#!/usr/bin/env bash
# The manual pages and bash completion list every option --help lists, and completion offers
# the values of the options that name them (trigger kinds, formats, ranges, languages).
#   manpages_test.sh QUENLIX_ACQ ACQ_MANPAGE ACQ_COMPLETION [TAVREL TAVREL_MANPAGE TAVREL_COMPLETION]
set -euo pipefail
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The options --help lists: "--name" and "-x" at the start of an option line.
help_options() {
  "$1" --help | grep -oE '^  (-[a-zA-Z], )?--[a-z0-9-]+' | tr ',' '\n' | tr -d ' '
}

# The options the manual page lists: the line after each .TP, its roff escapes removed.
man_options() {
  awk 'tp { print; tp = 0 } /^\.TP$/ { tp = 1 }' "$1" | sed -e 's/\\f[BIR]//g' -e 's/\\-/-/g' |
    grep -oE '(^|, )--?[a-zA-Z0-9][a-z0-9-]*' | sed 's/^, //'
}

# What completion offers after the words given ('' for an empty word being completed).
complete_words() {
  local script=$1
  shift
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); fn=$(complete -p "$1" | awk "{print \$3}"); "$fn"; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$script" "$@"
}

# check PROGRAM MANPAGE COMPLETION
check() {
  local program=$1 manpage=$2 completion=$3 name
  name=$(basename "$program")
  local listed man offered
  listed=$(help_options "$program" | sort -u)
  [ -n "$listed" ] || fail "$name --help lists no option"
  man=$(man_options "$manpage" | sort -u)
  offered=$(complete_words "$completion" "$name" - | sort -u)
  while IFS= read -r option; do
    grep -qxF -- "$option" <<<"$man" || fail "$name(1) does not describe $option"
    grep -qxF -- "$option" <<<"$offered" || fail "completion of $name does not offer $option"
  done <<<"$listed"
  # Nothing is described or offered that --help does not list.
  while IFS= read -r option; do
    grep -qxF -- "$option" <<<"$listed" || fail "$name(1) describes $option, which --help does not list"
  done <<<"$man"
  while IFS= read -r option; do
    grep -qxF -- "$option" <<<"$listed" || fail "completion of $name offers $option, which --help does not list"
  done <<<"$offered"
  # The page renders without complaint.
  if command -v groff >/dev/null; then
    local warnings
    warnings=$(groff -man -Tutf8 -ww -z "$manpage" 2>&1)
    [ -z "$warnings" ] || fail "$name(1) renders with warnings: $warnings"
  fi
}

# The values completion offers after OPTION are exactly WORDS (space-separated).
check_values() {
  local completion=$1 name=$2 option=$3 expected=$4 offered
  offered=$(complete_words "$completion" "$name" "$option" '' | sort | tr '\n' ' ')
  expected=$(tr ' ' '\n' <<<"$expected" | sort | tr '\n' ' ')
  [ "$offered" = "$expected" ] || fail "completion of $name $option offers '$offered', not '$expected'"
}

acq=$1
check "$acq" "$2" "$3"
# The trigger kinds as --help names them: "...; soft, level+, ... or ext-fall (0-10); ...",
# the list after the last "; " before their codes.
kinds=$("$acq" --help | awk '/--trigger /{f=1} f' | tr '\n' ' ' | tr -s ' ' |
  sed -E 's/.*; ([^;(]*) \(0-10\).*/\1/' | sed -e 's/,//g' -e 's/ or / /')
[ "$(wc -w <<<"$kinds")" -eq 11 ] || fail "the trigger kinds were not found in --help: $kinds"
check_values "$3" quenlix-acq --trigger "$kinds"
check_values "$3" quenlix-acq --format "csv raw hdf5"
check_values "$3" quenlix-acq --range "0 1 2 3 10.24 5.12 2.56 1.28"
# A FILE argument completes file names.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/run-one.h5"
offered=$(complete_words "$3" quenlix-acq -o "$dir/run-")
[ "$offered" = "$dir/run-one.h5" ] || fail "completion of -o offers '$offered', not the file"
# A value nothing lists is left to the user.
offered=$(complete_words "$3" quenlix-acq --scans '')
[ -z "$offered" ] || fail "completion of --scans offers '$offered'"

if [ $# -ge 6 ]; then
  check "$4" "$5" "$6"
  check_values "$6" tavrel --lang "en ja"
  for variable in QUENLIX_DEVICES LANG; do
    grep -q "^\\\\fB.*$variable" "$5" || fail "tavrel(1) does not describe $variable"
  done
  grep -q '^\.SH ENVIRONMENT' "$5" || fail "tavrel(1) has no ENVIRONMENT section"
fi
[ "$failures" -eq 0 ] || exit 1
echo "manual pages and completion: ok"
