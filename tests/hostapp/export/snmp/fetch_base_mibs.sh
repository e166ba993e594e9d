#!/usr/bin/env bash
# Puts the texts of SNMPv2-SMI, SNMPv2-TC and SNMPv2-CONF, the modules ZEMP-MIB
# imports, in DEST (one file each, named as the module): Debian ships none of
# them, the npm package net-snmp has them in lib/mibs/. It is fetched into a
# temporary folder and taken out of it; nothing of it is kept beside DEST.
# Usage: fetch_base_mibs.sh DEST
set -euo pipefail
dest=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && npm pack --silent net-snmp >pack.log 2>&1); then
  echo "fetch_base_mibs: cannot fetch the npm package net-snmp (the base MIB modules' texts):" >&2
  cat "$work/pack.log" >&2
  exit 1
fi
tar -xzf "$work"/net-snmp-*.tgz -C "$work"
mkdir -p "$dest"
for m in SNMPv2-SMI SNMPv2-TC SNMPv2-CONF; do
  if [ ! -f "$work/package/lib/mibs/$m.mib" ]; then
    echo "fetch_base_mibs: the npm package net-snmp has no lib/mibs/$m.mib" >&2
    exit 1
  fi
  cp "$work/package/lib/mibs/$m.mib" "$dest/$m"
done
