#!/usr/bin/env bash
# The bash completion as the package installs it: after sourcing each program's
# file, `complete -p` knows the program, completing "-" offers every flag its
# --help names, and zemp-ctl completes its commands (and only as the command).
# Usage: check_completion.sh BUILD_DIR [EMULATOR ...] -- PROGRAM...
set -euo pipefail
build=$1
shift
emulator=()
while [ "$1" != -- ]; do emulator+=("$1"); shift; done
shift
tmp=$(mktemp -d /tmp/zemp-completion-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr >/dev/null
dir="$tmp/root/usr/share/bash-completion/completions"
status=0
fail() { echo "completion: $*" >&2; status=1; }

# The words a program's completion offers for a command line whose last word is
# being completed: complete_words FILE PROGRAM WORD...
complete_words() {
    local file=$1
    shift
    bash --norc --noprofile -c '
        source "$1"; shift
        registered=$(complete -p "$1") || exit 3
        fn=${registered#*-F }; fn=${fn%% *}
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
        "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort -u' bash "$file" "$@"
}

for program in "$@"; do
    name=$(basename "$program")
    file="$dir/$name"
    if [ ! -f "$file" ]; then fail "no completion installed for $name in $dir"; continue; fi
    if ! bash --norc --noprofile -c 'source "$1" && complete -p "$2" >/dev/null' bash "$file" "$name"; then
        fail "complete -p does not know $name after sourcing $file"
        continue
    fi
    offered=$(complete_words "$file" "$name" -)
    help=$(${emulator[@]+"${emulator[@]}"} "$program" --help)
    for flag in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
        grep -qxF -- "$flag" <<<"$offered" || fail "$name: completing - does not offer $flag"
    done
done

ctl="$dir/zemp-ctl"
if [ -f "$ctl" ]; then
    commands=$'alarms\nget\nplants\nreload\nstatus\nvalues'
    [ "$(complete_words "$ctl" zemp-ctl '')" = "$commands" ] || fail "zemp-ctl: the commands are not offered"
    [ "$(complete_words "$ctl" zemp-ctl --socket /run/zemp/a.sock --json '')" = "$commands" ] \
        || fail "zemp-ctl: the commands are not offered after options"
    [ "$(complete_words "$ctl" zemp-ctl re)" = "reload" ] || fail "zemp-ctl: re does not complete to reload"
    [ -z "$(complete_words "$ctl" zemp-ctl values '')" ] || fail "zemp-ctl: commands offered after the command"
    [ "$(complete_words "$ctl" zemp-ctl alarms --severity ma)" = "major" ] || fail "zemp-ctl: --severity ma is not major"
fi
[ "$status" -eq 0 ] && echo "completion: $# programs complete their flags"
exit "$status"
