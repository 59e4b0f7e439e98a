#!/usr/bin/env bash
# The Windows stage: cross-builds clp.dll, ZorvKernel.dll, the test programs,
# clptool.exe and the WIC decoder clpwic.dll with mingw-w64, then runs the
# whole test suite under Wine with no display, in a fresh Wine prefix that is
# removed afterwards; then makes the Windows zip (scripts/package-windows.sh)
# and runs clptool.exe's commands and the decoder from it, unpacked into a
# second fresh prefix, as a user meets them.
#   CLP_WIN_BUILD_DIR  build directory (default: build-win)
#   CLP_WIN_JOBS       parallel build and test jobs (default: CLP_JOBS, else nproc)
#   CLP_WIN_CTEST_ARGS more ctest arguments, e.g. "-R Tool --repeat until-fail:5"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${CLP_WIN_BUILD_DIR:-build-win}
jobs=${CLP_WIN_JOBS:-${CLP_JOBS:-$(nproc 2>/dev/null || echo 2)}}
WINE=${CLP_WINE:-/usr/lib/wine/wine64}
WINESERVER=/usr/lib/wine/wineserver64
CXX=x86_64-w64-mingw32-g++-posix

missing=()
command -v "$CXX" >/dev/null || missing+=(g++-mingw-w64-x86-64)
[ -x "$WINE" ] && [ -x "$WINESERVER" ] || missing+=(wine64)
[ -d /usr/share/wine/fonts ] || missing+=(fonts-wine)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
if [ ${#missing[@]} -gt 0 ]; then
  echo "wine-test: missing ${missing[*]}; running scripts/setup.sh" >&2
  bash scripts/setup.sh all
  command -v "$CXX" >/dev/null && [ -x "$WINE" ] || { echo "wine-test: toolchain still missing" >&2; exit 1; }
fi

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
t0=$(now)

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCLP_BENCH=OFF -DCLP_FUZZ=OFF -DCLP_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$jobs"
t_build=$(elapsed "$t0")

# A fresh prefix, no display, and the settings every run has (no crash
# debugger, no explorer, no installers: cmake/wine-env.sh).
tmp=$(mktemp -d)
export WINEPREFIX="$tmp/wine"
. "$root/cmake/wine-env.sh"
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
server_started=0
cleanup() {
  if [ "$server_started" = 1 ]; then
    "$WINESERVER" -k >/dev/null 2>&1 || true
    "$WINESERVER" -w >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
t1=$(now)
# A persistent server that holds none of our pipes, so that ctest sees each
# test end when its program does.
"$WINESERVER" -p </dev/null >/dev/null 2>&1
server_started=1
"$WINE" wineboot -i </dev/null >/dev/null 2>&1
# Wine's own System and Tahoma faces, as a Windows installation has them.
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
cp /usr/share/wine/fonts/* "$fonts/"
t_prefix=$(elapsed "$t1")

t2=$(now)
rc=0
# shellcheck disable=SC2086
if ! ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 ${CLP_WIN_CTEST_ARGS:-}; then
  # Wine itself now and then kills or stalls a process on a loaded machine
  # (seen: a 0.1 s test killed after 35 s). A test that fails again alone is ours.
  echo "wine-test: running the failed tests once more, one at a time" >&2
  ctest --test-dir "$build" --rerun-failed --output-on-failure --timeout 600 || rc=$?
  [ "$rc" -ne 0 ] || echo "wine-test: they passed alone: Wine hiccup, not a fault of ours (see the first run above)" >&2
fi
t_tests=$(elapsed "$t2")

# The release a Windows user takes: the zip, unpacked into a clean prefix of
# its own, and every command run from it, from another folder (clptool.exe's
# commands on a non-ASCII name, PNGs the system wrote read back by libpng;
# the WIC decoder registered by regsvr32, every sample and the hostile
# inputs through IWICImagingFactory, nothing left in the registry after).
t3=$(now)
zip=$(bash scripts/package-windows.sh "$build")
"$WINESERVER" -k >/dev/null 2>&1 || true
"$WINESERVER" -w >/dev/null 2>&1 || true
export WINEPREFIX="$tmp/wine-release"
mkdir -p "$WINEPREFIX"
"$WINESERVER" -p </dev/null >/dev/null 2>&1
"$WINE" wineboot -i </dev/null >/dev/null 2>&1
python3 -m zipfile -e "$zip" "$WINEPREFIX/drive_c/"
unpacked="$WINEPREFIX/drive_c/$(basename "$zip" .zip)"
t_release=$(elapsed "$t3")
t4=$(now)
bash tests/windows/wine/tool_check.sh "$unpacked" "$unpacked/samples" || rc=1
t_tool=$(elapsed "$t4")
t5=$(now)
CLP_WIC_CHECK="$(cd "$build/bin" && pwd)/wic_check.exe" bash tests/windows/wine/wic_check.sh "$unpacked" . || rc=1
t_wic=$(elapsed "$t5")

echo "wine-test: cross-build ${t_build} s, fresh prefix ${t_prefix} s, tests under Wine ${t_tests} s," \
  "zip and its prefix ${t_release} s, clptool.exe commands ${t_tool} s, WIC decoder ${t_wic} s, total $(elapsed "$t0") s"
if [ "$rc" -ne 0 ]; then
  echo "wine-test: tests failed under Wine (exit $rc)" >&2
  exit "$rc"
fi
