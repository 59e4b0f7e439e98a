#!/usr/bin/env bash
# clptool.exe as a Windows user runs it, under Wine (the caller's prefix and
# settings): every command on the samples and on a name with non-ASCII
# letters, run from another folder; PNGs that the Windows Imaging Component
# wrote read back by this machine's libpng, and images of other formats
# encoded and decoded again, against Pillow's reading of the same files.
#   tool_check.sh DIR_WITH_CLPTOOL_EXE SAMPLES_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)
samples=$(cd "$2" && pwd)
WINE=${CLP_WINE:-/usr/lib/wine/wine64}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cc -O1 -o png_rgba "$here/png_rgba.c" -lpng || { echo "tool_check: cannot build png_rgba (libpng-dev)" >&2; exit 1; }

failures=0
fail() { echo "tool_check: FAIL: $*" >&2; failures=$((failures + 1)); }
# clptool.exe with its output's line ends made Unix ones; the exit code kept.
tool() { "$WINE" "$bin/clptool.exe" "$@" </dev/null > >(tr -d '\r' >out.txt) 2> >(tr -d '\r' >err.txt); }
ok() {
  local what=$1; shift
  tool "$@"; local rc=$?
  sleep 0.05  # the process substitutions finish writing
  [ "$rc" -eq 0 ] || fail "$what: exit $rc: $(cat err.txt)"
  return "$rc"
}
same() { python3 "$here/compare.py" "$1" "$2" >cmp.txt || fail "$3: $(cat cmp.txt)"; }
libpng() {  # a PNG as libpng reads it, for compare.py
  local size
  size=$(./png_rgba "$1" "$1.rgba") || { fail "libpng cannot read $1"; echo "RAW:0x0:/dev/null"; return; }
  echo "RAW:${size/ /x}:$1.rgba"
}

mkdir in && cp "$samples"/*.clp in/
name='Bücher – Übersicht'
cp in/several.clp "in/$name.clp"

# Decode to PNG and BMP: the PNG, as libpng reads it, has the BMP's pixels.
for f in in/*.clp; do
  base=$(basename "$f" .clp)
  ok "decode $base to PNG" decode "$f" "$base.png" || continue
  ok "decode $base to BMP" decode "$f" "$base.bmp" || continue
  same "$(libpng "$base.png")" "$base.bmp" "decode $base: PNG (libpng) against BMP"
done

# Encode from each format the system reads, and back.
python3 - <<'EOF' || fail "Pillow could not make the inputs"
from PIL import Image
im = Image.open("photo-24.bmp").convert("RGB")
im.save("photo.png"); im.save("photo.tif"); im.save("photo.jpg", quality=95)
im.quantize(64).save("photo.gif"); im.convert("L").save("grey.png"); im.convert("1").save("bw.tif")
rgba = im.convert("RGBA"); rgba.putalpha(255); rgba.save("opaque-rgba.png")
EOF
for f in photo.png photo.tif photo.gif grey.png bw.tif opaque-rgba.png photo.jpg "$name.png"; do
  ok "encode $f" encode "$f" "$f.clp" || continue
  ok "decode $f.clp" decode "$f.clp" "$f.bmp" || continue
  # JPEG decoders may differ by a step of rounding: the size must agree.
  if [ "$f" = photo.jpg ]; then
    python3 -c "from PIL import Image; import sys; sys.exit(Image.open('photo.jpg').size != Image.open('photo.jpg.bmp').size)" ||
      fail "photo.jpg: size differs after encode and decode"
  else
    same "$f" "$f.bmp" "encode $f and decode"
  fi
done

# Every command on the non-ASCII name, from another folder.
mkdir elsewhere && cd elsewhere || exit 1
src="..\\in\\$name.clp"
ok "info" info "$src" && grep -q "$name.clp" out.txt || fail "info does not name $name.clp: $(cat out.txt)"
ok "info --json" info --json "$src" && grep -q "\"file\":\"..\\\\\\\\in\\\\\\\\$name.clp\"" out.txt ||
  fail "info --json: $(cat out.txt)"
ok "decode" decode "$src" "$name.png" && [ -s "$name.png" ] || fail "decode wrote no $name.png"
ok "decode --all" decode --all "$src" "$name all.bmp" && [ -s "$name all-1.bmp" ] || fail "decode --all: $(ls)"
ok "text" text "$src" "$name.txt" && grep -q "a few words" "$name.txt" || fail "text: $(cat "$name.txt" 2>/dev/null)"
ok "text to stdout" text "$src" && grep -q "a few words" out.txt || fail "text to the standard output"
ok "extract" extract "$src" -o "$name parts" && [ -s "$name parts/1-CF_DIB.bmp" ] || fail "extract: $(ls "$name parts")"
ok "thumbnail" thumbnail -s 32 "$src" "$name thumb.png" && [ -s "$name thumb.png" ] || fail "thumbnail wrote nothing"
ok "encode" encode "$name.png" "$name again.clp" && [ -s "$name again.clp" ] || fail "encode wrote nothing"
ok "batch decode" decode -o "$name batch" "$src" "..\\in\\photo-24.clp" &&
  [ -s "$name batch/$name.png" ] && [ -s "$name batch/photo-24.png" ] || fail "batch decode: $(ls "$name batch")"
# A missing file: the same message and exit code as on Linux.
tool decode "missing $name.clp" x.png; rc=$?
sleep 0.05
[ "$rc" -eq 1 ] && grep -q "missing $name.clp" err.txt || fail "missing input: exit $rc, $(cat err.txt)"

# A format the system does not read here: the refusal lists those it does.
printf 'RIFF\020\0\0\0WEBPVP8 ' >"$name.webp"
tool encode "$name.webp" x.clp; rc=$?
sleep 0.05
[ "$rc" -eq 1 ] && grep -q "a WebP image, which clptool does not read (it reads PNG, BMP, JPEG, GIF, TIFF" err.txt ||
  fail "WebP input: exit $rc, $(cat err.txt)"

if [ "$failures" -ne 0 ]; then
  echo "tool_check: $failures failures" >&2
  exit 1
fi
echo "tool_check: every command passed"
