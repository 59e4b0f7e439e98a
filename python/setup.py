"""The build step that pyproject.toml cannot say: the kernel library and the
filter module of the project's build go into the package (clpimage/native/),
with an _installed.py that points at them, so that the installed package
needs neither the checkout nor CLP_KERNEL."""

import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
KERNEL, MODULE = "libzorvkernel.so.1", "clp.so"


def _built():
    """(kernel, module) of the build, or a SystemExit that says what to do."""
    kernel = os.environ.get("CLP_KERNEL")
    module = os.environ.get("CLP_MODULE")
    if not kernel:
        for build in ("build", "build-demo"):
            candidate = os.path.join(os.path.dirname(HERE), build, "bin", KERNEL)
            if os.path.isfile(candidate):
                kernel = candidate
                break
    if kernel and not module:
        module = os.path.join(os.path.dirname(kernel), MODULE)
    if not kernel or not os.path.isfile(kernel) or not os.path.isfile(module):
        raise SystemExit("clpimage: no built kernel library and filter module (%s, %s); build the project "
                         "first (bash scripts/demo.sh, or cmake -S . -B build && cmake --build build) or "
                         "set CLP_KERNEL and CLP_MODULE" % (kernel or KERNEL, module or MODULE))
    return kernel, module


class BuildWithNative(build_py):
    def run(self):
        super().run()
        kernel, module = _built()
        native = os.path.join(self.build_lib, "clpimage", "native")
        os.makedirs(native, exist_ok=True)
        # The module names the kernel by its SONAME and looks beside itself.
        shutil.copyfile(kernel, os.path.join(native, KERNEL))
        shutil.copyfile(module, os.path.join(native, MODULE))
        for name in (KERNEL, MODULE):
            os.chmod(os.path.join(native, name), 0o755)
        with open(os.path.join(self.build_lib, "clpimage", "_installed.py"), "w") as f:
            f.write('"""Where the kernel and filter module are: beside the package, put there by pip."""\n'
                    "import os\n\n"
                    "_here = os.path.join(os.path.dirname(os.path.realpath(__file__)), \"native\")\n"
                    "KERNEL = os.path.join(_here, %r)\nMODULE = os.path.join(_here, %r)\n" % (KERNEL, MODULE))


setup(cmdclass={"build_py": BuildWithNative})
