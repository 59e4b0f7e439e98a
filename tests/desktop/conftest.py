"""Shared pieces of the desktop tests: the programs people open pictures with
(tumbler, GNOME's thumbnail factory, gdk-pixbuf, GIMP, Qt) run against an
install of this build staged outside the system.

scripts/desktop-test.sh stages the install and runs these under a D-Bus
session bus:
    CLP_DESKTOP_ROOT=<staged prefix> CLP_BUILD=<build> dbus-run-session -- \
        /usr/bin/python3 -m pytest tests/desktop
"""

import io
import os
import shutil
import subprocess

import pytest
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLES = os.path.join(ROOT, "samples")


def sample_names():
    return sorted(n for n in os.listdir(SAMPLES) if n.endswith(".clp"))


def sample(name):
    return os.path.join(SAMPLES, name)


@pytest.fixture(scope="session")
def prefix():
    """The staged install's prefix (bin/clptool, share/thumbnailers, ...)."""
    p = os.environ.get("CLP_DESKTOP_ROOT")
    if not p or not os.path.isfile(os.path.join(p, "bin", "clptool")):
        pytest.fail("CLP_DESKTOP_ROOT names no staged install; run scripts/desktop-test.sh")
    return p


@pytest.fixture(scope="session")
def build():
    return os.environ.get("CLP_BUILD", os.path.join(ROOT, "build"))


@pytest.fixture(scope="session")
def clptool(prefix):
    tool = os.path.join(prefix, "bin", "clptool")

    def run(*args, ok=True):
        r = subprocess.run([tool, *args], capture_output=True)
        if ok and r.returncode != 0:
            raise AssertionError("clptool %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
        return r

    return run


def rgba(data_or_path):
    """The pixels of a picture file as RGBA bytes, read by Pillow."""
    im = Image.open(io.BytesIO(data_or_path) if isinstance(data_or_path, bytes) else data_or_path)
    return im.size, im.convert("RGBA").tobytes()


@pytest.fixture(scope="session")
def decoded(clptool, tmp_path_factory):
    """clptool's own pixels of entry `index` of a sample (the first picture by default), as RGBA."""
    folder = tmp_path_factory.mktemp("decoded")
    cache = {}

    def get(name, index=None):
        key = (name, index)
        if key not in cache:
            out = folder / ("%s-%s.png" % (name, index))
            args = ["decode"] + (["--entry", str(index)] if index is not None else []) + [sample(name), str(out)]
            clptool(*args)
            cache[key] = rgba(str(out))
        return cache[key]

    return get


def host_env(env, preload=True):
    """`env` for a program that loads one of our plug-ins. On a sanitized
    build (CLP_ASAN_PRELOAD names the runtimes) the program itself is not
    sanitized: the runtimes are preloaded, and its own leaks not counted."""
    runtimes = os.environ.get("CLP_ASAN_PRELOAD")
    if not runtimes:
        return env
    env = dict(env, ASAN_OPTIONS="detect_leaks=0:abort_on_error=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    if preload:
        env["LD_PRELOAD"] = runtimes
    return env


def need(program):
    if shutil.which(program) is None:
        pytest.fail("%s is not installed (scripts/setup.sh all installs it)" % program)


@pytest.fixture(scope="session")
def hostile_files(tmp_path_factory):
    """Damaged copies of the samples and the fuzzers' inputs (scripts/hostile-inputs.py)."""
    folder = tmp_path_factory.mktemp("hostile")
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "hostile-inputs.py"), ROOT, str(folder)],
                   check=True)
    return sorted(str(p) for p in folder.iterdir())
