#!/usr/bin/env bash
# Builds the Debian package of a build directory with cpack, into a scratch
# directory, and checks what dpkg-deb says of it: name, version, architecture,
# the shared libraries and programs it depends on, exactly the expected files,
# the conffiles and maintainer scripts, a changelog of this version, binaries
# for the package's architecture, and a plug-in that still exports
# get_providers alone after stripping.
# Usage: check_deb.sh BUILD_DIR ARCH VERSION FILE...   (FILE: installed path without the leading /)
set -euo pipefail
build=$1 arch=$2 version=$3
shift 3
expected=$(printf '%s\n' "$@" | sort)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb="$scratch/zemp_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb") among: $(cd "$scratch" && ls -- *.deb 2>/dev/null)"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = zemp ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
needs=$(sed 's/ *([^)]*)//g; s/ *| */\n/g; s/, */\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libjsoncpp25 libsystemd0 adduser; do
  grep -qxF "$lib" <<<"$needs" || fail "Depends lacks $lib: '$depends'"
done
[ -n "$(field Description)" ] || fail "no description"
dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb --info refuses the package"

files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort)
if [ "$files" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$files") >&2 || true
  fail "contents differ from the expected files (< expected, > packaged)"
fi

dpkg-deb --control "$deb" "$scratch/control"
[ "$(cat "$scratch/control/conffiles")" = /etc/zemp/site.json.example ] ||
  fail "conffiles: '$(cat "$scratch/control/conffiles" 2>/dev/null)'"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "no executable $script"
  sh -n "$scratch/control/$script" || fail "$script is not a valid shell script"
done
grep -q 'adduser .*--system' "$scratch/control/postinst" || fail "postinst creates no system user"

dpkg-deb -x "$deb" "$scratch/root"
changelog=$(gzip -dc "$scratch/root/usr/share/doc/zemp/changelog.gz" | head -n 1)
[ "$changelog" = "zemp ($version) unstable; urgency=medium" ] || fail "changelog starts '$changelog', not version $version"

case "$arch" in
  amd64) machine='Advanced Micro Devices X86-64' ;;
  i386) machine='Intel 80386' ;;
  armhf | armel) machine='ARM' ;;
  arm64) machine='AArch64' ;;
  *) fail "no ELF machine known for $arch" ;;
esac
for f in $files; do
  case "$f" in usr/bin/* | *.so) ;; *) continue ;; esac
  got=$(readelf -h "$scratch/root/$f" | sed -n 's/^ *Machine: *//p')
  [ "$got" = "$machine" ] || fail "$f is built for '$got', not '$machine'"
done
plugin=$(grep '/zemp\.so$' <<<"$files") || fail "no zemp.so in the package"
exports=$(readelf --dyn-syms -W "$scratch/root/$plugin" |
  awk '$5 == "GLOBAL" && $7 != "UND" && $4 == "FUNC" { print $8 }' | sed 's/@.*//' | sort -u)
[ "$exports" = get_providers ] || fail "zemp.so exports '$exports', not get_providers alone"
echo "package: $(basename "$deb") ($arch): $(wc -l <<<"$files") files, Depends: $depends"
