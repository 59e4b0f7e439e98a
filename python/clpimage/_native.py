"""Our kernel library and the filter module, reached through the kernel's
embedding API (zkembed.h) with ctypes.

Where they are found, first match wins:
  CLP_KERNEL / CLP_MODULE   the library and the module file, when set;
  the build tree            build/bin/ (or build-demo/bin/) of the checkout this
                            package lives in;
  the installed tree        the paths written into _installed.py at install.
The module is looked for beside the library unless CLP_MODULE names it.
"""

import ctypes
import os
import threading

EMBED_VERSION = 7

if os.name == "nt":
    KERNEL_FILE, MODULE_FILE = "ZorvKernel.dll", "clp.dll"
else:
    KERNEL_FILE, MODULE_FILE = "libzorvkernel.so", "clp.so"

# Stages of zkEmbedStatusWords.
PROBE, LOAD, SAVE = 0, 1, 2
CLP_OK = 1
CLP_OPEN_FAILED = -10
CLP_READ_FAILED = -7
# zkEmbedLoadRows's layouts.
ROWS_INDEX, ROWS_MONO, ROWS_MONO_INVERTED, ROWS_RGBX = 0, 1, 2, 3
# zkEmbedSave's flags.
SAVE_RLE8, SAVE_NO_DITHER, SAVE_ALPHA = 1, 2, 4


class Description(ctypes.Structure):
    _fields_ = [
        ("status", ctypes.c_int32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("bitsPerPixel", ctypes.c_int32),
        ("imageSize", ctypes.c_uint64),
        ("compression", ctypes.c_char * 24),
    ]


class Directory(ctypes.Structure):
    _fields_ = [
        ("readable", ctypes.c_int32),
        ("headerComplete", ctypes.c_int32),
        ("magicOk", ctypes.c_int32),
        ("complete", ctypes.c_int32),
        ("magic", ctypes.c_uint32),
        ("formatCount", ctypes.c_uint32),
        ("entryCount", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("fileSize", ctypes.c_uint64),
    ]


class Entry(ctypes.Structure):
    _fields_ = [
        ("index", ctypes.c_uint32),
        ("format", ctypes.c_uint32),
        ("length", ctypes.c_int32),
        ("offset", ctypes.c_int32),
        ("xPelsPerMeter", ctypes.c_int32),
        ("yPelsPerMeter", ctypes.c_int32),
        ("nameLength", ctypes.c_uint32),
        ("name", ctypes.c_char * 80),
        ("stored", ctypes.c_uint8 * 89),
    ]


class ImageInfo(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("bitsPerPixel", ctypes.c_int32),
        ("loadedBitsPerPixel", ctypes.c_int32),
        ("stride", ctypes.c_int32),
        ("paletteCount", ctypes.c_int32),
        ("pixelBytes", ctypes.c_uint64),
        ("palette", ctypes.c_uint8 * 1024),
        ("alphaUsed", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
    ]


class Source(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("bitsPerPixel", ctypes.c_int32),
        ("stride", ctypes.c_int32),
        ("pixels", ctypes.c_char_p),
        ("palette", ctypes.c_char_p),
        ("paletteCount", ctypes.c_int32),
        ("xPelsPerMeter", ctypes.c_int32),
        ("yPelsPerMeter", ctypes.c_int32),
        ("background", ctypes.c_uint32),
        ("rows", ctypes.c_void_p),
        ("layout", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
    ]


class EntryFacts(ctypes.Structure):
    """What the kernel's host layer reads of an entry beyond its slot."""
    _fields_ = [
        ("index", ctypes.c_uint32),
        ("payloadInside", ctypes.c_int32),
        ("problem", ctypes.c_char * 160),
        ("headerRead", ctypes.c_int32),
        ("headerSize", ctypes.c_uint32),
        ("headerKind", ctypes.c_int32),
        ("ownBytes", ctypes.c_uint32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("bitsPerPixel", ctypes.c_int32),
        ("hasCompression", ctypes.c_int32),
        ("compression", ctypes.c_uint32),
        ("topDown", ctypes.c_int32),
        ("xPelsPerMeter", ctypes.c_int32),
        ("yPelsPerMeter", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
    ]


# zkEmbedStructSize's numbers of the structs above.
_STRUCTS = {0: Description, 1: Directory, 2: Entry, 3: ImageInfo, 4: Source, 6: EntryFacts}
# EntryFacts.headerKind of an OS/2 2.x header.
HEADER_OS2 = 3


def _build_dirs():
    """bin/ folders of the build trees of the checkout this package sits in."""
    package = os.path.dirname(os.path.realpath(__file__))
    root = os.path.dirname(os.path.dirname(package))
    return [os.path.join(root, build, "bin") for build in ("build", "build-demo")]


def _installed_paths():
    try:
        from . import _installed  # written by the install rule
    except ImportError:
        return None, None
    return getattr(_installed, "KERNEL", None), getattr(_installed, "MODULE", None)


def locate():
    """(kernel path, module path, places looked at) as the lookup finds them."""
    looked = []
    kernel = os.environ.get("CLP_KERNEL") or None
    module = os.environ.get("CLP_MODULE") or None
    if kernel:
        looked.append("CLP_KERNEL=" + kernel)
    else:
        for d in _build_dirs():
            candidate = os.path.join(d, KERNEL_FILE)
            looked.append(candidate)
            if os.path.isfile(candidate):
                kernel = candidate
                break
    installed_kernel, installed_module = _installed_paths()
    if not kernel and installed_kernel:
        looked.append(installed_kernel)
        kernel = installed_kernel
        module = module or installed_module
    if kernel and not module:
        module = os.path.join(os.path.dirname(kernel), MODULE_FILE)
    return kernel, module, looked


class Native:
    """The loaded library, its prototypes and one announced filter module."""

    def __init__(self):
        kernel, module, looked = locate()
        if not kernel or not os.path.isfile(kernel):
            raise OSError(
                "clpimage: cannot find our kernel library %s (looked at: %s); build the project "
                "(cmake -S . -B build && cmake --build build) or set CLP_KERNEL"
                % (KERNEL_FILE, ", ".join(looked)))
        try:
            lib = ctypes.CDLL(os.path.abspath(kernel))
        except OSError as e:
            raise OSError("clpimage: cannot load %s: %s" % (kernel, e)) from None
        self.kernel_path, self.module_path = kernel, module
        self._declare(lib)
        self.lib = lib
        if lib.zkEmbedVersion() != EMBED_VERSION:
            raise OSError("clpimage: %s speaks embedding version %d, this package %d"
                          % (kernel, lib.zkEmbedVersion(), EMBED_VERSION))
        for which, struct in _STRUCTS.items():
            if lib.zkEmbedStructSize(which) != ctypes.sizeof(struct):
                raise OSError("clpimage: %s disagrees on the size of %s" % (kernel, struct.__name__))
        error = ctypes.create_string_buffer(512)
        self.module = lib.zkEmbedOpenModule(os.fsencode(module), error, len(error))
        if not self.module:
            raise OSError("clpimage: " + error.value.decode("utf-8", "replace"))

    @staticmethod
    def _declare(lib):
        i32, u32, p = ctypes.c_int32, ctypes.c_uint32, ctypes.c_void_p
        cstr = ctypes.c_char_p
        protos = {
            "zkEmbedVersion": (i32, []),
            "zkEmbedStructSize": (i32, [i32]),
            "zkEmbedOpenModule": (p, [cstr, cstr, i32]),
            "zkEmbedCloseModule": (None, [p]),
            "zkEmbedProbe": (i32, [p, cstr, ctypes.POINTER(Description)]),
            "zkEmbedReadDirectory": (u32, [cstr, ctypes.POINTER(Directory), ctypes.POINTER(Entry), u32]),
            "zkEmbedOpenFile": (p, [cstr]),
            "zkEmbedCloseFile": (None, [p]),
            "zkEmbedFileDirectory": (None, [p, ctypes.POINTER(Directory)]),
            "zkEmbedFileEntry": (i32, [p, u32, p, p]),
            "zkEmbedFileReferencedEnd": (ctypes.c_int64, [p]),
            "zkEmbedProbeEntry": (i32, [p, cstr, u32, ctypes.POINTER(Description)]),
            "zkEmbedLoad": (p, [p, cstr, ctypes.POINTER(i32), cstr, i32]),
            "zkEmbedLoadEntry": (p, [p, cstr, u32, ctypes.POINTER(i32), cstr, i32]),
            "zkEmbedLoadRows": (i32, [p, cstr, i32, i32, p, i32, i32, ctypes.POINTER(ImageInfo), cstr, i32]),
            "zkEmbedImageDescribe": (None, [p, ctypes.POINTER(ImageInfo)]),
            "zkEmbedImagePixels": (p, [p]),
            "zkEmbedFreeImage": (None, [p]),
            "zkEmbedSave": (i32, [p, cstr, ctypes.POINTER(Source), i32, i32]),
            "zkEmbedStatusWords": (cstr, [i32, i32, i32]),
            "zkEmbedStatusName": (cstr, [i32]),
            "zkEmbedFormatName": (cstr, [u32]),
            "zkEmbedCompressionName": (i32, [u32, i32, cstr, i32]),
            "zkEmbedCountedPixels": (ctypes.c_uint64, [ctypes.c_int64, ctypes.c_int64, ctypes.c_int64]),
            "zkEmbedDrawnEntry": (i32, [cstr, ctypes.POINTER(i32)]),
            "zkEmbedEntryUses": (i32, [u32, cstr]),
            "zkEmbedIsPicture": (i32, [u32, cstr]),
        }
        for name, (restype, argtypes) in protos.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = restype, argtypes

    # -- the calls, with Python values ------------------------------------

    def probe(self, path, index=None):
        """The probe of the file, or of directory entry `index` alone."""
        d = Description()
        if index is None:
            self.lib.zkEmbedProbe(self.module, os.fsencode(path), ctypes.byref(d))
        else:
            self.lib.zkEmbedProbeEntry(self.module, os.fsencode(path), index, ctypes.byref(d))
        return d

    def directory(self, path):
        d = Directory()
        self.lib.zkEmbedReadDirectory(os.fsencode(path), ctypes.byref(d), None, 0)
        entries = (Entry * max(d.entryCount, 1))()
        n = self.lib.zkEmbedReadDirectory(os.fsencode(path), ctypes.byref(d), entries, d.entryCount)
        return d, list(entries[:n])

    def read_file(self, path):
        """(directory, entries, their EntryFacts) of the file, read through
        one open by the kernel's host layer."""
        f = self.lib.zkEmbedOpenFile(os.fsencode(path))
        if not f:
            raise MemoryError("clpimage: no memory to read %s" % path)
        try:
            d = Directory()
            self.lib.zkEmbedFileDirectory(f, ctypes.byref(d))
            n = d.entryCount
            entries, facts = (Entry * max(n, 1))(), (EntryFacts * max(n, 1))()
            step, fill = ctypes.sizeof(Entry), self.lib.zkEmbedFileEntry
            for k in range(n):
                fill(f, k, ctypes.byref(entries, k * step), ctypes.byref(facts, k * ctypes.sizeof(EntryFacts)))
            return d, list(entries[:n]), list(facts[:n])
        finally:
            self.lib.zkEmbedCloseFile(f)

    def referenced_end(self, path):
        """How far the file's directory and its entries' payloads reach; 0
        while its directory is cut short, -1 when it is no clipboard file."""
        f = self.lib.zkEmbedOpenFile(os.fsencode(path))
        if not f:
            raise MemoryError("clpimage: no memory to read %s" % path)
        try:
            return self.lib.zkEmbedFileReferencedEnd(f)
        finally:
            self.lib.zkEmbedCloseFile(f)

    def load(self, path, convert, index=None):
        """(ImageInfo, convert(ImageInfo, read)) of the file's first picture
        entry (or of directory entry `index` alone), or (None, (status,
        reason)) when it is refused. read(offset,
        size) hands out bytes of the kernel's pixel store while convert runs,
        so that the whole picture is not copied once more."""
        status = ctypes.c_int32()
        error = ctypes.create_string_buffer(512)
        if index is None:
            handle = self.lib.zkEmbedLoad(self.module, os.fsencode(path), ctypes.byref(status),
                                          error, len(error))
        else:
            handle = self.lib.zkEmbedLoadEntry(self.module, os.fsencode(path), index, ctypes.byref(status),
                                               error, len(error))
        if not handle:
            return None, (status.value, error.value.decode("utf-8", "replace"))
        try:
            info = ImageInfo()
            self.lib.zkEmbedImageDescribe(handle, ctypes.byref(info))
            base = self.lib.zkEmbedImagePixels(handle)

            def read(offset, size):
                size = max(0, min(size, info.pixelBytes - offset))
                return ctypes.string_at(base + offset, size) if size else b""
            return info, convert(info, read)
        finally:
            self.lib.zkEmbedFreeImage(handle)

    def load_rows(self, path, index, layout=ROWS_INDEX, rows=None, width=0, height=0):
        """(status, ImageInfo, reason) of a load whose rows go straight to
        `rows` (the address of `height` row pointers, top row first, each row
        `width` pixels in `layout`); with no rows, only the first row is
        decoded, for the size, depth and palette."""
        info = ImageInfo()
        error = ctypes.create_string_buffer(512)
        status = self.lib.zkEmbedLoadRows(self.module, os.fsencode(path), -1 if index is None else index, layout,
                                          rows, width, height, ctypes.byref(info), error, len(error))
        return status, info, error.value.decode("utf-8", "replace")

    def save(self, path, source, bits, rle, dither=True, alpha=False):
        flags = (SAVE_RLE8 if rle else 0) | (0 if dither else SAVE_NO_DITHER) | (SAVE_ALPHA if alpha else 0)
        return self.lib.zkEmbedSave(self.module, os.fsencode(path), ctypes.byref(source), bits, flags)

    def status_name(self, status):
        name = self.lib.zkEmbedStatusName(status)
        return name.decode() if name else "status %d" % status

    def words(self, status, stage, magic_ok=True):
        """What a status means, in words ("truncated file")."""
        return self.lib.zkEmbedStatusWords(status, stage, 1 if magic_ok else 0).decode()

    def reason(self, status, stage, magic_ok=True):
        """The words with the status's name, as clptool's reports give them."""
        return "%s (%s)" % (self.words(status, stage, magic_ok), self.status_name(status))

    def drawn_entry(self, path):
        """The entry a file without CF_DIB or CF_TEXT is drawn from and what
        it is drawn as ("picture", "text"), or None."""
        kind = ctypes.c_int32(0)
        k = self.lib.zkEmbedDrawnEntry(os.fsencode(path), ctypes.byref(kind))
        return (k, "text" if kind.value == 1 else "picture") if k >= 0 else None

    def is_picture(self, entry):
        """Whether the host layer draws the entry as a picture of its own
        (CF_BITMAP, CF_DIBV5, a metafile, a registered image)."""
        return self.lib.zkEmbedIsPicture(entry.format, bytes(entry.name[:entry.nameLength])) != 0

    def entry_uses(self, entry):
        """What the entry is taken as: a list of "picture" and "text"."""
        uses = self.lib.zkEmbedEntryUses(entry.format, bytes(entry.name[:entry.nameLength]))
        return [w for bit, w in ((1, "picture"), (2, "text")) if uses & bit]

    def format_name(self, number):
        return self.lib.zkEmbedFormatName(number).decode()

    def compression_name(self, compression, os2=False):
        """A DIB header's compression in clptool's words ("RLE8", "unknown (7)")."""
        out = ctypes.create_string_buffer(32)
        self.lib.zkEmbedCompressionName(compression, 1 if os2 else 0, out, len(out))
        return out.value.decode()

    def counted_pixels(self, width, height):
        """The pixels a picture counts as against the pixel limit, as clptool
        decode counts them (narrow rows as 64 pixels wide)."""
        return self.lib.zkEmbedCountedPixels(width, height, 0)


_lock = threading.Lock()
_native = None


def native():
    """The process's one Native, made on first use."""
    global _native
    with _lock:
        if _native is None:
            _native = Native()
        return _native
