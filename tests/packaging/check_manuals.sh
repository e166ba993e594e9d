#!/usr/bin/env bash
# Every flag a program's --help names is described in its manual page source
# (as *--flag*), so that a new flag cannot be shipped undocumented.
# Usage: check_manuals.sh MAN_DIR [EMULATOR ...] -- PROGRAM...
set -euo pipefail
man=$1
shift
emulator=()
while [ "$1" != -- ]; do emulator+=("$1"); shift; done
shift
status=0
for program in "$@"; do
  name=$(basename "$program")
  page=$(ls "$man/$name".[0-9].scd 2>/dev/null | head -n 1)
  if [ -z "$page" ]; then echo "manual: no page for $name in $man" >&2; status=1; continue; fi
  help=$(${emulator[@]+"${emulator[@]}"} "$program" --help)
  for flag in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
    grep -qF -- "*$flag*" "$page" || { echo "manual: $(basename "$page") does not describe $flag" >&2; status=1; }
  done
done
[ "$status" -eq 0 ] && echo "manual: every flag of $# programs is described"
exit "$status"
