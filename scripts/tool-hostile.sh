#!/usr/bin/env bash
# Runs clptool of a sanitizer build on hostile input: truncated and damaged
# copies of samples/*.clp, and every seed and regression input of the fuzz
# targets. Each file goes through `info`, `decode` and `thumbnail` (what a file
# manager runs on whatever lands in a folder) on its own, and all of
# them through one `info` and one `decode -o` call, where the tool must report
# each file and go on; the hostile JPEGs of makehostile go through `encode`. Only the exit codes of tests/clptool/damaged_exits.txt
# pass (0 accepted, 1 refused): a crash, a sanitizer report, a hang, a usage
# error or an internal error (3) fails the run. Every file is tried; the
# failures are listed at the end.
#
# Usage: scripts/tool-hostile.sh BUILD_DIR
set -uo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR (a build with -DCLP_SANITIZE=ON)" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
tool=$build/bin/clptool
if [ ! -x "$tool" ]; then
  echo "tool-hostile: no clptool in $build/bin" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/clp-hostile.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"

# Sanitizer reports get exit codes of their own, apart from the tool's 1.
export ASAN_OPTIONS="detect_leaks=1:exitcode=86:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87:${UBSAN_OPTIONS:-}"

# The damaged copies of the samples and the fuzz inputs (one list, shared
# with the Python tests).
python3 "$root/scripts/hostile-inputs.py" "$root" "$work/in"

# The exit codes a damaged input may end with: one decision, shared with the tests.
allowed=" $(grep -v '^#' "$root/tests/clptool/damaged_exits.txt" | tr '\n' ' ') "
report=$work/failures
: >"$report"
check() {  # check LABEL OUTPUT_FILE EXIT_CODE
  local label=$1 log=$2 rc=$3
  if [[ $allowed != *" $rc "* ]]; then
    printf '%s: exit %s\n' "$label" "$rc" >>"$report"
  elif grep -qE 'AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:' "$log"; then
    printf '%s: sanitizer report\n' "$label" >>"$report"
  else
    return 0
  fi
  sed -n '1,12p' "$log" | sed 's/^/    /' >>"$report"
}

one() {  # one FILE: info and decode of a single file
  local f=$1 base rc
  base=$(basename "$f")
  rc=0; timeout 120 "$tool" info "$f" >"$work/out/$base.info" 2>&1 || rc=$?
  check "info $base" "$work/out/$base.info" "$rc"
  rc=0; timeout 120 "$tool" decode "$f" "$work/out/$base.png" >"$work/out/$base.decode" 2>&1 || rc=$?
  check "decode $base" "$work/out/$base.decode" "$rc"
  rm -f "$work/out/$base.png"
  rc=0; timeout 120 "$tool" thumbnail -s 128 "$f" "$work/out/$base.thumb" >"$work/out/$base.thumbnail" 2>&1 || rc=$?
  check "thumbnail $base" "$work/out/$base.thumbnail" "$rc"
  # A refused file leaves no thumbnail behind, not even a part of one.
  if [ "$rc" = 1 ] && [ -e "$work/out/$base.thumb" ]; then
    printf '%s: refused but left an output\n' "thumbnail $base" >>"$report"
  fi
  rm -f "$work/out/$base.thumb"
}
export -f one check
export tool work report allowed

files=("$work"/in/*)
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "${CLP_JOBS:-$(nproc 2>/dev/null || echo 2)}" bash -c 'one "$1"' _

# All at once: each file reported, the run carried on to the end.
rc=0; timeout 600 "$tool" info --json "${files[@]}" >"$work/all.info" 2>"$work/all.info.err" || rc=$?
cat "$work/all.info.err" >>"$work/all.info"
check "info of all ${#files[@]} files" "$work/all.info" "$rc"
reported=$(grep -c '^{' "$work/all.info" || true)
if [ "$reported" != "${#files[@]}" ]; then
  printf 'info of all files: %s of %s files reported\n' "$reported" "${#files[@]}" >>"$report"
fi
rc=0; timeout 900 "$tool" decode -o "$work/out/all" "${files[@]}" >"$work/all.decode" 2>&1 || rc=$?
check "decode -o of all ${#files[@]} files" "$work/all.decode" "$rc"

# The hostile JPEGs (scans repeated, coefficients held, padding), through
# encode, where the build has their maker.
jpegs=0
if [ -x "$build/bin/makehostile" ]; then
  mkdir -p "$work/jpeg"
  for name in scan-bomb arith-scans coefficient-scans three-scans cmyk-padded; do
    "$build/bin/makehostile" "$name" "$work/jpeg/$name.jpg" || { printf 'makehostile %s failed\n' "$name" >>"$report"; continue; }
    rc=0; timeout 120 "$tool" encode "$work/jpeg/$name.jpg" "$work/out/$name.clp" >"$work/out/$name.encode" 2>&1 || rc=$?
    check "encode $name.jpg" "$work/out/$name.encode" "$rc"
    rm -f "$work/out/$name.clp"
    jpegs=$((jpegs + 1))
  done
fi

if [ -s "$report" ]; then
  echo "tool-hostile: clptool failed on hostile input:" >&2
  cat "$report" >&2
  exit 1
fi
echo "tool-hostile: clptool reported and went on over ${#files[@]} hostile files (info, decode, thumbnail, batch) and $jpegs hostile JPEGs (encode)"
