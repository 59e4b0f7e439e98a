"""Shared pieces of the clpimage tests: the repository, clptool of the same
build, and small clipboard files made to order.

Run with Debian's Python, which has Pillow and pytest:
    /usr/bin/python3 -m pytest python/tests
"""

import os
import struct
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))

import clpimage  # noqa: E402
from clpimage import _native  # noqa: E402

SAMPLES = os.path.join(ROOT, "samples")


def sample(name):
    return os.path.join(SAMPLES, name)


def sample_names():
    return sorted(n for n in os.listdir(SAMPLES) if n.endswith(".clp"))


@pytest.fixture(scope="session")
def clptool():
    """Runs clptool of the build whose kernel clpimage uses; returns the result."""
    kernel, _, _ = _native.locate()
    tool = os.path.join(os.path.dirname(kernel or ""), "clptool")
    if not os.path.isfile(tool):
        pytest.fail("no clptool beside %s: build the project first" % kernel)

    def run(*args, ok=True):
        r = subprocess.run([tool, *map(str, args)], capture_output=True, text=True)
        if ok and r.returncode != 0:
            pytest.fail("clptool %s: exit %d\n%s" % (" ".join(map(str, args)), r.returncode, r.stderr))
        return r
    return run


def dib(width, height, bpp, rows, palette=(), compression=0, masks=b""):
    """A CF_DIB payload: BITMAPINFOHEADER, masks, colour table (r, g, b), rows
    (bottom row first for a positive height), each padded to 32 bits."""
    stride = (width * bpp + 31) // 32 * 4
    data = b"".join(bytes(r).ljust(stride, b"\0") for r in rows)
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, compression, len(data),
                         3780, 3780, len(palette), 0)
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + masks + table + data


def clp(*entries):
    """A clipboard file of (format, payload[, name]) entries, payloads in order."""
    offset = 4 + 89 * len(entries)
    head = struct.pack("<HH", 0xC350, len(entries))
    body = b""
    for e in entries:
        fmt, payload, name = (e + (b"",))[:3]
        head += struct.pack("<HII79s", fmt, len(payload), offset + len(body), name)
        body += payload
    return head + body


def same_pixels(a, b):
    """Equal size and equal colour at every pixel."""
    if a.size != b.size:
        return False
    mode = "RGBA" if "A" in a.mode + b.mode else "RGB"
    return a.convert(mode).tobytes() == b.convert(mode).tobytes()
