#!/usr/bin/env bash
# ZEMP-MIB compiles: smilint at its most talkative level reports nothing at all,
# snmptranslate resolves every name the module defines to a number under the
# module's arc, and the arc is the one zemp-host serves under.
#
# SNMPv2-SMI, SNMPv2-TC and SNMPv2-CONF, the only modules ZEMP-MIB imports, are
# in BASE_MIBS (fetch_base_mibs.sh).
# Usage: check_mib.sh SOURCE_DIR BASE_MIBS
set -euo pipefail
src=$1
base=$2
mib=$src/mibs/ZEMP-MIB.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/mibs"
cp "$base"/SNMPv2-SMI "$base"/SNMPv2-TC "$base"/SNMPv2-CONF "$work/mibs/"
cp "$mib" "$work/mibs/ZEMP-MIB"
status=0

# Imports from those three modules only.
imports=$(sed -n '/^IMPORTS/,/;/p' "$mib" | grep -o 'FROM [A-Za-z0-9-]*' | sort -u | tr '\n' ' ')
if [ "$imports" != "FROM SNMPv2-CONF FROM SNMPv2-SMI FROM SNMPv2-TC " ]; then
  echo "check_mib: ZEMP-MIB imports $imports" >&2
  status=1
fi

lint=$(SMIPATH="$work/mibs" smilint -l 6 -s "$work/mibs/ZEMP-MIB" 2>&1 || true)
if [ -n "$lint" ]; then
  echo "check_mib: smilint -l 6 reports:" >&2
  echo "$lint" >&2
  status=1
fi

# The arc: the module identity's value, and the constant zemp-host serves under.
arc=$(snmptranslate -M "$work/mibs" -m ZEMP-MIB -On ZEMP-MIB::zempMIB 2>&1)
served=$(sed -n 's/^inline const Oid kZempMibArc = {\(.*\)};/\1/p' "$src/hostapp/export/snmp/zemp_mib.h" | tr -d ' ' | tr ',' '.')
if [ ".$served" != "$arc" ]; then
  echo "check_mib: the MIB sits under $arc, zemp-host serves under .$served" >&2
  status=1
fi

names=$(grep -oE '^[a-z][A-Za-z0-9]* +(OBJECT-TYPE|NOTIFICATION-TYPE|OBJECT IDENTIFIER|MODULE-IDENTITY|OBJECT-GROUP|NOTIFICATION-GROUP|MODULE-COMPLIANCE)' "$mib" | awk '{print $1}')
count=0
for n in $names; do
  out=$(snmptranslate -M "$work/mibs" -m ZEMP-MIB -On "ZEMP-MIB::$n" 2>&1) || true
  case "$out" in
    "$arc" | "$arc".*) count=$((count + 1)) ;;
    *) echo "check_mib: snmptranslate ZEMP-MIB::$n: $out" >&2; status=1 ;;
  esac
done
if [ "$count" -lt 50 ]; then
  echo "check_mib: only $count names resolved" >&2
  status=1
fi
exit $status
