#!/usr/bin/env bash
# The clipboard-file decoder for WIC under Wine (the caller's prefix, with a
# wineserver running): registered by regsvr32 per user and for every user,
# every sample (and a non-ASCII name) opened through
# IWICImagingFactory::CreateDecoderFromFilename with clptool's pixels and one
# frame per picture entry, the hostile inputs through the same path, and
# nothing of ours left in the registry once unregistered.
#   wic_check.sh DIR_WITH_CLPWIC_DLL REPO_ROOT
# (the check program: CLP_WIC_CHECK, else wic_check.exe in that folder)
set -uo pipefail
bin=$(cd "$1" && pwd)
root=$(cd "$2" && pwd)
WINE=${CLP_WINE:-/usr/lib/wine/wine64}
check=${CLP_WIC_CHECK:-$bin/wic_check.exe}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
fail() { echo "wic_check: FAIL: $*" >&2; failures=$((failures + 1)); }
win() { "$WINE" "$@" </dev/null 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
# regsvr32 from the DLL's folder, as a user does it.
regsvr() { (cd "$bin" && win regsvr32 "$@"); }
# Every key and value of ours, anywhere in the two hives regsvr32 writes.
ours() {
  local hive
  for hive in HKEY_CURRENT_USER HKEY_LOCAL_MACHINE; do
    win regedit /E "$work/hive.reg" "$hive" >/dev/null
    iconv -f UTF-16LE -t UTF-8 "$work/hive.reg" 2>/dev/null | tr -d '\r' |
      grep -i -e '9E16B96D-0A35-4232-B47A-246D3EEA784F' -e '9152ED88-FC9A-4F89-8F94-9DE97D5224E6' \
        -e '430D90CB-0BB6-4229-966B-335C51C983B6' -e 'clpwic' -e 'x-win-clipboard' -e '\\\.clp\]' \
        -e 'e357fccd-a995-4576-b01f-234630154e96' -e '8895b1c6-b41f-4c1c-a562-0d564250836f'
  done
}

mkdir in bmp && cp "$root"/samples/*.clp in/
name='Bücher – Übersicht'
cp in/several.clp "in/$name.clp"
# clptool's images of every picture entry, as BMP files.
for f in in/*.clp; do
  base=$(basename "$f" .clp)
  win "$bin/clptool.exe" decode --all "$f" "bmp/$base.bmp" >/dev/null || fail "clptool decode --all $base"
done
before=$(ours)
[ -z "$before" ] || fail "the fresh prefix already holds keys like ours: $before"

# Per user: the keys are written under HKEY_CURRENT_USER and taken away again.
# Wine 8's HKEY_CLASSES_ROOT shows only the machine's classes, so its WIC does
# not see a per-user decoder (Windows merges the user's classes in).
regsvr clpwic.dll >/dev/null || fail "regsvr32 clpwic.dll"
win reg query 'HKCU\Software\Classes\CLSID\{9E16B96D-0A35-4232-B47A-246D3EEA784F}\InprocServer32' |
  grep -qi 'clpwic.dll' || fail "per-user registration wrote no InprocServer32"
win reg query 'HKCU\Software\Classes\.clp\ShellEx\{e357fccd-a995-4576-b01f-234630154e96}' |
  grep -qi 'C7657C4A-9F68-40fa-A4DF-96BC08EB3551' || fail "per-user registration gave Explorer no thumbnails"
[ -n "$(ours)" ] || fail "the registry search sees nothing of ours while registered"
regsvr /u clpwic.dll >/dev/null || fail "regsvr32 /u clpwic.dll"
left=$(ours)
[ -z "$left" ] || fail "after regsvr32 /u these are left: $left"

# For every user, which Wine's WIC sees.
regsvr /n /i:machine clpwic.dll >/dev/null || fail "regsvr32 /n /i:machine clpwic.dll"
for f in in/*.clp; do
  base=$(basename "$f" .clp)
  mapfile -t images < <(cd bmp && ls -v -- "$base".bmp "$base"-*.bmp 2>/dev/null)
  args=()
  for i in "${images[@]}"; do args+=("bmp\\$i"); done
  # The decoder's frames are the CF_DIB and CF_TEXT entries, or, where there
  # is none, the one picture clptool draws from another entry (CF_BITMAP,
  # CF_DIBV5, other text formats).
  out=$(win "$check" compare "in\\$base.clp" "${args[@]}") || fail "$out"
  [ -z "$out" ] || echo "wic_check: $out"
done
# The hostile inputs: each refused or decoded, none of them takes the
# process down or runs away.
mkdir hostile
python3 "$root/scripts/hostile-inputs.py" "$root" hostile
start=$(date +%s)
if ! out=$(cd hostile && win "$check" hostile *); then
  fail "hostile inputs: $(echo "$out" | tail -5)"
fi
total=$(ls hostile | wc -l)
done_=$(echo "$out" | grep -c -e ': refused' -e 'frames decoded')
[ "$done_" -eq "$total" ] || fail "hostile inputs: $done_ of $total answered; the last: $(echo "$out" | tail -3)"
echo "wic_check: $total hostile inputs through WIC in $(( $(date +%s) - start )) s:" \
  "$(echo "$out" | grep -c ': refused') refused, $(echo "$out" | grep -c 'frames decoded') opened"
regsvr /u /n /i:machine clpwic.dll >/dev/null || fail "regsvr32 /u /n /i:machine clpwic.dll"
left=$(ours)
[ -z "$left" ] || fail "after regsvr32 /u /n /i:machine these are left: $left"
win "$check" absent 'in\photo-24.clp' >/dev/null || fail "a decoder still opens clipboard files"

if [ "$failures" -ne 0 ]; then
  echo "wic_check: $failures failures" >&2
  exit 1
fi
echo "wic_check: the decoder passed"
