#!/usr/bin/env bash
# The first command to run: builds clptool when needed, converts a bundled
# sample clipboard file to PNG through the filter, and says where the PNG is.
#   bash scripts/demo.sh [SAMPLE.clp]     (default: samples/picture-rle8.clp)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${CLP_DEMO_BUILD:-build-demo}
sample=${1:-samples/picture-rle8.clp}
jobs=${CLP_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Only what building clptool takes, and Pillow for clpimage on the same build.
bash scripts/setup.sh build

log="$build/demo-build.log"
mkdir -p "$build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "demo: configuring in $build" >&2
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCLP_TESTS=OFF -DCLP_BENCH=OFF >"$log" 2>&1 ||
    { tail -n 30 "$log" >&2; exit 1; }
fi
echo "demo: building clptool (up to date in a moment when built before)" >&2
cmake --build "$build" --target clptool -j "$jobs" >>"$log" 2>&1 || { tail -n 30 "$log" >&2; exit 1; }

tool="$build/bin/clptool"
name=$(basename "$sample" .clp)
out="$root/out/demo"
mkdir -p "$out"
png="$out/$name.png"

echo
echo "\$ clptool info $sample"
"$tool" info "$sample"
echo
echo "\$ clptool decode $sample $png"
"$tool" decode "$sample" "$png"
echo
echo "The PNG is at: $png"
