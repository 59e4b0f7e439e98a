#!/usr/bin/env bash
# Installs the Debian packages of a group, only those that are missing. Safe
# to run again.
#   bash scripts/setup.sh [build|package|all] [--python-bridge]
#   build  what building clptool and the filter takes (data/deb/build-depends,
#          the one list), with Pillow for clpimage on the same build
#          (scripts/demo.sh)
#   package  what building the Debian packages takes (the same list, and
#          data/deb/build-depends-plugins for the plug-ins' packages), and
#          lintian to check them (scripts/package.sh)
#   all    that, and what the tests, the sanitizers, the fuzzers, the
#          benchmarks, the Windows stage, the desktop stage, the package
#          stage and the page in the browser (emscripten, chromium) take
#          (scripts/test.sh; the default)
#   --python-bridge  also let a python3 of Debian's version that comes first
#          on PATH (pyenv's) see Debian's Python packages, through a .pth file
#          written into its site-packages (scripts/python-bridge.sh); never
#          without this option
set -euo pipefail
group=all bridge=""
for arg in "$@"; do
  case $arg in
    --python-bridge) bridge=--write ;;
    *) group=$arg ;;
  esac
done

mapfile -t depends < <(grep -E '^[a-z0-9]' "$(dirname "$0")/../data/deb/build-depends")
mapfile -t plugin_depends < <(grep -E '^[a-z0-9]' "$(dirname "$0")/../data/deb/build-depends-plugins")
build=("${depends[@]}" python3-pil)
case $group in
  build) want=("${build[@]}") ;;
  package) want=("${depends[@]}" "${plugin_depends[@]}" lintian) ;;
  all)   want=("${build[@]}" libgtest-dev libgmock-dev googletest libbenchmark-dev
               libdeflate-dev netpbm clang libclang-rt-14-dev imagemagick graphicsmagick python3-pytest
               g++-mingw-w64-x86-64 wine64 fonts-wine dpkg-dev shared-mime-info
               libglib2.0-bin file mandoc man-db bash-completion strace
               python3-venv python3-pip python3-setuptools lintian
               dbus-daemon tumbler bubblewrap python3-gi gir1.2-gnomedesktop-3.0
               libgdk-pixbuf-2.0-dev gir1.2-gdkpixbuf-2.0 libgdk-pixbuf2.0-bin qtbase5-dev
               gimp libgimp2.0-dev libmagickcore-6.q16-dev emscripten chromium
               xdg-utils libfile-mimeinfo-perl) ;;
  *) echo "setup: unknown group '$group' (build, package or all)" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then bash "$(dirname "$0")/python-bridge.sh" $bridge; exit 0; fi

echo "setup: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
bash "$(dirname "$0")/python-bridge.sh" $bridge
