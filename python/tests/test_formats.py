"""The entries the filter does not draw itself, read by the kernel's host
layer: what clptool extract writes of a device bitmap and its palette, read
back by Pillow, an independent decoder, against the picture the layout
holds; text in the code pages of the file's locale."""

import os
import struct
import subprocess

from PIL import Image

from conftest import clp, sample


def device_bitmap(width, height, width_bytes, planes, bits, rows, pointer=True):
    return struct.pack("<HhhhBB", 0, width, height, width_bytes, planes, bits) + (b"\0" * 4 if pointer else b"") + rows


def test_extracted_device_bitmaps_are_bmp_files_pillow_reads(clptool, tmp_path):
    palette = [(200, 10, 10), (10, 200, 10), (10, 10, 200), (1, 2, 3)]
    logpalette = struct.pack("<HH", 0x300, len(palette)) + b"".join(bytes((r, g, b, 0)) for r, g, b in palette)
    cases = {
        # name: (payload, the pixels the layout says, top row first)
        "mono": (device_bitmap(10, 2, 2, 1, 1, bytes([0xF0, 0x3F, 0x0F, 0xC0])),
                 [[(255,) * 3] * 4 + [(0,) * 3] * 6, [(0,) * 3] * 4 + [(255,) * 3] * 6]),
        "planar": (device_bitmap(4, 1, 2, 4, 1, bytes([0x90, 0, 0x50, 0, 0x30, 0, 0xF0, 0])),
                   [[(0, 0, 255), (0, 255, 0), (255, 0, 0), (255, 255, 255)]]),
        "packed8": (device_bitmap(3, 2, 4, 1, 8, bytes([0, 1, 2, 0, 3, 2, 1, 0]), pointer=False),
                    [palette[:3], [palette[3], palette[2], palette[1]]]),
    }
    for name, (payload, want) in cases.items():
        path = tmp_path / (name + ".clp")
        path.write_bytes(clp((2, payload), (9, logpalette)))
        out = tmp_path / name
        clptool("extract", path, "-o", out)
        with Image.open(out / "0-CF_BITMAP.bmp") as im:
            got = list(im.convert("RGB").getdata())
            assert im.size == (len(want[0]), len(want)), name
        assert got == [p for row in want for p in row], name
        riff = (out / "1-CF_PALETTE.pal").read_bytes()
        assert riff[:4] == b"RIFF" and riff[8:16] == b"PAL data" and riff[20:] == logpalette, name


def test_palettes_are_extracted_as_gimp_palettes_on_request(clptool, tmp_path):
    # Pillow's GIMP palette reader reads the colours back; the choice is
    # --palette, and anything but riff or gpl is a usage error.
    from PIL.GimpPaletteFile import GimpPaletteFile
    colours = [(200, 10, 10), (0, 0, 0), (255, 255, 255), (1, 2, 3)]
    logpalette = struct.pack("<HH", 0x300, len(colours)) + b"".join(bytes((r, g, b, 0)) for r, g, b in colours)
    path = tmp_path / "my palette.clp"
    path.write_bytes(clp((9, logpalette), (9, b"\x00\x02\x09\x00")))
    r = clptool("extract", "--palette", "gpl", path, "-o", tmp_path / "out", ok=False)
    assert r.returncode == 1 and "entry 1 (CF_PALETTE)" in r.stderr
    with open(tmp_path / "out" / "0-CF_PALETTE.gpl", "rb") as f:
        text = f.read()
        f.seek(0)
        got = GimpPaletteFile(f).getpalette()[0]
    # Pillow before 10 counts the header lines as colours too (9.4 puts the
    # first colour at index 3): the colours must follow one another either way.
    want = b"".join(bytes(c) for c in colours)
    assert got[:len(want)] == want or got[9:9 + len(want)] == want, got[:24]
    assert text.startswith(b"GIMP Palette\nName: my_palette.clp entry 0\n")
    assert not (tmp_path / "out" / "0-CF_PALETTE.pal").exists()
    assert "0-CF_PALETTE.pal" in clptool("info", path, ok=False).stdout
    r = clptool("extract", "--palette", "act", path, "-o", tmp_path / "other", ok=False)
    assert r.returncode == 2 and "--palette act: not riff or gpl" in r.stderr


def test_the_sample_device_bitmap_is_the_picture_samplegen_drew(clptool, tmp_path):
    gen = os.path.join(os.path.dirname(clptool("--version").args[0]), "samplegen")
    subprocess.run([gen, str(tmp_path / "clp"), "--expected", str(tmp_path / "expected")], check=True)
    clptool("extract", sample("device-bitmap.clp"), "-o", tmp_path / "out")
    with Image.open(tmp_path / "out" / "0-CF_BITMAP.bmp") as bmp, \
            Image.open(tmp_path / "expected" / "device-bitmap.ppm") as want:
        assert list(bmp.convert("RGB").getdata()) == list(want.convert("RGB").getdata())
    with Image.open(sample("device-bitmap.clp")) as im:
        assert list(im.convert("RGB").getdata()) == list(Image.open(tmp_path / "expected" / "device-bitmap.ppm").getdata())


def test_text_is_read_in_the_code_pages_of_the_locale(clptool):
    wide = clptool("text", sample("unicode-text.clp")).stdout
    assert wide == "Cr\u00e8me br\u00fbl\u00e9e, \u00a33\n\u00c8ve, na\u00efve\n"
    assert clptool("text", "--format", "oem", sample("unicode-text.clp")).stdout == wide
    assert clptool("text", "--format", "html", sample("html-fragment.clp")).stdout == \
        "<p>Caf\u00e9 <b>cr\u00e8me</b></p>"


def metafile_pict(mm, x_ext, y_ext, records):
    """A METAFILEPICT16 and the metafile behind it: header, records, end record."""
    body = b"".join(struct.pack("<IH", 3 + len(params), function) + struct.pack("<%dh" % len(params), *params)
                    for function, params in records) + struct.pack("<IH", 3, 0)
    objects = sum(1 for function, _ in records if function in (0x02FC, 0x02FA, 0x02FB, 0x00F7, 0x01F9, 0x0142, 0x06FF))
    header = struct.pack("<HHHIHIH", 1, 9, 0x300, 9 + len(body) // 2, objects, 7, 0)
    return struct.pack("<hhhH", mm, x_ext, y_ext, 0) + header + body


def test_extracted_metafiles_are_placeable_wmf_files_others_read(clptool, tmp_path):
    # A 2 x 1 inch picture (HIMETRIC extents) of a 200 x 100 window with a rectangle in it.
    records = [(0x020B, [0, 0]), (0x020C, [100, 200]), (0x041B, [90, 190, 10, 10])]
    path = tmp_path / "m.clp"
    path.write_bytes(clp((3, metafile_pict(8, 5080, 2540, records))))
    clptool("extract", path, "-o", tmp_path / "out")
    wmf = tmp_path / "out" / "0-CF_METAFILEPICT.wmf"
    data = wmf.read_bytes()
    key, hmf, left, top, right, bottom, inch, reserved, checksum = struct.unpack_from("<IHhhhhHIH", data)
    assert (key, left, top, right, bottom, inch) == (0x9AC6CDD7, 0, 0, 200, 100, 100)
    words = struct.unpack_from("<10H", data)
    sum_ = 0
    for w in words:
        sum_ ^= w
    assert checksum == sum_
    # Pillow reads the placeable header: 2 x 1 inches at its 72 dots an inch.
    with Image.open(wmf) as im:
        assert im.format == "WMF" and im.size == (144, 72)
    # ImageMagick renders it through libwmf where its delegate is built in;
    # without one it refuses, which is said with its version.
    r = subprocess.run(["convert", str(wmf), str(tmp_path / "m.png")], capture_output=True, text=True)
    if r.returncode == 0:
        with Image.open(tmp_path / "m.png") as png:
            assert png.size[0] == 2 * png.size[1]
    else:
        version = subprocess.run(["convert", "-version"], capture_output=True, text=True).stdout.splitlines()[:1]
        print("ImageMagick %s does not render the WMF: %s" % (version, r.stderr.strip()[:200]))


def test_registered_images_are_drawn_as_pillow_reads_their_files(clptool, tmp_path):
    # Each picture is written by Pillow and set against Pillow's own decoding
    # of the same bytes: through clpimage (the file's one frame, drawn by the
    # kernel's host layer), clptool decode --entry and clptool thumbnail.
    rgba = Image.new("RGBA", (5, 3))
    rgba.putdata([(40 * x, 80 * y, 200, 255 if x % 2 else 60 * y) for y in range(3) for x in range(5)])
    indexed = Image.new("P", (4, 4))
    indexed.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 250, 250, 250])
    indexed.putdata([(x + y) % 4 for y in range(4) for x in range(4)])
    photo = Image.new("RGB", (24, 16))
    photo.putdata([(10 * x, 15 * y, 128) for y in range(16) for x in range(24)])
    cases = [(b"PNG", rgba, "PNG", {}), (b"image/png", indexed, "PNG", {}), (b"GIF", indexed, "GIF", {}),
             (b"JFIF", photo, "JPEG", {"quality": 90})]
    for name, picture, kind, options in cases:
        stored = tmp_path / ("in." + kind.lower())
        picture.save(stored, kind, **options)
        with Image.open(stored) as im:
            want = im.convert("RGBA")
        path = tmp_path / (name.decode().replace("/", "-") + ".clp")
        path.write_bytes(clp((0xC105, stored.read_bytes(), name), (13, "x".encode("utf-16le") + b"\0\0")))
        with Image.open(path) as im:
            assert im.size == want.size, name
            assert list(im.convert("RGBA").getdata()) == list(want.getdata()), name
        clptool("decode", "--entry", "0", path, tmp_path / "out.png")
        with Image.open(tmp_path / "out.png") as out:
            assert list(out.convert("RGBA").getdata()) == list(want.getdata()), name
        clptool("thumbnail", path, tmp_path / "thumb.png")
        with Image.open(tmp_path / "thumb.png") as thumb:
            assert thumb.size == want.size, name


def test_metafiles_are_drawn_at_their_size_on_white(clptool, tmp_path):
    # A red rectangle (a solid brush, the default black pen) over the middle
    # of a 2 x 1 inch picture: 192 x 96 pixels at 96 an inch, white around it.
    records = [(0x020B, [0, 0]), (0x020C, [100, 200]), (0x02FC, [0, 0x00FF, 0, 0]), (0x012D, [0]),
               (0x041B, [90, 190, 10, 10])]
    path = tmp_path / "m.clp"
    path.write_bytes(clp((3, metafile_pict(8, 5080, 2540, records))))
    if "decode" not in clptool("info", path).stdout:
        print("this build draws no metafiles (no libwmf): nothing to compare")
        return
    with Image.open(path) as im:
        assert im.size == (192, 96)
        rgb = im.convert("RGB")
        assert [rgb.getpixel(p) for p in ((96, 48), (20, 20), (3, 3), (188, 48))] == \
            [(255, 0, 0), (255, 0, 0), (255, 255, 255), (255, 255, 255)]
    clptool("decode", path, tmp_path / "m.png")
    with Image.open(tmp_path / "m.png") as png:
        assert list(png.convert("RGB").getdata()) == list(rgb.getdata())


def test_every_picture_the_host_layer_draws_is_a_frame_as_decode_all_writes_it(clptool, tmp_path):
    # No CF_DIB or CF_TEXT: clptool decode --all writes each picture entry
    # the host layer draws, and the frames are the same pictures in the same
    # order (before, clpimage offered only the first of them).
    red = Image.new("RGB", (3, 2), (250, 10, 10))
    grid = Image.new("P", (4, 4))
    grid.putpalette([0, 0, 0, 255, 255, 255])
    grid.putdata([(x + y) % 2 for y in range(4) for x in range(4)])
    stored = {}
    for key, picture, kind in (("png", red, "PNG"), ("gif", grid, "GIF")):
        picture.save(tmp_path / ("in." + key), kind)
        stored[key] = (tmp_path / ("in." + key)).read_bytes()
    mono = device_bitmap(16, 2, 2, 1, 1, b"\xf0\x0f\x0f\xf0")
    path = tmp_path / "pictures.clp"
    path.write_bytes(clp((13, "hi".encode("utf-16le") + b"\0\0"), (0xC101, stored["png"], b"PNG"),
                         (2, mono), (0xC102, stored["gif"], b"GIF")))
    out = tmp_path / "all"
    out.mkdir()
    clptool("decode", "--all", path, out / "p.png")
    written = sorted(os.listdir(out))
    assert len(written) == 3, written
    with Image.open(path) as im:
        assert im.n_frames == len(written)
        for frame, name in enumerate(written):
            im.seek(frame)
            with Image.open(out / name) as want:
                assert im.size == want.size, name
                assert list(im.convert("RGB").getdata()) == list(want.convert("RGB").getdata()), name
