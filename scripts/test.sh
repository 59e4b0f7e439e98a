#!/usr/bin/env bash
# Sets up a fresh machine and runs every test stage: the native suite, the
# Python package's tests on the native build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz smoke runs, the
# Windows build under Wine, the desktop programs (thumbnailers and image
# plug-ins) on a scratch install, the Debian package built, installed into
# this machine, checked and removed, and the WebAssembly page in headless
# Chromium. Any failing stage fails the run.
# CLP_STAGES chooses stages (default: "native python sanitize fuzz wine desktop package web"); CLP_JOBS caps
# parallel build and test jobs (default: nproc).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
stages=${CLP_STAGES:-native python sanitize fuzz wine desktop package web}
jobs=${CLP_JOBS:-$(nproc 2>/dev/null || echo 2)}

bash scripts/setup.sh all

# Each stage's heading says how long the run has taken so far, so that a slow
# stage on a small machine shows in the log.
stage() { printf '\n=== %s === (%d s into the run)\n' "$1" "$SECONDS"; }
versions() { bash scripts/tool-versions.sh "$1"; }
# The native build's clptool alone, for a stage that compares with it when the
# native stage does not run.
native_clptool() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$jobs" --target clptool
}
has() { case " $stages " in *" $1 "*) return 0;; *) return 1;; esac; }

if has native; then
  stage "native build and tests"
  versions native
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$jobs"
  ctest --test-dir build -j "$jobs" --output-on-failure
fi

if has python; then
  stage "Python package clpimage (Debian's python3 with Pillow)"
  versions python
  # Runs on the native build; without the native stage, only what it needs is built.
  if ! has native; then native_clptool; fi
  /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
fi

if has sanitize; then
  stage "AddressSanitizer + UndefinedBehaviorSanitizer"
  versions sanitize
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCLP_SANITIZE=ON -DCLP_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure
  if [ -f scripts/tool-hostile.sh ]; then bash scripts/tool-hostile.sh build-asan; fi
  # clpimage's tests (the hostile sweep included) on the sanitized kernel and
  # filter; the interpreter itself is not sanitized, so the runtimes are preloaded.
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-asan/CMakeCache.txt)
  asan=$("${cxx:-c++}" -print-file-name=libasan.so) ubsan=$("${cxx:-c++}" -print-file-name=libubsan.so)
  if has python && [ -f "$asan" ] && [ -f "$ubsan" ]; then
    CLP_KERNEL=$root/build-asan/bin/libzorvkernel.so LD_PRELOAD="$asan:$ubsan" \
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
  elif has python; then
    echo "test: no libasan/libubsan of ${cxx:-c++} to preload; clpimage not run on the sanitized build" >&2
  fi
  # The plug-ins of the sanitized build in the programs that load them, over
  # the hostile files.
  if has desktop && [ -f "$asan" ] && [ -f "$ubsan" ]; then
    CLP_ASAN_PRELOAD="$asan:$ubsan" bash scripts/desktop-test.sh build-asan -k hostile
  fi
fi

if has fuzz && [ -f scripts/fuzz-smoke.sh ]; then
  stage "fuzz smoke runs"
  versions fuzz
  bash scripts/fuzz-smoke.sh
fi

if has wine && [ -f scripts/wine-test.sh ]; then
  stage "Windows build under Wine"
  versions wine
  bash scripts/wine-test.sh
fi

if has desktop; then
  stage "desktop programs: tumbler, GNOME's thumbnail factory, gdk-pixbuf, Qt, GIMP, ImageMagick's coder"
  bash scripts/desktop-test.sh build
fi

if has package; then
  stage "Debian package: build, install, check, remove"
  versions package
  bash scripts/package-check.sh
fi

if has web; then
  stage "the page in the browser: WebAssembly build, headless Chromium"
  versions web
  # Compared with the native clptool; without the native stage, only it is built.
  if ! has native; then native_clptool; fi
  CLP_JOBS=$jobs bash scripts/build-web.sh
  # puppeteer-core as the lock file pins it, driving the system's chromium.
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
  CLP_WEB_PAGE=$root/build-web/page CLP_CLPTOOL=$root/build/bin/clptool CLP_PYTHON=/usr/bin/python3 node --test tests/web/page.test.mjs
fi

stage "all stages passed: $stages"
