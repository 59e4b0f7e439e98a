"""Pillow plugin for Windows clipboard files (.clp), through our filter.

Every picture entry (CF_DIB, and CF_TEXT drawn as a 1-bit picture) is a
frame, in directory order. Saving writes one CF_DIB entry:
    im.save("x.clp", bits=8, rle=True)
"""

import os
import stat

from PIL import Image, ImageFile, ImagePalette

from . import _core

MIME_TYPE = "image/x-win-clipboard"


def _accept(prefix):
    return prefix[:2] == _core.MAGIC


class ClpImageFile(ImageFile.ImageFile):
    format = "CLP"
    format_description = "Windows clipboard file"
    # Frames are read when seeked to, so the file stays open after a load.
    _close_exclusive_fp_after_loading = False

    def _open(self):
        if not _accept(self.fp.read(2)):
            raise SyntaxError("not a clipboard file")
        self._spool = _core.Spool(self.fp)
        try:
            path = self._spool.path()
            self._pictures = _core.Pictures(path)
            self._frame = 0
            self._show(path, 0)
        except BaseException:
            self._spool.release()
            raise

    @property
    def n_frames(self):
        return len(self._pictures)

    @property
    def is_animated(self):
        return len(self._pictures) > 1

    def seek(self, frame):
        if not self._seek_check(frame) or frame == self._frame and self.im is None:
            return
        self._show(self._spool.path(), frame)
        self._frame = frame

    def tell(self):
        return self._frame

    # A spooled copy lives as long as the image can seek.
    def close(self):
        self._spool.release()
        super().close()

    def __exit__(self, *args):
        self._spool.release()
        return super().__exit__(*args)

    def _show(self, path, frame):
        # The size, mode and palette now, the pixels at load(), as Pillow's
        # own plugins do: a file cut short fails there.
        self._described = self._pictures.describe(path, frame)
        f = self._described
        self._set_mode(f.mode)
        self._size = f.size
        self.palette = ImagePalette.raw("RGB", f.palette) if f.mode == "P" else None
        for key in ("dpi", "entry"):
            self.info.pop(key, None)
        self.info.update(f.info)
        self.tile = []
        self.im = None

    def _set_mode(self, mode):
        # Pillow 10 made `mode` a read-only property over `_mode`.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode
        else:
            self.mode = mode

    def load(self):
        if self.im is None and self._described is not None:
            f, self._described = self._described, None
            self.im = f.image.im if f.image is not None else self._pictures.fill(self._spool.path(), f)
        return Image.Image.load(self)


def _save(im, fp, filename):
    info = im.encoderinfo
    options = dict(bits=info.get("bits"), rle=bool(info.get("rle", False)), dpi=info.get("dpi"),
                   dither=bool(info.get("dither", True)), background=info.get("background", "white"))
    direct = _own_file(fp)
    if direct:
        # The filter writes the open, still empty file itself, by its
        # descriptor's name: no scratch file read back.
        _core.save_into(im, direct, **options)
        fp.seek(0, 2)
        return
    fp.write(_core.encode(im, **options))


def _own_file(fp):
    """/proc/self/fd/N of an empty regular file open at its start, where the
    system has those names; else None."""
    try:
        fd = fp.fileno()
        fp.flush()
        if fp.tell() != 0 or not stat.S_ISREG(os.fstat(fd).st_mode) or os.fstat(fd).st_size != 0:
            return None
    except (AttributeError, OSError, ValueError):
        return None
    name = "/proc/self/fd/%d" % fd
    try:
        return name if os.path.samestat(os.stat(name), os.fstat(fd)) else None
    except OSError:
        return None


Image.register_open(ClpImageFile.format, ClpImageFile, _accept)
Image.register_save(ClpImageFile.format, _save)
Image.register_extension(ClpImageFile.format, ".clp")
Image.register_mime(ClpImageFile.format, MIME_TYPE)
