#!/usr/bin/env bash
# CI's package stage: builds the .deb, installs it into this machine, checks
# every installed piece where the system meets it, removes the package and
# checks that nothing of it is left. Needs root (or sudo without a password):
# as root a failure to install is a failure; without either it says so and
# skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "$(id -u)" = 0 ]; then
    sudo=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo=(sudo -n)
else
    echo "package: SKIPPED: installing the package needs root or sudo, and this is $(id -un) without either" >&2
    exit 0
fi
as_root() { "${sudo[@]}" "$@"; }

# One package run at a time on a machine; never two installs at once.
exec 9>/tmp/clptool-package-stage.lock
flock 9

if dpkg-query -W -f='${Status}' clptool 2>/dev/null | grep -q "install ok installed"; then
    echo "package: clptool is already installed here ($(dpkg-query -W -f='${Version}' clptool)); remove it first" >&2
    exit 1
fi

deb=$(bash scripts/package.sh | tail -n 1)
echo "package: built $deb"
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

remove() { as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq clptool >/dev/null; }
installed=0
cleanup() { if [ $installed = 1 ]; then remove || true; fi; }
trap cleanup EXIT

as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
installed=1
files=$(dpkg -L clptool)
echo "package: installed $(grep -c . <<<"$files") paths"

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
! identify -list delegate 2>/dev/null | grep -q '^ *clp ' || { echo "package: ImageMagick still has the delegate" >&2; left=1; }
if dpkg-query -W -f='${Status}' clptool 2>/dev/null | grep -q .; then
    echo "package: dpkg still knows clptool: $(dpkg-query -W -f='${Status}' clptool)" >&2
    left=1
fi
[ $left = 0 ] || exit 1
echo "package: removed; nothing left"
