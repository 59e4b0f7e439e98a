#!/usr/bin/env bash
# The installed clptool as the system meets it, on a tree staged by
# `cmake --install`: one check per piece, chosen by the first argument.
#   installed_test.sh stage BUILD ROOT     install BUILD into ROOT (the fixture)
#   installed_test.sh CHECK ROOT SOURCE    run one check against ROOT
# CHECK: layout planted relocated mime magic thumbnailer imagemagick man completion embed
# (planted also runs against the build tree: ROOT is then the build folder)
# With ROOT "/usr" the checks run against the system's own install (the
# package stage).
set -euo pipefail

# The outside programs a check runs, each named with its package's version
# when the check fails; where what is tested is that program's own behaviour
# (the MIME database, file magic, ImageMagick with our coder), also the version
# the check last passed with, since a newer one may be what changed.
tested_with=""
declare -A known_good=(
    [imagemagick-6.q16]="8:6.9.11.60+dfsg-1.6+deb12u17" [shared-mime-info]="2.2-1"
    [libglib2.0-bin]="2.74.6-2+deb12u9" [file]="1:5.44-3" [mandoc]="1.14.6-1+b1" [man-db]="2.11.2-2"
    [bash-completion]="1:2.11-6" [xdg-utils]="1.1.3-4.1" [libfile-mimeinfo-perl]="0.33-1"
)
fail() {
    echo "FAIL: $*" >&2
    [ -z "$tested_with" ] || echo "  (with $tested_with)" >&2
    exit 1
}
# uses PROGRAM PACKAGE: the check needs PROGRAM, from Debian's PACKAGE.
uses() {
    local v
    v=$(dpkg-query -W -f='${Version}' "$2" 2>/dev/null) || v="not installed"
    tested_with+="${tested_with:+, }$2 $v${known_good[$2]:+ (passed with ${known_good[$2]})}"
    command -v "$1" >/dev/null ||
        fail "this check needs $1 (Debian package $2; scripts/setup.sh all installs it)"
}
check=$1
shift

if [ "$check" = stage ]; then
    build=$1 root=$2
    rm -rf "$root"
    cmake --install "$build" --prefix "$root" >/dev/null
    # ImageMagick's coder module, where the build has it (its own component).
    if [ -f "$build/imagemagick-coders/clp.so" ]; then
        cmake --install "$build" --prefix "$root" --component desktop-imagemagick >/dev/null
    fi
    exit 0
fi

root=$1 src=$2
samples=$src/samples
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unset LD_LIBRARY_PATH
bin=$root/bin
share=$root/share
clptool=$bin/clptool
[ -x "$clptool" ] || fail "$clptool is not installed"
# The module folder and libdir of the layout, as the pkg-config file says.
pc=$(find "$root/lib" -maxdepth 3 -path '*/pkgconfig/zorvkernel.pc' | head -n 1)

# The kernel library a program or library resolves, as a real path.
kernel_of() { readlink -f "$(ldd "$1" | sed -n 's/.*libzorvkernel\.so\.1 => \(.*\) (0x.*/\1/p')"; }

# "W H PNG" of a PNG file, from its header (no outside decoder needed).
png_size() {
    local b
    b=$(od -An -tx1 -N24 "$1" | tr -d ' \n')
    [ "${b:0:16}" = 89504e470d0a1a0a ] || { echo "not a PNG"; return 0; }
    echo "$((16#${b:32:8})) $((16#${b:40:8})) PNG"
}

# The picture of an image file as ImageMagick reads it: raw RGB bytes.
rgb() { convert "$1" -depth 8 rgb:-; }

case $check in
layout)
    uses file file
    [ -n "$pc" ] || fail "no zorvkernel.pc under $root"
    prefix=$(sed -n 's/^prefix=//p' "$pc")
    moduledir=$(sed -n 's/^moduledir=//p' "$pc" | sed "s|\${prefix}|$prefix|")
    module=$root/${moduledir#"$prefix"/}/clp.so
    [ -f "$module" ] || fail "zorvkernel.pc says moduledir=$moduledir, but $module is not there"
    libdir=$(dirname "$(dirname "$pc")")
    soname=$(readelf -d "$libdir/libzorvkernel.so.1" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
    [ "$soname" = libzorvkernel.so.1 ] || fail "kernel SONAME is '$soname'"
    [ -L "$libdir/libzorvkernel.so" ] || fail "no libzorvkernel.so link for linking"
    for h in zorvkernel.h clpstatus.h zkhost.h zkembed.h; do
        [ -f "$root/include/zorv/$h" ] || fail "header include/zorv/$h missing"
    done
    [ ! -e "$bin/clp.so" ] || fail "the module lies beside clptool, not in its own folder"
    # From a folder of its own, with a sample from another.
    mkdir "$scratch/work" && cd "$scratch/work"
    "$clptool" decode "$samples/photo-24.clp" out.png >/dev/null
    [ "$(file -b --mime-type out.png)" = image/png ] || fail "decode wrote no PNG"
    # The kernel found is the installed one, through the RPATH.
    for user in "$clptool" "$module"; do
        found=$(kernel_of "$user")
        [ "$found" = "$(readlink -f "$libdir/libzorvkernel.so.1")" ] ||
            fail "$user takes the kernel '$found', not the installed one"
    done
    ;;

planted)
    # Run from a folder holding libraries of the names it needs, clptool
    # takes none of them: its RPATH lists no empty entry (the current folder).
    mkdir "$scratch/planted" && cd "$scratch/planted"
    command -v cc >/dev/null || fail "no C compiler to build the planted library"
    echo 'int planted_marker = 1;' >planted.c
    cc -shared -fPIC -o libz.so.1 planted.c
    for lib in libpng16.so.16 libzorvkernel.so.1 libstdc++.so.6; do cp libz.so.1 "$lib"; done
    "$clptool" decode -q "$samples/photo-24.clp" out.png >/dev/null 2>err.txt ||
        fail "clptool run in a folder of planted libraries failed: $(head -n 3 err.txt)"
    [ ! -s err.txt ] || fail "clptool run in a folder of planted libraries said: $(head -n 3 err.txt)"
    for f in "$clptool" $(find "$root" -name 'clp.so' -o -name 'libzorvkernel.so.1' | sort); do
        runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
        case ":$runpath:" in *::*) fail "$f has an empty RUNPATH entry: '$runpath'" ;; esac
    done
    ;;

relocated)
    # The whole tree moved elsewhere still runs: nothing in it names its prefix.
    cp -a "$root" "$scratch/moved"
    cd "$scratch"
    moved=$scratch/moved/bin/clptool
    "$moved" decode "$samples/mono-1.clp" mono.png >/dev/null || fail "the moved clptool does not run"
    case $(kernel_of "$moved") in
        "$scratch/moved/"*) ;;
        *) fail "the moved clptool takes the kernel $(kernel_of "$moved")" ;;
    esac
    # And it takes the moved module, not the original's: spoil the copy.
    module=$(find "$scratch/moved" -path '*/zorv/filters/clp.so')
    echo "not a module" >"$module"
    if "$moved" info "$samples/mono-1.clp" >/dev/null 2>&1; then fail "the moved clptool loaded another module"; fi
    ;;

mime)
    uses gio libglib2.0-bin
    uses update-mime-database shared-mime-info
    # The type from the glob, from the magic alone, and not for look-alikes.
    mkdir -p "$scratch/data" "$scratch/home"
    if [ "$root" != /usr ]; then
        cp -r "$share/mime" "$scratch/data/"
        update-mime-database "$scratch/data/mime"
        export XDG_DATA_DIRS=$scratch/data:/usr/share
    fi
    export XDG_DATA_HOME=$scratch/home
    cp "$samples/several.clp" "$scratch/noextension"
    printf 'Q\303\002\000%089d' 0 >"$scratch/nt.dat"
    printf 'P\303\251t\303\251 text\n' >"$scratch/notclp.txt"
    type_of() { gio info -a standard::content-type "$1" | sed -n 's/.*standard::content-type: //p'; }
    while read -r file want; do
        got=$(type_of "$file")
        [ "$got" = "$want" ] || fail "$file: content type '$got', not '$want'"
    done <<EOF
$samples/text.clp image/x-win-clipboard
$samples/photo-24.clp image/x-win-clipboard
$scratch/noextension image/x-win-clipboard
$scratch/nt.dat application/octet-stream
$scratch/notclp.txt text/plain
EOF
    # xdg-mime outside a desktop session asks mimetype (libfile-mimeinfo-perl),
    # which reads the same database; file(1), its fallback, cannot know the
    # type (see the magic check).
    uses xdg-mime xdg-utils
    uses mimetype libfile-mimeinfo-perl
    for file in "$samples/photo-24.clp" "$scratch/noextension"; do
        got=$(env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID \
              -u MATE_DESKTOP_SESSION_ID -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY xdg-mime query filetype "$file" 2>&1)
        [ "$got" = image/x-win-clipboard ] || fail "xdg-mime query filetype $file: '$got'"
    done
    # update-mime-database ran over our description (the package's trigger).
    database=$scratch/data/mime
    [ "$root" != /usr ] || database=/usr/share/mime
    grep -q '<comment>Windows clipboard file</comment>' "$database/image/x-win-clipboard.xml" ||
        fail "the MIME database lacks image/x-win-clipboard"
    ;;

magic)
    uses file file
    magic=$share/clptool/magic/clp
    [ -f "$magic" ] || fail "no magic fragment at $magic"
    printf 'Q\303\002\000%089d' 0 >"$scratch/nt"
    printf 'R\303\001\000%089d' 0 >"$scratch/nt2"
    printf 'P\303\000\000' >"$scratch/nocount"
    printf 'P\303\377\001%089d' 0 >"$scratch/toomany"
    while IFS='|' read -r file want; do
        got=$(file -b -m "$magic" "$file")
        if [ "$want" = - ]; then
            case $got in *clipboard*) fail "file says '$got' for $file, not a clipboard file" ;; esac
        else
            [ "$got" = "$want" ] || fail "file says '$got' for $file, not '$want'"
        fi
    done <<EOF
$samples/mono-1.clp|Windows 3.x clipboard file, 1 format
$samples/several.clp|Windows 3.x clipboard file, 5 formats
$scratch/nt|Windows NT clipboard file, 2 formats
$scratch/nt2|Windows NT clipboard file, 1 format
$scratch/nocount|-
$scratch/toomany|-
EOF
    [ "$(file -b --mime-type -m "$magic" "$samples/text.clp")" = image/x-win-clipboard ] || fail "mime type from magic"
    # Beside the system's database it takes over nothing else.
    [ "$(file -b -m "$magic:/usr/share/misc/magic" "$samples/text.clp")" = "Windows 3.x clipboard file, 2 formats" ] ||
        fail "with the system's magic"
    "$bin/clptool" decode -q "$samples/mono-1.clp" "$scratch/mono.png"
    file -b -m "$magic:/usr/share/misc/magic" "$scratch/mono.png" | grep -q '^PNG image' || fail "PNG no longer recognised"
    ;;

thumbnailer)
    entry=$share/thumbnailers/clptool.thumbnailer
    [ -f "$entry" ] || fail "no $entry"
    grep -qx 'MimeType=image/x-win-clipboard;' "$entry" || fail "thumbnailer MimeType"
    tryexec=$(sed -n 's/^TryExec=//p' "$entry")
    exec_line=$(sed -n 's/^Exec=//p' "$entry")
    export PATH=$bin:$PATH
    command -v "$tryexec" >/dev/null || fail "TryExec $tryexec not on PATH"
    # As a thumbnail factory runs it: the line split into words, each
    # placeholder replaced by one whole argument, no shell. Factories name the
    # output themselves, without a .png; the input may look like an option.
    run_entry() {
        local size=$1 in=$2 out=$3 argv=() word
        read -r -a words <<<"$exec_line"
        for word in "${words[@]}"; do
            case $word in
                %s) argv+=("$size") ;;
                %i) argv+=("$in") ;;
                %o) argv+=("$out") ;;
                %u) argv+=("file://$in") ;;
                *) argv+=("$word") ;;
            esac
        done
        "${argv[@]}"
    }
    cd "$scratch"
    cp "$samples/photo-24.clp" -- "-s 9 photo.clp"
    run_entry 128 "-s 9 photo.clp" "$scratch/thumb-out" || fail "thumbnailer exited $?"
    size=$(png_size "$scratch/thumb-out")
    [ "$size" = "128 96 PNG" ] || fail "thumbnail is '$size', not '128 96 PNG'"
    for sample in "$samples"/*.clp; do
        run_entry 256 "$sample" "$scratch/t.png" || fail "thumbnailer refused $sample"
        png_size "$scratch/t.png" | grep -q ' PNG$' || fail "no PNG for $sample"
    done
    head -c 300 "$samples/photo-24.clp" >"$scratch/damaged.clp"
    if run_entry 256 "$scratch/damaged.clp" "$scratch/damaged-out" 2>/dev/null; then fail "damaged file thumbnailed"; fi
    [ ! -e "$scratch/damaged-out" ] || fail "damaged file left an output"
    ;;

imagemagick)
    # ImageMagick's own behaviour with our coder module is what is checked
    # here: without ImageMagick there is nothing to check (skipped, exit 77);
    # a version that behaves otherwise fails, naming itself.
    if ! command -v convert >/dev/null; then
        echo "skipped: ImageMagick (imagemagick-6.q16) is not installed; its coder module is not checked"
        exit 77
    fi
    uses convert imagemagick-6.q16
    coder=$(find "$root/lib" -path '*/modules-Q16/coders/clp.la' 2>/dev/null | head -n 1)
    if [ -z "$coder" ]; then
        [ "$root" != /usr ] || fail "no ImageMagick coder module under $root/lib"
        echo "skipped: the ImageMagick coder was not built (no libmagickcore-6.q16-dev)"
        exit 77
    fi
    [ -f "$share/ImageMagick-6/magic.xml" ] || fail "no $share/ImageMagick-6/magic.xml"
    if [ "$root" = /usr ]; then
        # Found where ImageMagick itself looks, beside its own coders.
        [ "$(dirname "$coder")" -ef "$(convert -list configure | sed -n 's/^CODER_PATH *//p')" ] ||
            fail "$coder is not in ImageMagick's coder folder"
        # (Read whole first: grep -q would end the pipe, and convert with it.)
        formats=$(convert -list format)
        grep -qE '^ *CLP[* ]+CLP +rw' <<<"$formats" || fail "convert -list format lacks CLP"
    else
        export MAGICK_CODER_MODULE_PATH=$(dirname "$coder"):$(convert -list configure | sed -n 's/^CODER_PATH *//p')
        export MAGICK_CONFIGURE_PATH=$share/ImageMagick-6
    fi
    export PATH=$bin:$PATH
    cd "$scratch"
    # Every sample: identify lists each picture entry clptool decodes, with
    # its size, and x.clp[N] is entry N's picture.
    for sample in "$samples"/*.clp; do
        name=$(basename "$sample" .clp)
        mkdir "$name" && clptool decode -q --all "$sample" "$name/e.png" >/dev/null
        want=$(for png in "$name"/e-*.png; do
            n=${png##*-}; n=${n%.png}; read -r w h _ < <(png_size "$png"); echo "CLP $n ${w}x$h"
        done | sort -k2,2n)
        got=$(identify -format '%m %s %wx%h\n' "$sample") || fail "identify $sample"
        [ "$got" = "$want" ] || fail "identify $sample says '$got', not '$want'"
        for png in "$name"/e-*.png; do
            n=${png##*-}; n=${n%.png}
            cmp -s <(rgb "$sample[$n]") <(rgb "$png") || fail "ImageMagick's $name.clp[$n] differs from clptool's"
        done
    done
    # Writing to standard output, and a file named "-" left alone.
    echo keep >./-
    convert rose: clp:- >rose.clp || fail "convert rose: clp:- failed"
    [ "$(cat ./-)" = keep ] || fail "clp:- as output touched the file named -"
    clptool info rose.clp | grep -q '70 x 46, 24 bits' || fail "rose.clp: $(clptool info rose.clp 2>&1)"
    [ "$(identify -format '%m %wx%h' rose.clp)" = "CLP 70x46" ] || fail "identify rose.clp"
    cmp -s <(rgb rose:) <(rgb rose.clp) || fail "rose.clp does not hold the picture"
    # Standard input, and a clipboard file of another name: known by its magic.
    cmp -s <(convert clp:- -depth 8 rgb:- <rose.clp) <(rgb rose:) || fail "clp:- did not read standard input"
    cp rose.clp noextension
    [ "$(identify -format '%m' noextension)" = CLP ] || fail "a clipboard file without .clp is not known as CLP"
    [ "$(identify -format '%m' - <rose.clp)" = CLP ] || fail "a clipboard file on standard input is not known as CLP"
    # The depths as clptool encode writes them.
    convert rose: -define clp:bpp=8 -define clp:rle=true clp:rose8.clp || fail "writing 8 bits, RLE8"
    convert rose: PNG24:rose.png
    clptool encode -q --bpp 8 --rle rose.png tool8.clp >/dev/null 2>&1
    cmp -s rose8.clp tool8.clp || fail "-define clp:bpp=8 -define clp:rle=true differs from clptool encode --bpp 8 --rle"
    # Odd names are the user's own names, read and written as they are.
    hostile='a$(touch injected)b`touch injected2`;c|d'"'"'e"f [x].clp'
    cp "$samples/mono-1.clp" "$hostile"
    cmp -s <(rgb "$hostile") <(rgb mono-1/e-*.png) || fail "cannot read a file named $hostile"
    convert rose: "clp:o\$(touch injected4);'x\".clp" || fail "cannot write a file of an odd name"
    ! ls injected* 2>/dev/null || fail "a file name ran as a command"
    # A damaged file is refused by its own name.
    head -c 300 "$samples/photo-24.clp" >"my damaged.clp"
    if convert "my damaged.clp" damaged.png 2>err.txt; then fail "damaged file converted"; fi
    grep -q "truncated file .my damaged.clp'" err.txt || fail "damaged file: $(cat err.txt)"
    [ ! -e damaged.png ] || fail "damaged file left an output"
    ;;

man)
    uses man man-db
    page=$(find "$share/man/man1" -name 'clptool.1*' | head -n 1)
    [ -n "$page" ] || fail "no man page under $share/man/man1"
    uses mandoc mandoc
    mandoc -T lint -W warning "$page" || fail "mandoc finds faults in the man page"
    text=$(MANWIDTH=100 man -l "$page" 2>/dev/null)
    # Every command and option clptool's help lists is on the page.
    export PATH=$bin:$PATH
    commands=$(clptool --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\).*/\1/p' | sort -u)
    for c in $commands; do
        grep -qE "^ +$c\b|^ +clptool .*\b$c\b" <<<"$text" || fail "the man page lacks the command $c"
        for opt in $(clptool help "$c" | grep -oE '(^|[ ,])--?[a-zA-Z][a-zA-Z0-9-]*' | sed 's/^[ ,]*//' | sort -u); do
            grep -qF -- "$opt" <<<"$text" || fail "the man page lacks $c's option $opt"
        done
    done
    for opt in $(clptool --help | sed -n '/^Options:/,$p' | grep -oE '(^|[ ,])--?[a-zA-Z][a-zA-Z0-9-]*' | sed 's/^[ ,]*//'); do
        grep -qF -- "$opt" <<<"$text" || fail "the man page lacks the option $opt"
    done
    for section in "EXIT STATUS" "OUTPUT FILES" EXAMPLES; do
        grep -q "^$section" <<<"$text" || fail "no $section section"
    done
    ;;

completion)
    uses bash bash-completion
    completion=$share/bash-completion/completions/clptool
    [ -f "$completion" ] || fail "no $completion"
    export PATH=$bin:$PATH
    bash "$src/tests/install/completion_check.sh" "$completion" "$scratch"
    ;;

embed)
    # Another host of the kernel, built against the installed headers and
    # library alone: it loads the installed module and a sample through the
    # embedding API.
    [ -n "$pc" ] || fail "no zorvkernel.pc under $root"
    prefix=$(sed -n 's/^prefix=//p' "$pc")
    moduledir=$(sed -n 's/^moduledir=//p' "$pc" | sed "s|\${prefix}|$prefix|")
    module=$root/${moduledir#"$prefix"/}/clp.so
    libdir=$(dirname "$(dirname "$pc")")
    cat >"$scratch/host.cpp" <<'HOST'
#include <cstdio>

#include "zkembed.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    char error[256] = {};
    ZkEmbedModule* module = zkEmbedOpenModule(argv[1], error, sizeof error);
    if (!module) {
        std::fprintf(stderr, "%s\n", error);
        return 1;
    }
    int32_t status = 0;
    ZkEmbedImage* image = zkEmbedLoad(module, argv[2], &status, error, sizeof error);
    if (!image) {
        std::fprintf(stderr, "%s\n", error);
        zkEmbedCloseModule(module);
        return 1;
    }
    ZkEmbedImageInfo info{};
    zkEmbedImageDescribe(image, &info);
    std::printf("%d x %d, %d bits\n", info.width, info.height, info.bitsPerPixel);
    zkEmbedFreeImage(image);
    zkEmbedCloseModule(module);
    return 0;
}
HOST
    # The flags as zorvkernel.pc gives them; a staged tree lies elsewhere than
    # the prefix it was configured for.
    export PKG_CONFIG_PATH=$(dirname "$pc")
    pcflags=()
    [ "$root" = /usr ] || pcflags=(--define-prefix)
    read -r -a cflags <<<"$(pkg-config "${pcflags[@]}" --cflags zorvkernel)"
    read -r -a libs <<<"$(pkg-config "${pcflags[@]}" --libs zorvkernel)"
    [ "$(pkg-config "${pcflags[@]}" --variable=moduledir zorvkernel)" -ef "$(dirname "$module")" ] ||
        fail "zorvkernel.pc's moduledir is not where the module is"
    g++ -std=c++17 "${cflags[@]}" "$scratch/host.cpp" -o "$scratch/host" "${libs[@]}" \
        -Wl,-rpath,"$libdir" || fail "a host does not build from zorvkernel.pc's flags and the installed zkembed.h"
    got=$("$scratch/host" "$module" "$samples/picture-rle8.clp") || fail "the host could not load a sample: $got"
    [ "$got" = "200 x 150, 8 bits" ] || fail "the host read picture-rle8.clp as '$got'"
    ;;

*)
    fail "no check '$check'"
    ;;
esac
echo "ok: $check"
