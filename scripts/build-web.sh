#!/usr/bin/env bash
# Builds the page: clptool, the kernel and the filter as WebAssembly through
# Debian's emscripten, into build-web/ (build-web/page/ is what a static host
# serves: index.html, clp.js, clp.css).
#   bash scripts/build-web.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${CLP_JOBS:-$(nproc 2>/dev/null || echo 2)}
if ! command -v emcmake >/dev/null; then
  echo "build-web: emscripten is not installed (apt-get install emscripten)" >&2
  exit 2
fi
# Debian's emscripten runs its tools with the machine's node, which may not
# look in Debian's module folder for acorn.
export NODE_PATH=${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs
emcmake cmake -S . -B build-web/wasm -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-web/wasm -j "$jobs" --target clptool
mkdir -p build-web/page
# One script: the WebAssembly module (inside it) and then the page's own code.
cat build-web/wasm/bin/clptool.js web/clp.js > build-web/page/clp.js.tmp
mv build-web/page/clp.js.tmp build-web/page/clp.js
cp web/index.html web/clp.css build-web/page/
echo "build-web: build-web/page/ (index.html, clp.js, clp.css)"
