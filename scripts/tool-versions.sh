#!/usr/bin/env bash
# Prints, once for a test stage, the versions of the outside programs and
# libraries the stage builds with or compares with, so that a red run on a
# new machine says at once what changed under it.
#   bash scripts/tool-versions.sh STAGE
set -u
stage=${1:-}

# First line a command prints, or "not installed".
line() {
  local label=$1; shift
  local out
  if out=$("$@" 2>/dev/null | head -n 1) && [ -n "$out" ]; then
    printf '  %-16s %s\n' "$label" "$out"
  else
    printf '  %-16s not installed\n' "$label"
  fi
}
# A Debian package's version.
pkg() {
  local v
  v=$(dpkg-query -W -f='${Version}' "$2" 2>/dev/null) || v=""
  printf '  %-16s %s\n' "$1" "${v:-not installed}"
}
pillow() { /usr/bin/python3 -c 'import PIL; print("Pillow", PIL.__version__)'; }
im() { for c in convert-im6.q16 convert; do command -v "$c" >/dev/null && { "$c" -version; return; }; done; return 1; }

echo "versions ($stage):"
case $stage in
  native)
    line "C++ compiler" c++ --version
    line cmake cmake --version
    pkg googletest googletest
    pkg libpng libpng16-16
    pkg zlib zlib1g
    pkg libjpeg-turbo libjpeg62-turbo
    pkg libdeflate libdeflate0
    line ImageMagick im
    pkg " (package)" imagemagick-6.q16
    line GraphicsMagick gm version
    pkg " (package)" graphicsmagick
    line Pillow pillow
    pkg netpbm netpbm
    line file file --version
    pkg shared-mime-info shared-mime-info
    pkg xdg-utils xdg-utils
    pkg mimetype libfile-mimeinfo-perl
    pkg mandoc mandoc
    pkg bash-completion bash-completion
    ;;
  python)
    line python3 /usr/bin/python3 --version
    line Pillow pillow
    pkg pytest python3-pytest
    ;;
  sanitize)
    line "C++ compiler" c++ --version
    line "ASan runtime" c++ -print-file-name=libasan.so
    ;;
  fuzz)
    line clang clang --version
    ;;
  wine)
    line mingw-w64 x86_64-w64-mingw32-g++-posix --version
    line wine /usr/lib/wine/wine64 --version
    pkg fonts-wine fonts-wine
    ;;
  package)
    line dpkg dpkg --version
    line dpkg-deb dpkg-deb --version
    line lintian lintian --version
    ;;
  web)
    pkg emscripten emscripten
    line node node --version
    line chromium chromium --version
    line Pillow pillow
    ;;
esac
exit 0
