#!/usr/bin/env bash
# The bash completion offers what the command lists of itself: its
# subcommands and options, the formats of its format table with their
# layouts, and the dictionary's identifiers after --field, --fields and
# --where.  Usage: completion_test.sh COMPLETION_FILE DSET
set -u
# shellcheck source=/dev/null
source "$1"
DSET="$2"
fail=0

# expect WANT WORD...: completing the last WORD offers WANT.
expect() {
  local want="$1"
  shift
  COMP_WORDS=("$DSET" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _dset
  local got="${COMPREPLY[*]}"
  if [[ "$got" != "$want" ]]; then
    echo "completing '$*': offered '$got', expected '$want'"
    fail=1
  fi
}

expect "export" ex
expect "fields" fie
expect "$("$DSET" __complete formats | tr '\n' ' ' | sed 's/ $//')" export f.dset -f ""
expect "hdf5" export f.dset -f h
expect "long rows" export f.dset -f csv --layout ""
expect "--json" ls f.dset --js
expect "--header" show f.dset --hea
expect "--index-abscissa" export f.dset --ind
expect "--storage" ls f.dset --st
expect "AID_technique" ls f.dset --where AID_techniq
expect "AID_spectrum_start AID_spectrum_step_size" export f.dset --field AID_spectrum_s
expect "AID_technique,AID_spectrum_start AID_technique,AID_spectrum_step_size" \
  show f.dset --fields AID_technique,AID_spectrum_s
exit $fail
