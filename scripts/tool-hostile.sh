#!/usr/bin/env bash
# Runs clptool of a sanitizer build on hostile input: truncated and damaged
# copies of samples/*.clp, and every seed and regression input of the fuzz
# targets. Each file goes through `info` and `decode` on its own, and all of
# them through one `info` and one `decode -o` call, where the tool must report
# each file and go on. Only exit codes 0 (accepted) and 1 (refused) pass: a
# crash, a sanitizer report, a hang, a usage error or an internal error (3)
# fails the run. Every file is tried; the failures are listed at the end.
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

# The damaged copies: cut at the places where the layout changes meaning and
# at fractions of the file; single bytes and runs overwritten at positions of a
# fixed pseudo-random sequence, and the directory's counts and offsets set to
# extremes.
python3 - "$root" "$work/in" <<'PY'
import glob, os, random, struct, sys
root, out = sys.argv[1], sys.argv[2]
for path in sorted(glob.glob(os.path.join(root, "samples", "*.clp"))):
    name = os.path.splitext(os.path.basename(path))[0]
    data = open(path, "rb").read()
    n = len(data)
    cuts = {0, 1, 2, 3, 4, 5, 50, 92, 93, 94, 97, 101, 133, 134, 140, 181, 182, 200,
            n // 8, n // 4, n // 2, 3 * n // 4, n - 2, n - 1}
    for c in sorted(x for x in cuts if 0 <= x < n):
        open(os.path.join(out, f"{name}.cut{c}.clp"), "wb").write(data[:c])
    rng = random.Random(name)
    for k in range(24):
        d = bytearray(data)
        for _ in range(1 + k % 4):
            at = rng.randrange(n)
            if k % 3 == 0:
                d[at] ^= 1 << rng.randrange(8)
            elif k % 3 == 1:
                d[at] = rng.choice((0x00, 0xFF, 0x7F, 0x80))
            else:
                d[at:at + 8] = bytes(rng.randrange(256) for _ in range(8))
        open(os.path.join(out, f"{name}.flip{k}.clp"), "wb").write(bytes(d[:n]))
    count = struct.unpack_from("<H", data, 2)[0] if n >= 4 else 0
    for k in range(min(count, 3)):
        base = 4 + 89 * k
        if base + 10 > n:
            break
        for field, values in ((2, (0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF)), (6, (0, 93, 0x7FFFFFFF, 0xFFFFFFFF))):
            for v in values:
                d = bytearray(data)
                struct.pack_into("<I", d, base + field, v)
                open(os.path.join(out, f"{name}.entry{k}_at{field}_{v:x}.clp"), "wb").write(bytes(d))
    for v in (0, 0xFFFF):
        d = bytearray(data)
        if n >= 4:
            struct.pack_into("<H", d, 2, v)
            open(os.path.join(out, f"{name}.count{v:x}.clp"), "wb").write(bytes(d))
PY
for dir in "$root"/fuzz/corpus/* "$root"/fuzz/regressions/*; do
  [ -d "$dir" ] || continue
  for f in "$dir"/*; do
    [ -f "$f" ] && cp "$f" "$work/in/$(basename "$dir")__$(basename "$f")"
  done
done

report=$work/failures
: >"$report"
check() {  # check LABEL OUTPUT_FILE EXIT_CODE
  local label=$1 log=$2 rc=$3
  if [ "$rc" != 0 ] && [ "$rc" != 1 ]; then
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
}
export -f one check
export tool work report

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

if [ -s "$report" ]; then
  echo "tool-hostile: clptool failed on hostile input:" >&2
  cat "$report" >&2
  exit 1
fi
echo "tool-hostile: clptool reported and went on over ${#files[@]} hostile files (info, decode, batch)"
