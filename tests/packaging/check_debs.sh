#!/usr/bin/env bash
# Checks the binary packages of one architecture, as dpkg-buildpackage wrote them
# (scripts/package): each package's files are exactly those of README's table of
# the packages, its fields and dependencies, the conffile and the maintainer
# scripts, a changelog of this version; every program and the plug-in are built
# for the architecture with the hardening flags (PIE, BIND_NOW, RELRO, stack
# protector, fortified functions) and stripped, their debug symbols in the
# -dbgsym package under their build ids; the plug-in exports get_providers alone.
# Usage: check_debs.sh README ARCH VERSION DIR
# Exits 77 (skipped) when DIR holds no packages of this version.
set -euo pipefail
readme=$1 arch=$2 version=$3 dir=$4
fail() { echo "package: $*" >&2; exit 1; }
[ -f "$dir/zemp_${version}_$arch.changes" ] ||
  { echo "package: no packages of $version for $arch in $dir (scripts/package $arch builds them)" >&2; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The upgrade from the single package: each split package takes its files over,
# and the transitional one keeps the old package's name.
for pkg in zemp-plugin zemp-host zemp-tools; do
  deb=$dir/${pkg}_${version}_$arch.deb
  [ ! -f "$deb" ] || for rel in Breaks Replaces; do
    dpkg-deb --field "$deb" "$rel" | grep -qF "zemp (<< " || fail "$pkg has no versioned $rel: zemp"
  done
done

# README's table: a row per package and group of paths, "| `PACKAGE` | `/PATH`, ... | ... |".
awk '/^### Install on a site/ { on = 1; next } on && /^#/ { exit }
     on && /^\| `zemp(-[a-z]+)?` \|/ {
       split($0, cell, "|"); pkg = cell[2]; gsub(/[ `]/, "", pkg)
       n = split(cell[3], item, "`")
       for (i = 2; i <= n; i += 2) if (item[i] ~ /^\//) print pkg, item[i]
     }' "$readme" >"$scratch/table"
packages=$(cut -d' ' -f1 "$scratch/table" | sort -u)
[ -n "$packages" ] || fail "README has no table of the packages under \"Install on a site\""
built=$(cd "$dir" && ls -- *.deb | grep -v -- '-dbgsym_' | sed 's/_.*//' | sort -u)
[ "$built" = "$packages" ] || fail "packages built: $(echo $built); README's table: $(echo $packages)"

case "$arch" in
  amd64) machine='Advanced Micro Devices X86-64' ;;
  i386) machine='Intel 80386' ;;
  armhf | armel) machine='ARM' ;;
  arm64) machine='AArch64' ;;
  *) fail "no ELF machine known for $arch" ;;
esac

# The hardening of one ELF file: its problems, one a line.
hardening() {
  local f=$1 dyn
  dyn=$(readelf -d -W "$f")
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dyn" || echo "no BIND_NOW"
  readelf -l -W "$f" | grep -q GNU_RELRO || echo "no RELRO"
  case "$f" in
    *.so) ;;
    *) { readelf -h "$f" | grep -q 'Type: *DYN' && grep -Eq '\(FLAGS_1\).*PIE' <<<"$dyn"; } || echo "not PIE" ;;
  esac
  local undefined
  undefined=$(readelf --dyn-syms -W "$f" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
  grep -qx '__stack_chk_fail' <<<"$undefined" || echo "no stack protector"
  grep -Eqx '__[a-z_]+_chk' <<<"$undefined" || echo "no fortified functions"
  readelf -S -W "$f" | grep -q ' \.comment ' && echo "a .comment section (not stripped)"
  readelf -S -W "$f" | grep -q ' \.debug_info ' && echo "debug information (not stripped)"
  return 0
}

for pkg in $packages; do
  deb=$dir/${pkg}_${version}_$arch.deb
  [ -f "$deb" ] || deb=$dir/${pkg}_${version}_all.deb
  [ -f "$deb" ] || fail "no $(basename "$deb") among: $(cd "$dir" && ls -- *.deb)"
  field() { dpkg-deb --field "$deb" "$1"; }
  [ "$(field Package)" = "$pkg" ] || fail "$pkg: Package is '$(field Package)'"
  [ "$(field Version)" = "$version" ] || fail "$pkg: Version is '$(field Version)'"
  case "$deb" in *_all.deb) want=all ;; *) want=$arch ;; esac
  [ "$(field Architecture)" = "$want" ] || fail "$pkg: Architecture is '$(field Architecture)'"
  [ -n "$(field Description)" ] || fail "$pkg: no description"
  depends=$(field Depends)
  needs=$(sed 's/ *| */\n/g; s/, */\n/g' <<<"$depends")
  # A cross build (scripts/package, profile pkg.zemp.nosnmp) has no SNMP subagent.
  snmp=libsnmp40
  [ "$arch" = "$(dpkg --print-architecture)" ] || snmp=
  case "$pkg" in
    zemp-plugin) wanted=(libc6 libstdc++6 libjsoncpp25) ;;
    zemp-host) wanted=(libc6 libstdc++6 libjsoncpp25 libsystemd0 libsqlite3-0 libmosquitto1 ${snmp:+"$snmp"}
                       libjs-chart.js "zemp-plugin (= $version)") ;;
    zemp-tools) wanted=(libc6 libstdc++6) ;;
    *) wanted=("zemp-host (>= $version)" "zemp-tools (>= $version)") ;;
  esac
  for lib in "${wanted[@]}"; do
    sed 's/ *([>=][^)]*)//' <<<"$needs" | grep -qxF "$lib" || grep -qxF "$lib" <<<"$needs" ||
      fail "$pkg: Depends lacks $lib: '$depends'"
  done

  expected=$(awk -v p="$pkg" '$1 == p { print substr($2, 2) }' "$scratch/table" | sort)
  files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort)
  if [ "$files" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$files") >&2 || true
    fail "$pkg: contents differ from README's table (< README, > packaged)"
  fi

  root=$scratch/$pkg
  dpkg-deb -x "$deb" "$root"
  dpkg-deb --control "$deb" "$root.control"
  for script in preinst postinst prerm postrm; do
    [ ! -e "$root.control/$script" ] || sh -n "$root.control/$script" || fail "$pkg: $script is not a valid shell script"
  done
  changelog=$(gzip -dc "$root/usr/share/doc/$pkg/changelog.gz" | head -n 1)
  [ "$changelog" = "zemp ($version) unstable; urgency=medium" ] || fail "$pkg: changelog starts '$changelog'"

  dbgsym=$dir/$pkg-dbgsym_${version}_$arch.deb
  for f in $files; do
    case "$f" in usr/bin/* | *.so) ;; *) continue ;; esac
    [ -f "$dbgsym" ] || fail "no $(basename "$dbgsym")"
    debug=$(dpkg-deb --contents "$dbgsym" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }')
    got=$(readelf -h "$root/$f" | sed -n 's/^ *Machine: *//p')
    [ "$got" = "$machine" ] || fail "$f is built for '$got', not '$machine'"
    problems=$(hardening "$root/$f")
    [ -z "$problems" ] || fail "$f: $(tr '\n' ';' <<<"$problems")"
    id=$(readelf -n "$root/$f" | sed -n 's/^ *Build ID: *//p')
    [ -n "$id" ] || fail "$f has no build id"
    grep -qxF "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" <<<"$debug" ||
      fail "$f: its debug symbols are not in $(basename "$dbgsym")"
  done
  echo "package: $pkg ($arch): $(wc -l <<<"$files") files as README has them, Depends: $depends"
done

host=$scratch/zemp-host
[ "$(cat "$host.control/conffiles" 2>/dev/null)" = /etc/zemp/site.json.example ] ||
  fail "zemp-host's conffiles: '$(cat "$host.control/conffiles" 2>/dev/null)'"
grep -q 'systemd-sysusers' "$host.control/postinst" || fail "zemp-host's postinst makes no system user"
grep -q 'rm -rf /var/lib/zemp' "$host.control/postrm" || fail "zemp-host's postrm does not remove /var/lib/zemp"
if grep -Eq 'deb-systemd-helper enable|deb-systemd-invoke (start|restart)' "$host.control/postinst"; then
  fail "zemp-host's postinst enables or starts a unit"
fi
plugin=$scratch/zemp-plugin/usr/lib/zemp/plugins/zemp.so
exports=$(readelf --dyn-syms -W "$plugin" |
  awk '$5 == "GLOBAL" && $7 != "UND" && $4 == "FUNC" { print $8 }' | sed 's/@.*//' | sort -u)
[ "$exports" = get_providers ] || fail "zemp.so exports '$exports', not get_providers alone"
echo "package: every binary of $arch is hardened, stripped and has its debug symbols"
