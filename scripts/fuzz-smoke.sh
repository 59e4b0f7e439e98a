#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed short time
# from its seed corpus (and its regression inputs), a few at a time. Any crash,
# sanitizer report, leak, timeout or failed check fails the run. New corpus
# entries and crash inputs stay outside the repository: a crash input is kept
# in a temporary directory whose path is printed.
#
# Environment: CLP_FUZZ_BUILD (build directory, default build-fuzz),
# CLP_FUZZ_SECONDS (per target, default 45), CLP_FUZZ_PARALLEL (default 2),
# CLP_FUZZ_TARGETS (default "load loadmemory rle8 rledecode save entries inputs").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CLP_FUZZ_BUILD:-$root/build-fuzz}
seconds=${CLP_FUZZ_SECONDS:-45}
parallel=${CLP_FUZZ_PARALLEL:-2}
targets=${CLP_FUZZ_TARGETS:-load loadmemory rle8 rledecode save entries inputs}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCLP_FUZZ=ON -DCLP_TESTS=OFF -DCLP_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fuzzers=()
for t in $targets; do fuzzers+=("fuzz_$t"); done
cmake --build "$build" -j "${CLP_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target "${fuzzers[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/clp-fuzz-smoke.XXXXXX")
keep=0
cleanup() { if [ "$keep" = 0 ]; then rm -rf "$work"; fi; }
trap cleanup EXIT

# One target: a writable corpus of its own in front of the read-only seeds.
run() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local inputs=("$root/fuzz/corpus/fuzz_$t")
  [ -d "$root/fuzz/regressions/fuzz_$t" ] && inputs+=("$root/fuzz/regressions/fuzz_$t")
  local rc=0
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/bin/fuzz_$t" "$dir/corpus" "${inputs[@]}" -max_total_time="$seconds" -timeout=25 \
    -malloc_limit_mb=4096 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
    >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

running=0
for t in $targets; do
  run "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for t in $targets; do
  dir=$work/$t
  rc=$(cat "$dir/rc" 2>/dev/null || echo 99)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$dir/log" | tail -1 || true)
  if [ "$rc" != 0 ] || [ -n "$(ls -A "$dir/artifacts")" ]; then
    failed=1
    printf 'fuzz_%s: FAILED (exit %s)\n' "$t" "$rc"
    grep -E 'ERROR|check failed|runtime error|SUMMARY|Test unit written|Base64' "$dir/log" | head -20 || true
  else
    printf 'fuzz_%s: %s runs in %ss, %s\n' "$t" "${runs:-?}" "$seconds" "${cov:-no coverage line}"
  fi
done

if [ "$failed" != 0 ]; then
  keep=1
  echo "fuzz smoke: failures; logs and crash inputs kept in $work" >&2
  exit 1
fi
echo "fuzz smoke: all targets ran clean"
