#!/usr/bin/env bash
# Sources the bash completion and calls its function as bash does on Tab, for
# a table of command lines: once with bash-completion's helpers loaded, once
# with the completion alone.
#   completion_check.sh COMPLETION SCRATCH
set -uo pipefail
completion=$1 scratch=$2

dir=$scratch/files
mkdir -p "$dir/sub dir" "$dir/out"
touch "$dir/a.clp" "$dir/B.CLP" "$dir/pic.png" "$dir/photo.jpg" "$dir/grey.pgm" "$dir/notes.txt" "$dir/clp.so" "$dir/with space.clp"

run_mode() {
    local mode=$1
    bash --norc --noprofile -s "$completion" "$dir" "$mode" <<'EOS'
completion=$1 dir=$2 mode=$3
if [ "$mode" = full ]; then
    [ -f /usr/share/bash-completion/bash_completion ] || { echo "SKIP: no bash-completion"; exit 0; }
    . /usr/share/bash-completion/bash_completion
fi
. "$completion"
failures=0
# complete LINE: what the function offers for the last word of LINE.
complete_line() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    read -r -a COMP_WORDS <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _clptool clptool "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort
}
# expect LINE has|lacks WORD...
expect() {
    local line=$1 how=$2 got word
    shift 2
    got=$(complete_line "$line")
    for word in "$@"; do
        if grep -qxF -- "$word" <<<"$got"; then
            [ "$how" = has ] && continue
        else
            [ "$how" = lacks ] && continue
        fi
        echo "FAIL ($mode): '$line' $how '$word'; offered: $(echo $got)"
        failures=$((failures + 1))
    done
}
expect "clptool " has info decode encode thumbnail help version
expect "clptool th" has thumbnail
expect "clptool th" lacks decode
expect "clptool --" has --module --help --version
expect "clptool --module x.so dec" has decode
expect "clptool decode -" has --all --format --level -o -j --help --
expect "clptool encode -" has --bpp --rle -o --help
expect "clptool encode --" lacks --all
expect "clptool thumbnail -" has -s --size
expect "clptool decode --format " has png bmp
expect "clptool encode --format " has clp
expect "clptool encode --format " lacks png
expect "clptool encode --background bl" has black blue
expect "clptool text -" has --entry --crlf -n --help
expect "clptool extract -" has -o --crlf -n
expect "clptool thumbnail -" has --max-pixels
expect "clptool encode --bpp " has 1 4 8 24
expect "clptool thumbnail -s " has 128 256
expect "clptool help " has decode thumbnail
expect "clptool decode $dir/" has "$dir/a.clp" "$dir/sub dir"
expect "clptool decode -o $dir/" has "$dir/sub dir" "$dir/out"
expect "clptool decode -o $dir/" lacks "$dir/a.clp"
expect "clptool --module $dir/" has "$dir/clp.so"
expect "clptool decode -- --" lacks --all
if [ "$mode" = full ]; then
    # With bash-completion, only the files a command takes (and folders).
    expect "clptool decode $dir/" has "$dir/B.CLP" "$dir/with space.clp"
    expect "clptool decode $dir/" lacks "$dir/notes.txt"
    expect "clptool encode $dir/" has "$dir/pic.png" "$dir/photo.jpg" "$dir/grey.pgm"
    expect "clptool encode $dir/" lacks "$dir/notes.txt"
    expect "clptool text $dir/a.clp $dir/" has "$dir/notes.txt"
fi
[ $failures -eq 0 ] && echo "ok: completion ($mode)"
exit $((failures > 0))
EOS
}

status=0
run_mode full || status=1
run_mode alone || status=1
exit $status
