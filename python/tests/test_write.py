"""Pillow images saved through the filter: the same files clptool writes."""

import io
import os

import pytest
from PIL import Image

import clpimage
from conftest import same_pixels


def picture(mode):
    """A small picture with an odd width (rows need padding) in `mode`."""
    rgb = Image.new("RGB", (37, 23))
    rgb.putdata([((x * 7) % 256, (y * 11) % 256, ((x ^ y) * 5) % 256) for y in range(23) for x in range(37)])
    if mode.startswith("P"):  # "P16": 16 palette entries
        return rgb.quantize(int(mode[1:] or 256))
    return rgb.convert(mode)


# (source mode, bits, options): every depth the save writes, from the modes
# Pillow gives, compared with clptool encoding the same picture from PNG.
# "2" is a picture of two colours, which 1 bit keeps as they are.
SAVE_CASES = [
    ("RGB", 24, ""), ("RGB", 8, ""), ("RGB", 4, ""), ("RGB", 1, ""), ("RGB", 1, "no-dither"),
    ("RGB", 8, "no-dither"), ("RGB", 4, "no-dither"),
    ("RGB", 8, "rle"), ("P", 8, ""), ("P", 8, "rle"), ("1", 1, ""), ("L", 8, ""), ("L", 8, "rle"),
    ("L", 1, ""), ("2", 1, ""),
    # A palette of 2, 16 or 100 entries: as deep as a PNG of it (1, 4, 8 bits) by default.
    ("P2", None, ""), ("P2", 1, ""), ("P16", None, ""), ("P16", 8, ""), ("P100", None, ""),
]
LOSSLESS = {("RGB", 24), ("P", 8), ("1", 1), ("L", 8), ("2", 1), ("P2", None), ("P2", 1), ("P16", None),
            ("P16", 8), ("P100", None)}


def source_picture(mode):
    if mode == "2":
        two = Image.new("RGB", (37, 23), (200, 30, 40))
        two.paste((10, 90, 250), (5, 3, 20, 17))
        return two
    return picture(mode)


@pytest.mark.parametrize("mode,bits,options", SAVE_CASES,
                         ids=["%s-%s%s" % (m, b or "own", "-" + o if o else "") for m, b, o in SAVE_CASES])
def test_saves_equal_clptools_files_and_load_back(mode, bits, options, clptool, tmp_path):
    image = source_picture(mode)
    image.save(tmp_path / "in.png")
    rle, dither = options == "rle", options != "no-dither"
    clptool("encode", tmp_path / "in.png", tmp_path / "tool.clp", *(["--bpp", bits] if bits else []),
            *(["--" + options] if options else []))
    ours = clpimage.encode(image, bits=bits, rle=rle, dither=dither)
    assert ours == (tmp_path / "tool.clp").read_bytes()

    (tmp_path / "ours.clp").write_bytes(ours)
    clptool("decode", tmp_path / "ours.clp", tmp_path / "back.png")
    with Image.open(tmp_path / "ours.clp") as back:
        assert same_pixels(back, Image.open(tmp_path / "back.png"))
        if (mode, bits) in LOSSLESS:
            assert same_pixels(back, image)


def with_alpha(mode):
    """`mode` pictures with transparency of each kind Pillow keeps and PNG stores."""
    rgba = picture("RGB").convert("RGBA")
    rgba.putalpha(Image.linear_gradient("L").resize(rgba.size))
    if mode == "RGBA":
        return rgba
    if mode == "LA":
        return rgba.convert("LA")
    if mode == "P alphas":  # a tRNS entry for each palette index
        p = picture("P")
        p.info["transparency"] = bytes(range(0, 256))
        return p
    if mode == "P index":  # one transparent index
        p = picture("P")
        p.info["transparency"] = 3
        return p
    if mode == "L index":
        g = picture("L")
        g.info["transparency"] = int(g.getpixel((2, 2)))
        return g
    rgb = picture("RGB")  # "RGB colour"
    rgb.info["transparency"] = rgb.getpixel((5, 4))
    return rgb


# (picture, bits or None, background): flattened as clptool flattens the PNG of it.
ALPHA_CASES = [
    ("RGBA", None, None), ("RGBA", 8, None), ("RGBA", None, "#336699"), ("LA", None, "black"),
    ("P alphas", None, None), ("P index", None, "red"), ("L index", None, None), ("RGB colour", None, None),
]


@pytest.mark.parametrize("mode,bits,background", ALPHA_CASES,
                         ids=["%s-%s-%s" % c for c in ALPHA_CASES])
def test_transparency_is_flattened_as_clptool_flattens_it(mode, bits, background, clptool, tmp_path):
    image = with_alpha(mode)
    image.save(tmp_path / "in.png")
    options = (["--bpp", bits] if bits else []) + (["--background", background] if background else [])
    clptool("encode", "-q", tmp_path / "in.png", tmp_path / "tool.clp", *options)
    ours = clpimage.encode(image, bits=bits, background=background or "white")
    if mode == "LA":
        # Grey flattened onto grey stays 8-bit grey (clptool writes the PNG of it at 24 bits).
        with Image.open(io.BytesIO(ours)) as im, Image.open(tmp_path / "tool.clp") as tool:
            assert im.mode in ("L", "P") and ours[93 + 14] == 8
            assert same_pixels(im, tool)
        return
    assert ours == (tmp_path / "tool.clp").read_bytes()


def test_wide_greys_are_scaled_as_clptool_scales_a_16_bit_png(clptool, tmp_path):
    values = [0, 1, 65535, 300, 128, 32768, 40000]
    source = Image.new("I;16", (len(values), 1))
    source.putdata(values)
    source.save(tmp_path / "in.png")  # a 16-bit grey PNG
    clptool("encode", "-q", "--bpp", "8", tmp_path / "in.png", tmp_path / "tool.clp")
    with Image.open(tmp_path / "tool.clp") as tool:
        want = list(tool.convert("L").getdata())
    assert want == [0, 0, 255, 1, 0, 128, 156]  # v * 255 / 65535, rounded
    for mode in ("I;16", "I", "F"):
        image = source.convert(mode) if mode != "I;16" else source
        if mode == "F":
            image = source.convert("I").convert("F")
        data = clpimage.encode(image, bits=None)
        assert data[93 + 14] == 8, mode  # grey stays 8 bits
        with Image.open(io.BytesIO(data)) as im:
            assert list(im.convert("L").getdata()) == want, mode


@pytest.mark.parametrize("background", [(256, 256, 256), (-1, 0, 0), (1, 2), (1.5, 2, 3), "no such colour", 7])
def test_a_background_that_is_no_colour_is_refused(background):
    with pytest.raises(ValueError):
        clpimage.encode(picture("RGBA"), background=background)


def test_one_bit_dithers_unless_told_not_to():
    image = picture("RGB")
    dithered = clpimage.encode(image, bits=1)
    assert dithered != clpimage.encode(image, bits=1, dither=False)
    buffer = io.BytesIO()
    image.save(buffer, format="CLP", bits=1, dither=False)
    assert buffer.getvalue() == clpimage.encode(image, bits=1, dither=False)
    with Image.open(io.BytesIO(dithered)) as im:
        assert im.mode in ("1", "P")
        colours = sorted(c for _, c in im.convert("RGB").getcolors())
        assert colours == [(0, 0, 0), (255, 255, 255)]


def test_pillows_save_writes_the_same_bytes(tmp_path):
    image = picture("RGB")
    image.save(tmp_path / "a.clp", bits=8, rle=True)
    buffer = io.BytesIO()
    image.save(buffer, format="CLP", bits=8, rle=True)
    clpimage.save(image, tmp_path / "b.clp", bits=8, rle=True)
    expected = clpimage.encode(image, bits=8, rle=True)
    assert (tmp_path / "a.clp").read_bytes() == buffer.getvalue() == (tmp_path / "b.clp").read_bytes() == expected
    # A file object the filter writes by itself (empty, at its start), and one
    # that already holds bytes, which get the file after them.
    with open(tmp_path / "c.clp", "wb") as empty, open(tmp_path / "d.bin", "wb") as started:
        image.save(empty, format="CLP", bits=8, rle=True)
        empty.write(b"!")
        started.write(b"head")
        image.save(started, format="CLP", bits=8, rle=True)
    assert (tmp_path / "c.clp").read_bytes() == expected + b"!"
    assert (tmp_path / "d.bin").read_bytes() == b"head" + expected
    assert Image.registered_extensions()[".clp"] == "CLP"
    assert Image.MIME["CLP"] == clpimage.ClpImagePlugin.MIME_TYPE


# Without `bits` a picture keeps its own depth (24 bits for the deeper ones).
@pytest.mark.parametrize("mode,bits", [("1", 1), ("P", 8), ("L", 8), ("RGB", 24), ("RGBA", 24), ("CMYK", 24), ("LA", 8)])
def test_default_depth_is_the_pictures_own(mode, bits):
    data = clpimage.encode(picture("RGB").convert(mode) if mode != "P" else picture("P"))
    assert int.from_bytes(data[93 + 14:93 + 16], "little") == bits


def test_rle_alone_means_rle8():
    data = clpimage.encode(picture("RGB"), rle=True)
    assert int.from_bytes(data[93 + 14:93 + 16], "little") == 8
    assert int.from_bytes(data[93 + 16:93 + 20], "little") == 1  # BI_RLE8


def test_dpi_is_written_as_the_resolution():
    data = clpimage.encode(picture("RGB"), dpi=(300, 72))
    with Image.open(io.BytesIO(data)) as im:
        assert im.info["dpi"] == pytest.approx((300, 72), abs=0.05)


def test_save_replaces_its_target_whole_and_writes_through_links(tmp_path):
    image = picture("RGB")
    expected = clpimage.encode(image, bits=8)  # save's default depth
    old = tmp_path / "old.clp"
    old.write_bytes(b"before")
    os.chmod(old, 0o640)
    (tmp_path / "link.clp").symlink_to(old)
    for name in ("new.clp", "old.clp", "link.clp"):
        clpimage.save(image, tmp_path / name)
    assert (tmp_path / "new.clp").read_bytes() == old.read_bytes() == expected
    assert (tmp_path / "link.clp").is_symlink()
    assert oct(os.stat(old).st_mode & 0o777) == oct(0o640)
    assert sorted(os.listdir(tmp_path)) == ["link.clp", "new.clp", "old.clp"]  # no temporary file left
    with pytest.raises(OSError):
        clpimage.save(image, tmp_path / "no-such-folder" / "x.clp")


@pytest.mark.parametrize("options,message", [
    ({"bits": 16}, "bits must be 1, 4, 8 or 24"),
    ({"bits": "8"}, "bits must be"),
    ({"bits": True}, "bits must be"),
    ({"bits": 4, "rle": True}, "needs bits=8"),
])
def test_refused_options_leave_the_target_alone(options, message, tmp_path):
    target = tmp_path / "keep.clp"
    target.write_bytes(b"precious")
    with pytest.raises(ValueError, match=message):
        clpimage.save(picture("RGB"), target, **options)
    assert target.read_bytes() == b"precious"
    assert os.listdir(tmp_path) == ["keep.clp"]


@pytest.mark.parametrize("mode", ["1", "L", "P", "P16", "P2", "RGB", "RGBA", "LA"])
def test_saves_from_pillows_rows_and_from_copied_pixels_are_the_same(mode, monkeypatch, tmp_path):
    # The kernel reads Pillow's own rows; a Pillow that shows none gets its
    # pixels copied out: the same file either way.
    image = picture(mode) if mode != "RGBA" else with_alpha("RGBA")
    direct = clpimage.encode(image, bits=None)
    clpimage.save(image, tmp_path / "saved.clp", bits=None)
    monkeypatch.setattr(clpimage._core, "_rows_of", lambda core: None)
    assert clpimage.encode(image, bits=None) == direct == (tmp_path / "saved.clp").read_bytes()
    assert os.listdir(tmp_path) == ["saved.clp"]
