#!/usr/bin/env bash
# CI's package stage: builds the Debian packages (libzorvkernel1,
# libzorvkernel-dev, clptool, python3-clpimage, and the plug-ins' packages
# clp-pixbuf-loader, gimp-plugin-clp, qt5-image-formats-plugin-clp,
# imagemagick-6.q16-clp), runs lintian on them,
# installs them, checks every installed piece where the system meets it,
# removes them and checks that nothing of them is left. Needs root (or sudo
# without a password): as root a failure to install is a failure; without
# either it says so and skips.
# Where one of these packages is installed already (the user's own), the
# install, checks and removal run in a throwaway copy of this machine (an
# overlay of / in a mount namespace of its own, chrooted into, discarded
# afterwards), so that the installed packages are never touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
packages=(libzorvkernel1 libzorvkernel-dev clptool python3-clpimage
          clp-pixbuf-loader gimp-plugin-clp qt5-image-formats-plugin-clp imagemagick-6.q16-clp)

if [ "$(id -u)" = 0 ]; then
    sudo=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo=(sudo -n)
else
    echo "package: SKIPPED: installing the package needs root or sudo, and this is $(id -un) without either" >&2
    exit 0
fi
as_root() { "${sudo[@]}" "$@"; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

if [ -z "${CLP_PACKAGE_SANDBOX:-}" ]; then
    # One package run at a time on a machine; never two installs at once.
    exec 9>/tmp/clptool-package-stage.lock
    flock 9

    mapfile -t debs < <(bash scripts/package.sh | grep '\.deb$')
    echo "package: built ${debs[*]}"
    lintian --version
    # Errors and warnings fail the stage; overrides carry their reasons.
    lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" ||
        { echo "package: FAIL: lintian" >&2; exit 1; }
    echo "package: lintian: no errors or warnings"

    mine=()
    for p in "${packages[@]}"; do installed "$p" && mine+=("$p $(dpkg-query -W -f='${Version}' "$p")"); done
    if [ ${#mine[@]} -gt 0 ]; then
        echo "package: installed here already: ${mine[*]}; checking in a throwaway copy of this machine, which leaves them as they are"
        command -v unshare >/dev/null && command -v chroot >/dev/null ||
            { echo "package: FAIL: no unshare or chroot (util-linux, coreutils) for the throwaway copy; remove ${mine[*]%% *} (apt-get remove) to run the stage" >&2; exit 1; }
        scratch=$(as_root mktemp -d /var/tmp/clp-package-root.XXXXXX)
        trap 'as_root rm -rf --one-file-system "$scratch"' EXIT
        as_root mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
        as_root unshare --mount --propagation private bash -c '
            set -e
            s=$1; shift
            mount -t overlay overlay -o "lowerdir=/,upperdir=$s/upper,workdir=$s/work" "$s/root" || {
                echo "package: FAIL: this machine cannot make an overlay of / for the throwaway copy; remove the installed packages (apt-get remove) to run the stage" >&2; exit 1; }
            for m in proc sys dev; do mount --rbind "/$m" "$s/root/$m"; done
            exec chroot "$s/root" env CLP_PACKAGE_SANDBOX=1 bash "$@"' \
            sandbox "$scratch" "$root/scripts/package-check.sh" "${debs[@]}"
        exit 0
    fi
else
    # In the throwaway copy: what is installed of ours goes first, here only.
    debs=("$@")
    present=()
    for p in "${packages[@]}"; do installed "$p" && present+=("$p"); done
    if [ ${#present[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${present[@]}" >/dev/null
        echo "package: (throwaway copy) removed ${present[*]} here first"
    fi
fi

deb=""
for d in "${debs[@]}"; do case $(basename "$d") in clptool_*) deb=$d ;; esac; done
[ -n "$deb" ] || { echo "package: FAIL: no clptool package among ${debs[*]}" >&2; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: Depends: $depends"
case $depends in *libpng16*) ;; *) echo "package: FAIL: no libpng dependency" >&2; exit 1 ;; esac
# JPEG input is built in where the build found libjpeg: then the package needs it.
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
needed=$(readelf -d "$unpacked/usr/bin/clptool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
rm -rf "$unpacked"
if grep -q '^libjpeg\.so' <<<"$needed"; then
    case $depends in *libjpeg*) ;; *) echo "package: FAIL: clptool links libjpeg, Depends lacks it" >&2; exit 1 ;; esac
fi

remove() { as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null; }
installed=0
cleanup() { if [ $installed = 1 ]; then remove || true; fi; }
trap cleanup EXIT

as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null
installed=1
for p in "${packages[@]}"; do
    installed "$p" || { echo "package: FAIL: $p not installed" >&2; exit 1; }
    [ -f "/usr/share/doc/$p/copyright" ] && [ -f "/usr/share/doc/$p/changelog.gz" ] ||
        { echo "package: FAIL: $p has no copyright or changelog" >&2; exit 1; }
done
files=$(for p in "${packages[@]}"; do dpkg -L "$p"; done)
echo "package: installed $(grep -c . <<<"$files") paths"
# No file of ours is also another package's (ImageMagick's coder folder, ...).
mapfile -t ours < <(while read -r path; do [ -d "$path" ] || echo "$path"; done <<<"$files")
shared=$(dpkg -S "${ours[@]}" 2>/dev/null | grep -vE "^($(IFS='|'; echo "${packages[*]}"))(:[a-z0-9]+)?: " || true)
[ -z "$shared" ] || { echo "package: FAIL: files of ours that another package also holds: $shared" >&2; exit 1; }

# From a folder of its own, on PATH, no environment.
work=$(mktemp -d)
(cd "$work" && env -u LD_LIBRARY_PATH clptool decode "$root/samples/photo-24.clp" photo.png)
[ "$(file -b --mime-type "$work/photo.png")" = image/png ] || { echo "package: FAIL: decode" >&2; exit 1; }
rm -rf "$work"
MANWIDTH=80 man clptool 2>/dev/null | grep -q 'thumbnail' || { echo "package: FAIL: man clptool" >&2; exit 1; }
# The Python package, as Debian's python3 finds it from any folder. Run as
# root it leaves compiled caches beside itself, which removal must take too.
python=/usr/bin/python3
if [ -x $python ] && $python -c 'import PIL' 2>/dev/null; then
    work=$(mktemp -d)
    got=$(cd "$work" && env -u PYTHONDONTWRITEBYTECODE -u PYTHONPATH -u CLP_KERNEL -u CLP_MODULE $python -c '
import sys, clpimage
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
print(clpimage.__file__, im.size)' "$root/samples/photo-24.clp") || { echo "package: FAIL: clpimage" >&2; exit 1; }
    rm -rf "$work"
    case $got in "/usr/lib/python3/dist-packages/clpimage/__init__.py (160, 120)") ;;
        *) echo "package: FAIL: clpimage from the package: '$got'" >&2; exit 1 ;;
    esac
else
    echo "package: no $python with Pillow; clpimage not checked" >&2
fi
for check in layout planted mime magic thumbnailer imagemagick man completion embed; do
    bash tests/install/installed_test.sh "$check" /usr "$root"
done
# The plug-ins where their programs find them: gdk-pixbuf's trigger put the
# loader into its cache, and gdk-pixbuf-thumbnailer draws a sample through it.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
pixbuf=/usr/lib/$multiarch/gdk-pixbuf-2.0/2.10.0
grep -q 'libpixbufloader-clp.so' "$pixbuf/loaders.cache" ||
    { echo "package: FAIL: gdk-pixbuf's loader cache lacks the clp loader" >&2; exit 1; }
if command -v gdk-pixbuf-thumbnailer >/dev/null; then
    work=$(mktemp -d)
    gdk-pixbuf-thumbnailer -s 64 "$root/samples/photo-24.clp" "$work/t.png" &&
        [ "$(file -b --mime-type "$work/t.png")" = image/png ] ||
        { echo "package: FAIL: gdk-pixbuf-thumbnailer through the installed loader" >&2; exit 1; }
    rm -rf "$work"
fi
[ -x /usr/lib/gimp/2.0/plug-ins/file-clp/file-clp ] || { echo "package: FAIL: no GIMP plug-in" >&2; exit 1; }
[ -f "/usr/lib/$multiarch/qt5/plugins/imageformats/libqclp.so" ] || { echo "package: FAIL: no Qt plugin" >&2; exit 1; }

remove
installed=0
left=0
while read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ]; then
        # Folders the system shares (/usr/bin, ...) stay; our own go.
        dpkg -S "$path" >/dev/null 2>&1 && continue
        echo "package: folder left behind: $path" >&2
    else
        echo "package: left behind: $path" >&2
    fi
    left=1
done <<<"$files"
[ ! -e /usr/share/mime/image/x-win-clipboard.xml ] || { echo "package: the MIME database still has our type" >&2; left=1; }
! grep -q 'libpixbufloader-clp.so' "$pixbuf/loaders.cache" 2>/dev/null ||
    { echo "package: gdk-pixbuf's loader cache still lists the clp loader" >&2; left=1; }
formats=$(convert -list format 2>/dev/null || true)
! grep -qE '^ *CLP[* ]' <<<"$formats" || { echo "package: ImageMagick still lists CLP" >&2; left=1; }
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q .; then
        echo "package: dpkg still knows $p: $(dpkg-query -W -f='${Status}' "$p")" >&2
        left=1
    fi
done
[ $left = 0 ] || exit 1
echo "package: removed; nothing left"
