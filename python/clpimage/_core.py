"""What a clipboard file holds, its pictures as Pillow images, and Pillow
images saved as clipboard files: all through the filter, as clptool does."""

import contextlib
import os
import secrets
import shutil
import stat
import tempfile
import weakref

from PIL import Image, ImageColor, ImageMath

from . import _native
from ._native import CLP_OK, CLP_OPEN_FAILED, CLP_READ_FAILED, PROBE, SAVE

MAGIC = b"\x50\xc3"
CF_TEXT, CF_DIB = 1, 8
SAVE_DEPTHS = (1, 4, 8, 24)
# Pillow's own factor for pixels per metre and dots per inch (its BMP plugin).
_PPM_PER_DPI = 39.3701


class ClipboardFileError(OSError):
    """A clipboard file (or a save) the filter refused. `status` is the
    filter's code, `status_name` its name, `reason` the words."""

    def __init__(self, filename, reason, status=None, status_name=None):
        super().__init__(reason)
        self.filename = filename
        self.reason = reason
        self.status = status
        self.status_name = status_name

    def __str__(self):
        return "%s: %s" % (self.filename, self.reason)


def _name(path):
    return os.fsdecode(path)


@contextlib.contextmanager
def scratch_dir():
    """A private folder, removed with all in it."""
    path = tempfile.mkdtemp(prefix="clpimage-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def _named_path(fp):
    """The path of a file object that is a regular file by that name, else None."""
    name = getattr(fp, "name", None)
    if not isinstance(name, (str, bytes)):
        return None
    try:
        if not os.path.isfile(name):
            return None
        # The name must still lead to the file that is open.
        if not os.path.samestat(os.fstat(fp.fileno()), os.stat(name)):
            return None
    except (OSError, AttributeError, ValueError):
        return None
    return name


_SPOOL_CHUNK = 1 << 20
# clptool's bound on any stream it copies.
_SPOOL_MAX = 4 << 30


def _copy_referenced(fp, out, path):
    """Copies a clipboard file's stream into `out` (open on `path`) only as
    far as its directory and its entries' payloads reach: a valid file
    followed by an endless stream costs its own bytes, not the stream's.
    Gives a note when the stream went on past that end, else None."""
    total = 0
    end = None  # known once the whole directory is in
    while end is None or total < end:
        chunk = fp.read(_SPOOL_CHUNK if end is None else min(_SPOOL_CHUNK, end - total))
        if not chunk:
            return None
        out.write(chunk)
        total += len(chunk)
        if total > _SPOOL_MAX:
            raise ClpError(path, "more than 4 GiB of input; not read further")
        if end is None:
            out.flush()
            reach = _native.native().referenced_end(path)
            if reach < 0:
                # Not a clipboard file: the reader says why, from its first bytes.
                return None
            end = reach or None  # 0: the directory is not whole yet
    if total > end or fp.read(1):
        return "the stream goes on past byte %d, as far as its entries reach; the rest was not read" % end
    return None


class Spool:
    """Where the filter reads a file object's bytes (it opens files by name):
    the file's own name while that leads to the open file, else one private
    copy, made when first needed and kept until release() or until the Spool
    is collected, so that every frame of a file object costs one copy, not
    one each."""

    def __init__(self, fp):
        self.fp = fp
        self._path = None
        self._finalizer = None
        self.note = None  # what of the stream was not copied, if anything

    def path(self):
        if self._path is None:
            name = _named_path(self.fp)
            if name is not None:
                return name
            folder = tempfile.mkdtemp(prefix="clpimage-")
            self._finalizer = weakref.finalize(self, shutil.rmtree, folder, True)
            path = os.path.join(folder, "spool.clp")
            try:
                self.fp.seek(0)
                with open(path, "wb") as out:
                    self.note = _copy_referenced(self.fp, out, path)
            except BaseException:
                self.release()
                raise
            self._path = path
        return self._path

    def release(self):
        if self._finalizer is not None:
            self._finalizer()
        self._path = self._finalizer = None


def _open_failure(path):
    """Why a file cannot be read, in clptool's words."""
    try:
        if os.path.isdir(path):
            return "is a directory"
        with open(path, "rb"):
            pass
    except FileNotFoundError:
        return "no such file"
    except OSError as e:
        return "cannot open file: " + (e.strerror or str(e))
    return "cannot open file"


_NT_MAGICS = (0xC351, 0xC352)
def _dib_facts(facts):
    """What a CF_DIB entry's header says beyond the probe (its own
    compression, which way up, resolution), as the kernel's host layer read
    it for clptool info; None when the header does not lie inside the file."""
    if facts is None or not facts.headerRead:
        return None
    n = _native.native()
    compression = n.compression_name(facts.compression, facts.headerKind == _native.HEADER_OS2) \
        if facts.hasCompression else "None"
    return {"dibCompression": compression, "topDown": bool(facts.topDown),
            "xPelsPerMeter": facts.xPelsPerMeter, "yPelsPerMeter": facts.yPelsPerMeter}


def info(path):
    """The probe's description of the file and its directory: the fields of
    `clptool info --json`, as a dict."""
    n = _native.native()
    name = _name(path)
    d, entries, facts = n.read_file(path)
    if d.readable and d.fileSize == 0 and not os.path.isdir(path):
        return {"file": name, "ok": False, "status": n.status_name(CLP_READ_FAILED), "reason": "empty file"}
    p = n.probe(path)
    out = {"file": name, "ok": p.status == CLP_OK, "status": n.status_name(p.status)}
    if p.status == CLP_OPEN_FAILED:
        out["reason"] = _open_failure(path)
    elif p.status == CLP_OK:
        out.update(width=p.width, height=p.height, bitsPerPixel=p.bitsPerPixel,
                   compression=p.compression.decode("ascii"), imageSize=p.imageSize)
        if d.magicOk:
            first = next((k for k, e in enumerate(entries) if e.format in (CF_TEXT, CF_DIB)), None)
            out.update(_dib_facts(facts[first] if first is not None else None) or {})
            drawn = n.drawn_entry(path)
            if drawn is not None:
                out.update(drawnEntry=drawn[0], drawnAs=drawn[1])
    elif d.headerComplete and d.magic in _NT_MAGICS:
        out["reason"] = "a Windows NT clipboard file: not supported (%s)" % n.status_name(p.status)
    else:
        magic_ok = bool(d.magicOk) if d.headerComplete else True
        out["reason"] = n.reason(p.status, PROBE, magic_ok)
    if d.readable and d.headerComplete:
        out["magic"] = d.magic
        out["clipboardMagic"] = bool(d.magicOk)
        if d.magicOk:
            out["formatCount"] = d.formatCount
            out["directoryComplete"] = bool(d.complete)
            out["entries"] = []
            for e, f in zip(entries, facts):
                j = {
                    "index": e.index,
                    "format": e.format,
                    "usualName": n.format_name(e.format),
                    "formatName": e.name[:e.nameLength].decode("latin-1"),
                    "length": e.length,
                    "offset": e.offset,
                    "uses": n.entry_uses(e),
                }
                if not f.payloadInside:
                    j["problem"] = f.problem.decode("utf-8", "replace")
                out["entries"].append(j)
    return out


class Pictures:
    """The picture entries of one file (CF_TEXT and CF_DIB, in directory
    order) and a way to load each through the filter."""

    def __init__(self, path):
        self.native = _native.native()
        self.name = _name(path)
        # The system's own errors for files that are missing or unreadable.
        with open(path, "rb") as f:
            if f.read(2) != MAGIC:
                raise Image.UnidentifiedImageError(
                    "cannot identify image file %r: not a clipboard file" % self.name)
        d, entries = self.native.directory(path)
        self.magic_ok = bool(d.magicOk) if d.headerComplete else True
        self.entries = [e for e in entries if e.format in (CF_TEXT, CF_DIB)]
        # The probe's own answer decides whether this is a picture at all.
        p = self.native.probe(path)
        if p.status != CLP_OK:
            self._refuse(p.status, self.native.words(p.status, PROBE, self.magic_ok))
        # The entry an open without an index draws: the filter's first, else
        # the one the kernel's host layer draws the file from.
        self._whole = self.entries[0].index if self.entries else None
        if not self.entries:
            # Where the filter draws nothing, every picture the host layer
            # draws, as clptool decode --all writes them; else the one text
            # it draws the file from.
            drawn = self.native.drawn_entry(path)
            self._whole = drawn[0] if drawn else None
            self.entries = [e for e in entries if self.native.is_picture(e)]
            if not self.entries:
                self.entries = [entries[drawn[0]] if drawn and drawn[0] < len(entries) else None]
        # Serves the first load of the first picture, which an open makes at once.
        self._first_probe = (path, p)
        # Pixels each frame took, against one budget for the whole file.
        self._spent = {}
        self._spent_total = 0

    def _refuse(self, status, reason, what=None):
        raise ClipboardFileError(what or self.name, reason, status, self.native.status_name(status))

    def __len__(self):
        return len(self.entries)

    def index_of(self, frame):
        e = self.entries[frame]
        return e.index if e is not None else 0

    def load(self, path, frame):
        """Picture `frame` of the file at `path` as a loaded Pillow image."""
        f = self.describe(path, frame)
        if f.image is not None:
            return f.image
        image = Image.Image()._new(self.fill(path, f))
        if f.palette is not None:
            image.putpalette(f.palette)
        image.info.update(f.info)
        return image

    def describe(self, path, frame):
        """What an open knows of picture `frame` before its pixels: its size,
        mode and palette, from the probe and the first row of a load. A
        32-bit picture is loaded whole here: whether it is RGB or RGBA
        depends on every pixel's alpha."""
        entry = self.entries[frame]
        if frame == 0 and (entry is None or entry.index == self._whole):
            # The entry the probe and the load of the whole file take.
            index, what = None, self.name
        else:
            index = entry.index
            what = "%s: entry %d (%s)" % (self.name, entry.index, self.native.format_name(entry.format))
        first, self._first_probe = self._first_probe, None
        if index is None and first is not None and first[0] == path:
            p = first[1]
        else:
            p = self.native.probe(path, index)
        if p.status == CLP_OK:
            self._budget(frame, abs(p.width), abs(p.height), what)
        status, info, reason = self.native.load_rows(path, index)
        if status != CLP_OK:
            self._refuse(status, reason, what)
        f = Frame(index, what, (info.width, info.height))
        if entry is not None:
            f.info["entry"] = entry.index
            if entry.format == CF_DIB and entry.xPelsPerMeter > 0 and entry.yPelsPerMeter > 0:
                f.info["dpi"] = (entry.xPelsPerMeter / _PPM_PER_DPI, entry.yPelsPerMeter / _PPM_PER_DPI)
        bpp = info.bitsPerPixel
        if bpp in _INDEXED_RAWMODES:
            rgb = _palette_rgb(info)
            if bpp == 1 and rgb in (_BLACK_WHITE, _WHITE_BLACK):
                f.mode = "1"
                f.layout = _native.ROWS_MONO if rgb == _BLACK_WHITE else _native.ROWS_MONO_INVERTED
            else:
                f.mode, f.layout, f.palette = "P", _native.ROWS_INDEX, rgb
        elif bpp == 24:
            f.mode, f.layout = "RGB", _native.ROWS_RGBX
        if f.mode is None or not _rows_of(Image.core.new("1", (1, 1))):
            f.image = self._load_whole(path, index, what)
            f.image.info.update(f.info)
            f.mode, f.size = f.image.mode, f.image.size
            f.palette = bytes(f.image.getpalette("RGB")) if f.image.mode == "P" else None
        return f

    def fill(self, path, f):
        """The pixels of a described frame, decoded by the kernel straight
        into a new Pillow image core (no copy of the picture beside it)."""
        core = Image.core.new(f.mode, f.size)
        status, _, reason = self.native.load_rows(path, f.index, f.layout, _rows_of(core), *f.size)
        if status != CLP_OK:
            self._refuse(status, reason, f.what)
        return core

    def _load_whole(self, path, index, what):
        pixels_info, image = self.native.load(path, _to_pillow, index)
        if pixels_info is None:
            status, reason = image
            self._refuse(status, reason, what)
        return image

    def _budget(self, frame, width, height, what):
        """Pillow's guard against decompression bombs, before the pixels exist:
        for the picture, and, as clptool decode --all counts, for all the
        frames of the file together, each counted once."""
        pixels = self.native.counted_pixels(width, height)
        _bomb_check(pixels)
        if Image.MAX_IMAGE_PIXELS is None:
            return
        limit = 2 * Image.MAX_IMAGE_PIXELS
        # A running total: a file of thousands of frames must not cost a sum
        # over all of them at each one.
        before = self._spent_total - self._spent.get(frame, 0)
        if before + pixels > limit:
            raise Image.DecompressionBombError(
                "%s: image too large for what is left: %d x %d counts as %d pixels, and the frames "
                "before it took %d of the %d pixels that one file decodes in all"
                % (what, width, height, pixels, before, limit))
        self._spent_total = before + pixels
        self._spent[frame] = pixels


def _bomb_check(pixels):
    """Pillow's own check of `pixels` (counted as the kernel counts them:
    each row costs the filter a round of calls and Pillow a row pointer
    whatever its width, so that 1-pixel rows cannot claim millions)."""
    Image._decompression_bomb_check((pixels, 1))


_BLACK_WHITE = b"\x00\x00\x00\xff\xff\xff"
_WHITE_BLACK = b"\xff\xff\xff\x00\x00\x00"
_INDEXED_RAWMODES = {1: "P;1", 4: "P;4", 8: "P"}


# Rows handed to Pillow's decoder at a time: the whole picture is never
# copied out of the kernel's store in one piece.
_BAND_BYTES = 4 << 20


def _decode(mode, info, read, rawmode):
    """A Pillow image of `mode` decoded from the kernel's rows in bands."""
    image = Image.new(mode, (info.width, info.height))
    decoder = Image._getdecoder(mode, "raw", (rawmode, info.stride, 1))
    decoder.setimage(image.im)
    band = max(1, _BAND_BYTES // max(info.stride, 1)) * info.stride
    offset, pending = 0, b""
    while True:
        chunk = read(offset, band)
        offset += len(chunk)
        data = pending + chunk if pending else chunk
        if not data:
            break
        used, code = decoder.decode(data)
        if used < 0 or code < 0:
            break
        pending = data[used:]
        if not chunk:
            break
    decoder.cleanup()
    return image


class Frame:
    """One picture entry as an open describes it."""

    def __init__(self, index, what, size):
        self.index, self.what, self.size = index, what, size
        self.mode = self.layout = self.palette = self.image = None
        self.info = {}


def _rows_of(core):
    """The address of a Pillow image core's row pointers, where this Pillow
    shows it (im.unsafe_ptrs); else None, and pictures are copied in."""
    try:
        return dict(core.unsafe_ptrs).get("image") or None
    except (AttributeError, TypeError, ValueError):
        return None


def _palette_rgb(info):
    """The RGB palette of an indexed load, padded with black to its depth's
    full table: indices past the palette show as black, as in clptool's
    pictures."""
    entries = 1 << info.bitsPerPixel
    count = min(info.paletteCount, entries)
    quads = bytes(info.palette[:4 * count])
    rgb = b"".join(bytes((quads[i + 2], quads[i + 1], quads[i])) for i in range(0, len(quads), 4))
    return rgb + b"\x00" * (3 * entries - len(rgb))


def _to_pillow(info, read):
    """A Pillow image of the rows a load delivered: 1-bit black and white as
    mode 1, other indexed depths as P, 16 and 24 bits as RGB, 32 bits as RGBA
    when the alpha channel is used, else RGB."""
    bpp = info.bitsPerPixel
    if bpp in _INDEXED_RAWMODES:
        rgb = _palette_rgb(info)
        if bpp == 1 and rgb in (_BLACK_WHITE, _WHITE_BLACK):
            return _decode("1", info, read, "1" if rgb == _BLACK_WHITE else "1;I")
        image = _decode("P", info, read, _INDEXED_RAWMODES[bpp])
        image.putpalette(rgb)
        return image
    if bpp == 24:
        return _decode("RGB", info, read, "BGR")
    if bpp == 32:
        if info.alphaUsed:
            return _decode("RGBA", info, read, "BGRA")
        return _decode("RGB", info, read, "BGRX")
    raise ClipboardFileError("?", "cannot show %d-bit pixels" % bpp)


def load(path, entry=None):
    """The picture of directory entry `entry` as a Pillow image, or with no
    entry a list with one image per picture entry (text entries as their
    1-bit picture), in directory order."""
    pictures = Pictures(path)
    if entry is None:
        return [pictures.load(path, k) for k in range(len(pictures))]
    for k in range(len(pictures)):
        if pictures.index_of(k) == entry:
            return pictures.load(path, k)
    raise ValueError("%s: entry %r is not a picture entry (CF_TEXT or CF_DIB)" % (_name(path), entry))


def _over(value, alpha, background):
    """A channel of opacity `alpha` over `background`, rounded as clptool does."""
    return (value * alpha + background * (255 - alpha) + 127) // 255


def _palette_alphas(image):
    """The alpha of each palette entry of a P image, or None when all are opaque."""
    if image.palette is not None and image.palette.mode == "RGBA":
        rgba = image.getpalette("RGBA") or []
        alphas = list(rgba[3::4])
    else:
        t = image.info.get("transparency")
        if t is None:
            return None
        alphas = [255] * 256
        if isinstance(t, int):
            if 0 <= t < 256:
                alphas[t] = 0
        elif isinstance(t, (bytes, bytearray)):
            alphas[:len(t[:256])] = list(t[:256])
        else:
            return None
    return alphas if any(a != 255 for a in alphas) else None


# Pillow's grey modes of more than 8 bits: 16-bit samples ("I;16" and kin,
# and "I", as Pillow opens a 16-bit grey PNG) and "F" (on the same scale,
# as Pillow's I to F keeps it).
_WIDE_GREYS = ("I;16", "I;16L", "I;16B", "I;16N", "I", "F")


def _eight_bit_grey(image, background):
    """Grey stays grey at 8 bits. 16-bit samples are scaled to 8 bits as
    clptool scales a 16-bit PNG, v * 255 / 65535 rounded (values outside
    0..65535 taken as the nearer end), not clipped at 255 as Pillow's
    convert("L") does; an LA picture is flattened onto a grey background
    into L (onto a coloured one it becomes RGB, as it must)."""
    mode = image.mode
    if mode in _WIDE_GREYS:
        wide = image if mode == "F" else image.convert("I").convert("F")
        # point() maps F linearly; F to L then truncates and clips, so the
        # 0.5 makes it a rounding.
        return wide.point(lambda v: v * (255.0 / 65535.0) + 0.5).convert("L")
    if mode == "LA" and background[0] == background[1] == background[2]:
        grey, alpha = image.split()
        # value * alpha + background * (255 - alpha), rounded, as every other mode is flattened
        flat = ImageMath.eval("(v * a + %d * (255 - a) + 127) / 255" % background[0], v=grey, a=alpha)
        return flat.convert("L")
    return image


def _source_of(image, background):
    """(Source record, the bytes it points into, the depth the image has,
    whether its fourth bytes are alpha). Transparency is flattened onto
    `background` (r, g, b) as clptool encode flattens it: palettes entry by
    entry, other pictures pixel by pixel."""
    image = _eight_bit_grey(image, background)
    mode = image.mode
    alphas = _palette_alphas(image) if mode == "P" else None
    if mode not in ("1", "P", "L", "RGB", "RGBA") or (mode != "P" and "transparency" in image.info):
        image = image.convert("RGBA" if "A" in mode or "transparency" in image.info else "RGB")
        mode = image.mode
    width, height = image.size
    palette = None
    # The kernel reads Pillow's own rows where this Pillow shows them; else
    # the rows are copied out with tobytes().
    rows = _rows_of(image.im)
    pixels = None
    if mode == "1":
        bpp, depth, layout = 1, 1, _native.ROWS_MONO
        if not rows:
            pixels = image.tobytes("raw", "1")
        palette = b"\x00\x00\x00\x00\xff\xff\xff\x00"
    elif mode == "L":
        bpp, depth, layout = 8, 8, _native.ROWS_INDEX
        if not rows:
            pixels = image.tobytes()
        palette = b"".join(bytes((g, g, g, 0)) for g in range(256))
    elif mode == "P":
        # As deep as the palette needs, which is how a PNG of it is written
        # and so how clptool encode takes it: 1 bit for 2 entries, 4 for 16.
        rgb = image.getpalette("RGB") or []
        raw_mode, raw = image.palette.getdata() if image.palette is not None else ("RGB", b"")
        entries = max(1, min(256, len(raw) // len(raw_mode))) if raw else len(rgb) // 3
        rgb = rgb[:3 * entries]
        bpp = 1 if entries <= 2 else 4 if entries <= 16 else 8
        depth, layout = bpp, _native.ROWS_INDEX
        if not rows:
            pixels = image.tobytes("raw", _INDEXED_RAWMODES[bpp])
        quads = []
        for k, i in enumerate(range(0, len(rgb) - 2, 3)):
            r, g, b = rgb[i], rgb[i + 1], rgb[i + 2]
            if alphas is not None and k < len(alphas) and alphas[k] != 255:
                a = alphas[k]
                r, g, b = (_over(r, a, background[0]), _over(g, a, background[1]),
                           _over(b, a, background[2]))
            quads.append(bytes((b, g, r, 0)))
        palette = b"".join(quads)
    elif mode == "RGB":
        bpp, depth, layout = 24, 24, _native.ROWS_RGBX
        if not rows:
            pixels = image.tobytes("raw", "BGR")
    else:
        bpp, depth, layout = 32, 24, _native.ROWS_RGBX
        if not rows:
            pixels = image.tobytes("raw", "BGRA")
    source = _native.Source()
    source.width, source.height, source.bitsPerPixel = width, height, bpp
    source.stride = (width * bpp + 7) // 8
    if pixels is None:
        source.rows, source.layout = rows, layout
        pixels = image  # kept alive while the save reads its rows
    else:
        source.pixels = pixels
    source.background = (background[0] << 16) | (background[1] << 8) | background[2]
    if palette:
        source.palette = palette
        source.paletteCount = len(palette) // 4
    return source, (pixels, palette), depth, bpp == 32


def _colour(background):
    """(r, g, b) of a colour name, "#RRGGBB" or three channels of 0 to 255;
    ValueError for anything else, as clptool's --background refuses it."""
    if isinstance(background, str):
        return ImageColor.getrgb(background)[:3]
    try:
        channels = tuple(background)
    except TypeError:
        channels = ()
    if len(channels) != 3 or not all(isinstance(c, int) and not isinstance(c, bool) and 0 <= c <= 255
                                     for c in channels):
        raise ValueError("background must be a colour name, #RRGGBB or (r, g, b) of 0 to 255, not %r"
                         % (background,))
    return channels


def encode(image, bits=None, rle=False, dpi=None, dither=True, background="white"):
    """The bytes of a clipboard file holding `image`, written by the filter's
    save at `bits` per pixel (1, 4, 8 or 24; default: the image's own depth,
    24 for anything deeper) and RLE8-compressed when `rle`. At 1 bit a picture
    of more than two colours becomes black and white by luminance; at 1, 4
    and 8 bits a reduction diffuses the error unless `dither` is false
    (clptool's --no-dither). Transparency
    is flattened onto `background` (a colour name, "#RRGGBB" or (r, g, b);
    clptool's --background)."""
    _checked_bits(bits, rle)
    if image.width <= 0 or image.height <= 0:
        raise ValueError("cannot save an empty image (%d x %d)" % image.size)
    with scratch_dir() as d:
        out = os.path.join(d, "saved.clp")
        save_into(image, out, bits, rle, dpi, dither, background)
        with open(out, "rb") as f:
            return f.read()


def _checked_bits(bits, rle):
    if bits is None:
        return 8 if rle else None
    if isinstance(bits, bool) or not isinstance(bits, int) or bits not in SAVE_DEPTHS:
        raise ValueError("bits must be 1, 4, 8 or 24, not %r" % (bits,))
    if rle and bits != 8:
        raise ValueError("rle writes RLE8, which needs bits=8")
    return bits


def save_into(image, out, bits=None, rle=False, dpi=None, dither=True, background="white"):
    """The filter's save of `image` straight into the file `out` (a name the
    kernel opens and writes; see encode for the rest)."""
    bits = _checked_bits(bits, rle)
    if image.width <= 0 or image.height <= 0:
        raise ValueError("cannot save an empty image (%d x %d)" % image.size)
    image.load()
    source, keep, depth, alpha = _source_of(image, _colour(background))
    if bits is None:
        bits = depth
    if dpi:
        source.xPelsPerMeter = int(dpi[0] * _PPM_PER_DPI + 0.5)
        source.yPelsPerMeter = int(dpi[1] * _PPM_PER_DPI + 0.5)
    n = _native.native()
    status = n.save(out, source, bits, rle, dither, alpha)
    del keep
    if status != CLP_OK:
        raise ClipboardFileError("saving a %d x %d %s image" % (image.width, image.height, image.mode),
                                 n.words(status, SAVE), status, n.status_name(status))


def save(image, path, bits=8, rle=False, dpi=None, dither=True, background="white"):
    """Saves `image` as a clipboard file at `path` at `bits` per pixel (8 by
    default, the depth clipboard viewers take everywhere; None for the image's
    own depth, as encode and Pillow's save choose), whole or not at all, as
    clptool writes its outputs: a link is written through, a device or pipe
    written into, any other target replaced by a finished file (its mode
    kept). The filter writes a temporary file beside the target, renamed over
    it when complete."""
    _checked_bits(bits, rle)
    _colour(background)  # refused before any file is made
    target = os.path.realpath(path)
    try:
        st = os.stat(target)
    except FileNotFoundError:
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        data = encode(image, bits=bits, rle=rle, dpi=dpi, dither=dither, background=background)
        with open(target, "wb") as f:
            f.write(data)
        return
    folder = os.path.dirname(target) or "."
    while True:
        temp = os.path.join(folder, ".%s.%s.tmp" % (os.path.basename(target), secrets.token_hex(8)))
        try:
            # Made new here, never through a link; the filter then writes it by name.
            os.close(os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o666))
            break
        except FileExistsError:
            continue
    try:
        save_into(image, temp, bits, rle, dpi, dither, background)
        if st is not None:
            os.chmod(temp, stat.S_IMODE(st.st_mode))
        os.replace(temp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
