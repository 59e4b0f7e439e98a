#!/usr/bin/env bash
# Makes the release for Windows users: BUILD/clptool-VERSION-win64.zip with
# clptool.exe, ZorvKernel.dll, clp.dll, the WIC decoder clpwic.dll (stripped),
# the samples and a README for Windows users (data/windows/README.txt, with
# Windows line ends). Cross-builds what it needs with mingw-w64 first, in
# BUILD (default: CLP_WIN_BUILD_DIR, else build-win); prints the zip's path.
#   scripts/package-windows.sh [BUILD]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-${CLP_WIN_BUILD_DIR:-build-win}}
jobs=${CLP_WIN_JOBS:-${CLP_JOBS:-$(nproc 2>/dev/null || echo 2)}}
strip=x86_64-w64-mingw32-strip
command -v "$strip" >/dev/null || { echo "package-windows: $strip is missing (g++-mingw-w64-x86-64)" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCLP_BENCH=OFF -DCLP_FUZZ=OFF -DCLP_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target clptool clp zorvkernel clpwic >/dev/null

version=$(sed -n 's/^project(clp VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
name=clptool-$version-win64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name/samples"
for f in clptool.exe ZorvKernel.dll clp.dll clpwic.dll; do
  "$strip" -o "$stage/$name/$f" "$build/bin/$f"
done
cp samples/*.clp "$stage/$name/samples/"
sed -e "s/@VERSION@/$version/" -e 's/$/\r/' data/windows/README.txt >"$stage/$name/README.txt"

zip=$root/$build/$name.zip
rm -f "$zip"
# Files in a fixed order with the times of the commit, so that the same
# sources make the same zip.
stamp=$(git log -1 --format=%ct 2>/dev/null || date +%s)
find "$stage/$name" -exec touch -h -d "@$stamp" {} +
(cd "$stage" && find "$name" -type f | LC_ALL=C sort | python3 -c '
import sys, zipfile, os, time
out = sys.argv[1]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for path in sys.stdin.read().split("\n"):
        if path:
            info = zipfile.ZipInfo(path, time.gmtime(os.stat(path).st_mtime)[:6])
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(path, "rb") as f:
                z.writestr(info, f.read())
' "$zip")
echo "$zip"
