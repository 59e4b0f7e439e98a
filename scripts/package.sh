#!/usr/bin/env bash
# Builds the Debian packages with CPack (cmake/Package.cmake): libzorvkernel1,
# libzorvkernel-dev, clptool, python3-clpimage and the plug-ins' packages, as
# build-pkg/NAME_VERSION_ARCH.deb (CLP_PACKAGE_BUILD chooses the folder).
# Release build, prefix /usr, no tests or benchmarks; installs only what the
# build takes (data/deb/build-depends); prints each package's path, one a line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${CLP_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${CLP_PACKAGE_BUILD:-build-pkg}

bash scripts/setup.sh package
rm -f "$build"/*.deb
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCLP_TESTS=OFF -DCLP_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target all clp_plugins
(cd "$build" && cpack -G DEB >/dev/null)
for deb in "$build"/*.deb; do echo "$root/$deb"; done
