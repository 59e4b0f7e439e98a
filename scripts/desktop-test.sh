#!/usr/bin/env bash
# The desktop stage: the programs people open pictures with, run against this
# build. The build is installed into a scratch folder (never the system) and
# tests/desktop/ runs tumbler, GNOME's thumbnail factory, gdk-pixbuf, GIMP and
# Qt against it under a private D-Bus session bus.
#   bash scripts/desktop-test.sh [BUILD [PYTEST ARGS...]]     (default: build)
# CLP_ASAN_PRELOAD (the sanitizer runtimes) runs the programs that load a
# plug-in of a sanitized BUILD with them preloaded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build}
shift || true
jobs=${CLP_JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$jobs" --target clptool clp zorvkernel clp_plugins
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
for component in desktop-pixbuf desktop-gimp desktop-qt desktop-imagemagick; do
  DESTDIR=$stage cmake --install "$build" --prefix /usr/local --component "$component" >/dev/null
done
# What the package's triggers do on a real install: the MIME database (which
# gdk-pixbuf sniffs a file's type with); the loader cache is the tests' own.
update-mime-database "$stage/usr/local/share/mime" 2>/dev/null
# dbus-daemon's "Failed to set fd limit" as an unprivileged or boxed user is its own.
CLP_DESKTOP_ROOT=$stage/usr/local CLP_BUILD=$(cd "$build" && pwd) \
  dbus-run-session -- /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/desktop "$@"
