#!/usr/bin/env python3
"""Writes the hostile inputs into OUT_DIR: truncated and damaged copies of
samples/*.clp (cut where the layout changes meaning and at fractions of the
file; single bytes and runs overwritten at positions of a fixed pseudo-random
sequence; the directory's counts and offsets set to extremes), and every seed
and regression input of the fuzz targets.

Usage: hostile-inputs.py REPO_ROOT OUT_DIR
"""
import glob, os, random, shutil, struct, sys

if len(sys.argv) != 3:
    sys.exit(__doc__.strip())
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
for group in ("corpus", "regressions"):
    for folder in sorted(glob.glob(os.path.join(root, "fuzz", group, "*"))):
        for path in sorted(glob.glob(os.path.join(folder, "*"))):
            if os.path.isfile(path):
                shutil.copyfile(path, os.path.join(out, os.path.basename(folder) + "__" + os.path.basename(path)))
