"""Compares the pixels of two images as RGBA: `IMAGE` read by Pillow, or
`RAW:WxH:FILE` (RGBA bytes as png_rgba writes them, libpng's reading).
Exit 0 when they agree, 1 with the first difference otherwise."""
import sys

from PIL import Image


def rgba(spec):
    if spec.startswith("RAW:"):
        _, size, name = spec.split(":", 2)
        w, h = (int(v) for v in size.split("x"))
        with open(name, "rb") as f:
            return w, h, f.read()
    with Image.open(spec) as im:
        im = im.convert("RGBA")
        return im.width, im.height, im.tobytes()


def main():
    a, b = sys.argv[1], sys.argv[2]
    wa, ha, pa = rgba(a)
    wb, hb, pb = rgba(b)
    if (wa, ha) != (wb, hb):
        print("%s is %d x %d, %s is %d x %d" % (a, wa, ha, b, wb, hb))
        return 1
    if pa != pb:
        i = next(i for i in range(len(pa)) if pa[i] != pb[i]) // 4
        print("%s and %s differ first at (%d, %d): %s against %s"
              % (a, b, i % wa, i // wa, tuple(pa[4 * i:4 * i + 4]), tuple(pb[4 * i:4 * i + 4])))
        return 1
    return 0


sys.exit(main())
