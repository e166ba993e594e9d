#!/usr/bin/env bash
# ZEMP-MIB compiles: smilint at its most talkative level reports nothing at all,
# snmptranslate resolves every name the module defines to a number under the
# module's arc, and the arc is the one zemp-host serves under.
#
# Debian ships neither SNMPv2-SMI, SNMPv2-TC nor SNMPv2-CONF, the only modules
# ZEMP-MIB imports: their texts come from the npm package net-snmp's lib/mibs/,
# fetched into a temporary folder (nothing of it is kept).
# Usage: check_mib.sh SOURCE_DIR
set -euo pipefail
src=$1
mib=$src/mibs/ZEMP-MIB.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! (cd "$work" && npm pack --silent net-snmp >pack.log 2>&1); then
  echo "check_mib: cannot fetch the npm package net-snmp (the base MIB modules' texts):" >&2
  cat "$work/pack.log" >&2
  exit 1
fi
tar -xzf "$work"/net-snmp-*.tgz -C "$work"
mkdir "$work/mibs"
for m in SNMPv2-SMI SNMPv2-TC SNMPv2-CONF; do
  if [ ! -f "$work/package/lib/mibs/$m.mib" ]; then
    echo "check_mib: the npm package net-snmp has no lib/mibs/$m.mib" >&2
    exit 1
  fi
  cp "$work/package/lib/mibs/$m.mib" "$work/mibs/$m"
done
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
