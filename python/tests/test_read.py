"""Clipboard files opened through Pillow: the same pictures as clptool's."""

import io
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

import pytest
from PIL import Image, ImageSequence

import clpimage
from conftest import ROOT, clp, dib, dib_header, same_pixels, sample, sample_names

# (size, mode, directory index) of every frame of each sample.
SAMPLE_FRAMES = {
    "mono-1.clp": [((128, 96), "1", 0)],
    "photo-24.clp": [((160, 120), "RGB", 0)],
    "picture-rle8.clp": [((200, 150), "P", 0)],
    "several.clp": [((64, 48), "P", 1), ((175, 48), "1", 3), ((48, 36), "RGB", 4)],
    "device-bitmap.clp": [((64, 48), "P", 0)],
    "unicode-text.clp": [((112, 48), "1", 0)],
    "html-fragment.clp": [((70, 16), "1", 0)],
    "text.clp": [((350, 128), "1", 0)],
    # Drawn through libwmf; a build without it draws the text beside it.
    "metafile.clp": [((160, 120), "RGB", 0)] if clpimage._native.native().lib.zkEmbedIsPicture(3, b"") else
                    [((189, 16), "1", 1)],
}


def test_the_table_covers_every_sample():
    assert sorted(SAMPLE_FRAMES) == sample_names()


@pytest.mark.parametrize("name", sample_names())
def test_frames_equal_clptools_pictures(name, clptool, tmp_path):
    clptool("decode", "--all", sample(name), tmp_path / "e.png")
    clptool("decode", sample(name), tmp_path / "first.png")
    with Image.open(sample(name)) as im:
        assert im.format == "CLP"
        assert im.get_format_mimetype() == clpimage.ClpImagePlugin.MIME_TYPE
        assert same_pixels(im, Image.open(tmp_path / "first.png"))
        seen = []
        for frame in ImageSequence.Iterator(im):
            seen.append((frame.size, frame.mode, frame.info["entry"]))
            with Image.open(tmp_path / ("e-%d.png" % frame.info["entry"])) as expected:
                assert same_pixels(frame, expected), "frame of entry %d" % frame.info["entry"]
        assert seen == SAMPLE_FRAMES[name]
        assert im.n_frames == len(seen) == len(os.listdir(tmp_path)) - 1
        assert im.is_animated == (len(seen) > 1)


def test_pixels_reach_pillow_in_bands_of_rows(monkeypatch):
    whole = {name: [f.copy() for f in ImageSequence.Iterator(Image.open(sample(name)))] for name in sample_names()}
    # Where Pillow shows no row pointers, the kernel's rows are copied in, a band at a time.
    monkeypatch.setattr(clpimage._core, "_rows_of", lambda core: None)
    monkeypatch.setattr(clpimage._core, "_BAND_BYTES", 1)  # one row at a time
    for name, frames in whole.items():
        banded = [f.copy() for f in ImageSequence.Iterator(Image.open(sample(name)))]
        assert [f.tobytes() for f in banded] == [f.tobytes() for f in frames], name


MEMORY_PROBE = r"""
import resource, struct, sys
from PIL import Image
import clpimage
side = int(sys.argv[2])
header = struct.pack("<IiiHHIIiiII", 40, side, side, 1, 8, 1, 2, 0, 0, 256, 0)
payload = header + bytes(4 * 256) + b"\0\1"
entry = struct.pack("<HII", 8, len(payload), 93) + b"DIB".ljust(79, b"\0")
open(sys.argv[1], "wb").write(struct.pack("<HH", 0xC350, 1) + entry + payload)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
im = Image.open(sys.argv[1])
opened = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
im.load()
assert im.getextrema() == (0, 0)
print(before, opened, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def test_open_reads_no_pixels_and_load_holds_one_copy(tmp_path):
    # A few hundred bytes of RLE8 that make a 6000 x 6000 picture (34 MiB):
    # the open costs nothing of it, the load one copy of it (the kernel
    # decodes into Pillow's own rows), not the kernel's store beside Pillow's.
    side = 6000
    r = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(tmp_path / "x.clp"), str(side)],
                       capture_output=True, text=True, cwd=os.path.join(ROOT, "python"), timeout=120)
    assert r.returncode == 0, r.stderr
    before, opened, loaded = (int(k) << 10 for k in r.stdout.split())
    picture = side * side
    assert opened - before < 4 << 20
    assert loaded - before < 1.15 * picture + (8 << 20), (before, opened, loaded)


def test_seek_and_tell_follow_pillows_multiframe_rules():
    with Image.open(sample("several.clp")) as im:
        first = im.copy()
        im.seek(2)
        assert (im.tell(), im.size, im.mode) == (2, (48, 36), "RGB")
        with pytest.raises(EOFError):
            im.seek(3)
        im.seek(0)
        assert im.tell() == 0 and same_pixels(im, first)
        assert im.info["entry"] == 1


def test_an_open_probes_the_first_picture_once(monkeypatch):
    probed = []
    native = type(clpimage._native.native())
    real = native.probe
    monkeypatch.setattr(native, "probe", lambda self, path, index=None: probed.append(index) or real(self, path, index))
    with Image.open(sample("several.clp")) as im:
        im.load()
        assert probed == [None]
        im.seek(2)
        im.seek(0)
        assert probed == [None, 4, None]
    assert clpimage.load(sample("photo-24.clp"))[0].size == (160, 120)
    assert probed == [None, 4, None, None]


def test_dpi_comes_from_the_bitmaps_resolution_and_text_has_none():
    with Image.open(sample("several.clp")) as im:
        assert im.info["dpi"] == pytest.approx((2835 / 39.3701,) * 2)
        im.seek(1)
        assert "dpi" not in im.info
    payload = dib(2, 1, 24, [b"\1\2\3\4\5\6"])
    payload = payload[:24] + struct.pack("<ii", 11811, 5906) + payload[32:]
    im = Image.open(io.BytesIO(clp((8, payload))))
    assert im.info["dpi"] == pytest.approx((300, 150), abs=0.05)


# Depths and palettes beyond the samples, each against clptool's picture:
# (name, payload, mode).
GREY2 = [(0, 0, 0), (255, 255, 255)]
DEPTH_CASES = [
    ("1-bit black and white", dib(9, 2, 1, [b"\xaa\x80", b"\x55\x00"], GREY2), "1"),
    ("1-bit white and black", dib(9, 2, 1, [b"\xaa\x80", b"\x55\x00"], GREY2[::-1]), "1"),
    ("1-bit in colour", dib(9, 2, 1, [b"\xaa\x80", b"\x55\x00"], [(200, 0, 0), (0, 0, 90)]), "P"),
    ("4-bit, short palette", dib(5, 2, 4, [b"\x01\x23\x40", b"\x43\x21\x00"],
                                 [(9, 9, 9), (250, 0, 0), (0, 250, 0)]), "P"),
    ("16-bit 5-5-5", dib(3, 2, 16, [struct.pack("<3H", 0x7C00, 0x03E0, 0x001F),
                                     struct.pack("<3H", 0x7FFF, 0x4210, 0x0001)]), "RGB"),
    ("24-bit odd width", dib(3, 2, 24, [bytes(range(9)), bytes(range(100, 109))]), "RGB"),
]


@pytest.mark.parametrize("name,payload,mode", DEPTH_CASES, ids=[c[0] for c in DEPTH_CASES])
def test_depths_load_as_clptool_shows_them(name, payload, mode, clptool, tmp_path):
    path = tmp_path / "x.clp"
    path.write_bytes(clp((8, payload)))
    clptool("decode", path, tmp_path / "x.png")
    with Image.open(path) as im:
        assert im.mode == mode
        assert same_pixels(im, Image.open(tmp_path / "x.png"))


def _alpha_dib(width, rows):
    """32-bit bit fields with an alpha mask, behind a 56-byte header."""
    data = b"".join(rows)
    return (dib_header(width, len(rows), 32, 3, len(data), size=56)
            + struct.pack("<4I", 0xFF0000, 0xFF00, 0xFF, 0xFF000000) + data)


# 32-bit rows: alpha used gives RGBA, alpha all zero RGB, and the fourth byte
# of plain (BI_RGB) rows is no alpha at all.
ALPHA_CASES = [
    ("alpha used", _alpha_dib(2, [b"\x10\x20\x30\x80\x40\x50\x60\xff"]), "RGBA"),
    ("alpha all zero", _alpha_dib(2, [b"\x10\x20\x30\x00\x40\x50\x60\x00"]), "RGB"),
    ("alpha in the last pixel of the top row", _alpha_dib(2, [b"\x10\x20\x30\x00\x40\x50\x60\x00",
                                                              b"\x11\x21\x31\x00\x41\x51\x61\x01"]), "RGBA"),
    ("BI_RGB, fourth byte zero", dib(2, 1, 32, [b"\x10\x20\x30\x00\x40\x50\x60\x00"]), "RGB"),
    ("BI_RGB, a fourth byte that is not alpha", dib(2, 1, 32, [b"\x10\x20\x30\x80\x40\x50\x60\xff"]), "RGB"),
]


@pytest.mark.parametrize("name,payload,mode", ALPHA_CASES, ids=[c[0] for c in ALPHA_CASES])
def test_32_bit_entries(name, payload, mode, clptool, tmp_path):
    path = tmp_path / "x.clp"
    path.write_bytes(clp((8, payload)))
    decoded = clptool("decode", path, tmp_path / "x.png", ok=False)
    if decoded.returncode != 0 and "bit depth" in decoded.stderr:
        pytest.skip("this filter does not load 32-bit bitmaps yet")
    assert decoded.returncode == 0, decoded.stderr
    with Image.open(path) as im:
        assert im.mode == mode
        assert same_pixels(im, Image.open(tmp_path / "x.png"))


def _bmp_of(payload, colours):
    """The DIB payload as a BMP file, for Pillow's own reader."""
    return b"BM" + struct.pack("<IHHI", 14 + len(payload), 0, 0, 14 + 40 + 4 * colours) + payload


# A top-down bitmap (negative height, top row stored first) loads as its
# picture: the same as the bottom-up twin and as Pillow's own BMP reader shows it.
TOP_DOWN_CASES = [
    ("8 bits", 8, [b"\x00\x01\x02", b"\x02\x01\x00"], [(9, 9, 9), (250, 0, 0), (0, 250, 0)]),
    ("24 bits", 24, [bytes(range(9)), bytes(range(100, 109))], []),
    ("1 bit", 1, [b"\xa0", b"\x40"], GREY2),
]


@pytest.mark.parametrize("name,bpp,rows,palette", TOP_DOWN_CASES, ids=[c[0] for c in TOP_DOWN_CASES])
def test_top_down_bitmaps_load_as_their_bottom_up_twins(name, bpp, rows, palette, tmp_path):
    down = dib(3, -2, bpp, rows, palette)
    (tmp_path / "down.clp").write_bytes(clp((8, down)))
    (tmp_path / "up.clp").write_bytes(clp((8, dib(3, 2, bpp, rows[::-1], palette))))
    (tmp_path / "down.bmp").write_bytes(_bmp_of(down, len(palette)))
    with Image.open(tmp_path / "down.clp") as im, Image.open(tmp_path / "up.clp") as twin:
        assert im.size == (3, 2)
        assert same_pixels(im, twin)
        assert same_pixels(im, Image.open(tmp_path / "down.bmp"))


def test_a_short_colour_table_gives_the_same_picture_alone_or_followed(tmp_path):
    # A core header whose table holds 252 of the 256 entries its depth
    # implies: the rows are the last bytes of the payload, never the next
    # entry's, as a BMP reader with the file header's offset finds them.
    rows = bytes((1, 0, 251, 0, 2, 3, 4, 0))
    table = b"".join(bytes((i, 255 - i, 9)) for i in range(252))
    payload = struct.pack("<IHHHH", 12, 3, 2, 1, 8) + table + rows
    (tmp_path / "alone.clp").write_bytes(clp((8, payload)))
    (tmp_path / "followed.clp").write_bytes(clp((8, payload), (2, b"\xee" * 64)))
    (tmp_path / "it.bmp").write_bytes(b"BM" + struct.pack("<IHHI", 14 + len(payload), 0, 0, 14 + 12 + len(table))
                                      + payload)
    with Image.open(tmp_path / "alone.clp") as alone, Image.open(tmp_path / "followed.clp") as followed:
        assert same_pixels(alone, followed)
        assert same_pixels(alone, Image.open(tmp_path / "it.bmp"))


def test_load_gives_one_image_per_picture_entry():
    images = clpimage.load(sample("several.clp"))
    assert [(i.size, i.mode, i.info["entry"]) for i in images] == SAMPLE_FRAMES["several.clp"]
    text = clpimage.load(sample("several.clp"), entry=3)
    assert same_pixels(text, images[1])
    with pytest.raises(ValueError, match="entry 2 is not a picture entry"):
        clpimage.load(sample("several.clp"), entry=2)


INFO_CASES = {
    "truncated directory": clp((8, dib(1, 1, 24, [b"abc"])))[:50],
    "first word wrong": b"BM" + bytes(60),
    "no picture entry": clp((2, b"0123"), (7, b"oem text\0")),
    "name with odd bytes": clp((8, dib(1, 1, 24, [b"abc"]), b"caf\xe9 \"x\"\\")),
    "payload past the end": clp((1, b"some text\0"), (8, dib(1, 1, 24, [b"abc"])))[:-3],
    "negative length": clp((2, b"0123"), (8, dib(1, 1, 24, [b"abc"])))[:4] + b"\x02\x00\xff\xff\xff\xff"
                       + clp((2, b"0123"), (8, dib(1, 1, 24, [b"abc"])))[10:],
    "RLE8, top-down, its own resolution": clp((8, dib(2, -1, 8, [b"\x02\x01\x00\x01"], [(0, 0, 0), (9, 9, 9)],
                                                  compression=1)[:24] + b"\x10\x00\x00\x00\x20\x00\x00\x00"
                                              + dib(2, -1, 8, [b"\x02\x01\x00\x01"], [(0, 0, 0), (9, 9, 9)],
                                                    compression=1)[32:])),
    "OS/2 header of 16 bytes": clp((8, struct.pack("<IiiHH", 16, 1, 1, 1, 24) + b"abc\0")),
    "core header": clp((8, struct.pack("<IHHHH", 12, 1, 1, 1, 24) + b"abc\0")),
    "Windows NT clipboard file": struct.pack("<HH", 0xC351, 1) + bytes(100),
    "empty": b"",
}


@pytest.mark.parametrize("case", ["samples/" + n for n in sample_names()] + sorted(INFO_CASES) + ["missing", "a folder"])
def test_info_has_clptools_json_fields(case, clptool, tmp_path):
    if case.startswith("samples/"):
        path = os.path.join(ROOT, case)
    elif case == "a folder":
        path = str(tmp_path)
    else:
        path = str(tmp_path / "x.clp")
        if case != "missing":
            with open(path, "wb") as f:
                f.write(INFO_CASES[case])
    expected = json.loads(clptool("info", "--json", path, ok=False).stdout)
    # What clptool's own commands would do is clptool's: the names its extract
    # writes and its pointers to its text and extract commands.
    for entry in expected.get("entries", []):
        del entry["extractName"]
    if "reason" in expected:
        expected["reason"] = re.sub(r"; [^;]*'clptool [^']*' writes (it as UTF-8|it as a file|its entries as files)",
                                    "", expected["reason"])
    assert clpimage.info(path) == expected


def test_file_objects_without_a_name_are_spooled_and_the_spool_removed(tmp_path, monkeypatch):
    spool_dir = tmp_path / "tmp"
    spool_dir.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(spool_dir))
    data = open(sample("several.clp"), "rb").read()
    expected = [f.copy() for f in ImageSequence.Iterator(Image.open(sample("several.clp")))]

    def renamed():
        path = tmp_path / "was.clp"
        path.write_bytes(data)
        fp = open(path, "rb")
        os.replace(path, tmp_path / "now.clp")  # its name no longer leads to it
        return fp

    def duplicated():
        with renamed() as fp:
            return os.fdopen(os.dup(fp.fileno()), "rb")

    copies = []
    copy = clpimage._core._copy_referenced
    monkeypatch.setattr(clpimage._core, "_copy_referenced", lambda *a: copies.append(1) or copy(*a))
    for make in (lambda: io.BytesIO(data), renamed, duplicated):
        copies.clear()
        with make() as fp, Image.open(fp) as im:
            frames = [f.copy() for f in ImageSequence.Iterator(im)]
        assert all(same_pixels(a, b) for a, b in zip(frames, expected)) and len(frames) == 3
        assert os.listdir(spool_dir) == []
        assert len(copies) == 1  # one copy for every frame
        im = Image.open(make())
        im.seek(2)
        im.close()
        assert os.listdir(spool_dir) == []
        with make() as fp:
            im = Image.open(fp)
            del im  # collected without a close
            assert os.listdir(spool_dir) == []


def test_the_readmes_command_works_from_the_repository_root():
    command = ('from PIL import Image; import clpimage; '
               'im = Image.open("samples/picture-rle8.clp"); print(im.size, im.mode)')
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "CLP_KERNEL", "CLP_MODULE")}
    r = subprocess.run(["/usr/bin/python3", "-c", command], cwd=ROOT, env=env,
                       capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (0, "(200, 150) P\n"), r.stderr
