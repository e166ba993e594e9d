#!/usr/bin/env bash
# The packages of a .changes file on this machine as on a site (needs root or
# sudo): the autopkgtest installs them and runs debian/tests against them
# (autopkgtest ... -- null); then removing keeps the history, the conffile and
# the user, and purging takes the history and the conffile, keeps the user and
# the site's own configuration.
# Usage: smoke.sh CHANGES
set -euo pipefail
changes=$(realpath "$1")
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(zemp-host zemp-tools zemp-plugin)
for p in "${packages[@]}" zemp; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "smoke: $p is installed on this machine already; not touching it" >&2
    exit 1
  fi
done
if [ -e /etc/zemp/site.json ]; then
  echo "smoke: /etc/zemp/site.json exists on this machine; not touching it" >&2
  exit 1
fi
hadUser=0
getent passwd zemp >/dev/null && hadUser=1
out=$(dirname "$changes")/autopkgtest
cleanup() {
  $SUDO dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  $SUDO rm -f /etc/zemp/site.json
  $SUDO rmdir /etc/zemp 2>/dev/null || true
  # A user this run made goes again; one that was there stays.
  if [ "$hadUser" -eq 0 ]; then
    $SUDO userdel zemp >/dev/null 2>&1 || true
    $SUDO groupdel zemp >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
problems=()
report() {
  if [ ${#problems[@]} -gt 0 ]; then
    printf 'smoke: %s\n' "${problems[@]}" >&2
    exit 1
  fi
}

echo "== smoke: autopkgtest $(basename "$changes") -- null" >&2
rm -rf "$out"
$SUDO autopkgtest --output-dir "$out" "$changes" -- null >"$out.log" 2>&1 ||
  { tail -n 60 "$out.log" >&2; echo "smoke: the autopkgtest failed ($out.log)" >&2; exit 1; }
grep -E '^installed +PASS' "$out/summary" >&2 || problems+=("the autopkgtest did not pass: $(cat "$out/summary")")
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || problems+=("$p is not installed")
done
db=/var/lib/zemp/site.db
[ -e "$db" ] || problems+=("the autopkgtest left no history $db")
report

echo "== smoke: remove, then purge" >&2
echo '{}' | $SUDO tee /etc/zemp/site.json >/dev/null
$SUDO dpkg --remove "${packages[@]}" >"$out/remove.log" 2>&1 || { cat "$out/remove.log" >&2; exit 1; }
for f in /usr/bin/zemp-host /usr/bin/zemp-sim /usr/lib/zemp/plugins/zemp.so /lib/systemd/system/zemp-host@.service; do
  [ ! -e "$f" ] || problems+=("remove left $f")
done
[ -e "$db" ] || problems+=("remove took the history, which only a purge may")
[ -e /etc/zemp/site.json.example ] || problems+=("remove took the conffile")
getent passwd zemp >/dev/null || problems+=("remove took the user zemp")
for p in zemp-tools zemp-plugin; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || echo not-installed)" = not-installed ] ||
    problems+=("remove left $p in the state '$(dpkg-query -W -f='${db:Status-Status}' "$p")'")
done
# What a purge has left to take: zemp-host's conffile and state.
$SUDO dpkg --purge zemp-host >"$out/purge.log" 2>&1 || { cat "$out/purge.log" >&2; exit 1; }
[ ! -e /var/lib/zemp ] || problems+=("purge left /var/lib/zemp")
[ ! -e /etc/zemp/site.json.example ] || problems+=("purge left the conffile")
[ -e /etc/zemp/site.json ] || problems+=("purge took the site's own configuration")
getent passwd zemp >/dev/null || problems+=("purge took the user zemp")
report
echo "smoke: installed, tested by the autopkgtest, removed and purged" >&2
