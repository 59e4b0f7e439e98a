"""Shared pieces of the clpimage tests: the repository, clptool of the same
build, and small clipboard files made to order (tests/support/clpfixture.py).

Run with Debian's Python, which has Pillow and pytest:
    /usr/bin/python3 -m pytest python/tests
"""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import clpimage  # noqa: E402
from clpimage import _native  # noqa: E402
from clpfixture import clp, dib, dib_header  # noqa: E402,F401  (the tests take them from here)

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


def same_pixels(a, b):
    """Equal size and equal colour at every pixel."""
    if a.size != b.size:
        return False
    mode = "RGBA" if "A" in a.mode + b.mode else "RGB"
    return a.convert(mode).tobytes() == b.convert(mode).tobytes()
