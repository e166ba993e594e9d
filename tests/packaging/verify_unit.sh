#!/usr/bin/env bash
# systemd-analyze verify on the unit as it is packaged, for one instance, with no
# systemd running: every directive must be known and every value valid. Then its
# exposure as systemd-analyze security rates it: at most 2.0 (it is 1.7), so that
# a protection dropped from the unit is noticed. The
# program path is the build's zemp-host (verify checks that it is there); any
# other change to the unit would defeat the check.
# Usage: verify_unit.sh UNIT ZEMP_HOST
set -euo pipefail
unit=$1 host=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
name=$(basename "$unit")
grep -q '^ExecStart=/usr/bin/zemp-host ' "$unit" || { echo "unit: ExecStart does not start /usr/bin/zemp-host" >&2; exit 1; }
sed "s|^ExecStart=/usr/bin/zemp-host |ExecStart=$host |" "$unit" >"$scratch/$name"
cd "$scratch"
instance=${name/@./@site.}
# verify takes the unit from the current folder; the targets it names from the
# system's. It prints what it finds wrong, also what it merely ignores.
out=$(SYSTEMD_UNIT_PATH="$scratch:" systemd-analyze verify --man=no "$instance" 2>&1) || status=$?
if [ -n "$out" ] || [ "${status:-0}" -ne 0 ]; then
  echo "$out" >&2
  echo "unit: systemd-analyze verify $instance failed" >&2
  exit 1
fi
# The exposure, 0 to 10, in tenths for the threshold.
if ! exposure=$(SYSTEMD_UNIT_PATH="$scratch:" systemd-analyze security --offline=yes --threshold=20 "$instance" 2>&1); then
  echo "$exposure" | grep -v '✓' >&2
  echo "unit: systemd-analyze security rates $instance above 2.0" >&2
  exit 1
fi
echo "unit: $instance verifies; $(echo "$exposure" | grep -o 'Overall exposure level.*')"
