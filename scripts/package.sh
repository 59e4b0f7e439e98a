#!/usr/bin/env bash
# Builds the Debian package with CPack: build-pkg/clptool_VERSION_ARCH.deb
# (CLP_PACKAGE_BUILD chooses the folder). Release build, prefix /usr, no
# tests or benchmarks; prints the package's path last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${CLP_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${CLP_PACKAGE_BUILD:-build-pkg}

bash scripts/setup.sh
rm -f "$build"/clptool_*.deb
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCLP_TESTS=OFF -DCLP_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/clptool_*.deb)
echo "$root/$deb"
