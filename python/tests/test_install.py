"""The installed package finds the installed kernel and module by itself."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from clpimage import _native
from conftest import ROOT, sample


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


def test_pip_installs_the_checkout_into_a_venv_that_works_from_anywhere(tmp_path):
    # Debian's own tools: python3-venv, python3-pip, python3-setuptools; no
    # package index is asked. A copy of python/, so that the build's scratch
    # folders stay out of the checkout; the kernel and module of this build
    # go with the package.
    kernel, module, _ = _native.locate()
    source = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "python"), source,
                    ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "V"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True,
                   capture_output=True)
    env = dict(os.environ, CLP_KERNEL=kernel, CLP_MODULE=module, PIP_NO_INDEX="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    r = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-deps", str(source)],
                       env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    shutil.rmtree(source)  # the installed package needs nothing of what it was built from
    env = {k: v for k, v in os.environ.items() if k not in ("CLP_KERNEL", "CLP_MODULE", "PYTHONPATH")}
    script = ("from PIL import Image; import clpimage; from clpimage import _native; "
              "im = Image.open(%r); im.load(); print(im.size, im.mode); print(clpimage.__version__); "
              "print(clpimage.__file__); print(_native.native().kernel_path)" % sample("picture-rle8.clp"))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    r = subprocess.run([str(venv / "bin" / "python"), "-c", script], cwd=elsewhere, env=env, capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stderr
    size, version, package, used = r.stdout.splitlines()
    assert size == "(200, 150) P"
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        assert re.search(r"project\(clp VERSION (\S+)", f.read()).group(1) == version
    assert package.startswith(str(venv)) and used.startswith(str(venv))


def test_setup_writes_into_another_pythons_folder_only_when_asked(tmp_path):
    # A python3 of Debian's version first on PATH that does not see Pillow
    # (as pyenv's): setup.sh says how to bridge it, and bridges only with
    # --python-bridge.
    venv = tmp_path / "other"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", "--copies", str(venv)], check=True, capture_output=True)
    site = subprocess.run([str(venv / "bin" / "python3"), "-c", "import site; print(site.getsitepackages()[0])"],
                          check=True, capture_output=True, text=True).stdout.strip()
    pth = os.path.join(site, "debian-dist-packages.pth")
    env = dict(os.environ, PATH=str(venv / "bin") + os.pathsep + os.environ["PATH"])
    setup = os.path.join(ROOT, "scripts", "setup.sh")
    r = subprocess.run(["bash", setup, "build"], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert not os.path.exists(pth)
    assert "--python-bridge" in r.stderr
    r = subprocess.run(["bash", setup, "build", "--python-bridge"], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    with open(pth) as f:
        assert f.read().strip() == "/usr/lib/python3/dist-packages"
