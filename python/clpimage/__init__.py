"""Windows clipboard files (.clp) in Python, read and written by our filter
module through our kernel, so that Python sees exactly what clptool sees.

    from PIL import Image
    import clpimage                       # registers the CLP format with Pillow
    im = Image.open("picture.clp")        # every picture entry is a frame
    im.save("copy.clp", bits=8, rle=True)

clpimage.info(path), clpimage.load(path, entry=None) and
clpimage.save(image, path, bits=8, rle=False) are the same without Pillow's
file handling.
"""

__version__ = "1.0.0"  # the project's version (CMakeLists.txt)

from ._core import ClipboardFileError, encode, info, load, save
from . import ClpImagePlugin  # noqa: F401  (registers the plugin)

__all__ = ["__version__", "ClipboardFileError", "encode", "info", "load", "save"]
