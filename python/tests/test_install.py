"""The installed package finds the installed kernel and module by itself."""

import os
import subprocess
import sys

import pytest

from clpimage import _native
from conftest import sample


def test_an_installed_tree_works_from_anywhere(tmp_path):
    kernel, _, _ = _native.locate()
    build = os.path.dirname(os.path.dirname(kernel))
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    packages = [os.path.join(d, "clpimage") for d, dirs, _ in os.walk(prefix) if "clpimage" in dirs]
    assert len(packages) == 1
    installed = {}
    with open(os.path.join(packages[0], "_installed.py")) as f:
        exec(f.read(), {"__file__": f.name}, installed)
    if not os.path.isfile(installed["KERNEL"]):
        pytest.skip("this build does not install the kernel and the module yet")
    env = {k: v for k, v in os.environ.items() if k not in ("CLP_KERNEL", "CLP_MODULE")}
    env["PYTHONPATH"] = os.path.dirname(packages[0])
    script = ("from PIL import Image; import clpimage; from clpimage import _native; "
              "im = Image.open(%r); print(im.size, im.mode); "
              "print(clpimage.__file__); print(_native.native().kernel_path)" % sample("picture-rle8.clp"))
    r = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    size, package, used = r.stdout.splitlines()
    assert size == "(200, 150) P"
    assert package.startswith(str(prefix)) and used == installed["KERNEL"]
