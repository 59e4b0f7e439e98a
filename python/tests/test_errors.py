"""Refusals in Pillow's terms, and no damaged file brings the interpreter down."""

import importlib.machinery
import importlib.util
import io
import os
import subprocess
import sys

import pytest
from PIL import Image

import clpimage
from conftest import ROOT, clp, dib, dib_header, sample

GOOD_DIB = dib(4, 2, 8, [b"\0\1\2\3", b"\3\2\1\0"], [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)])

# (name, file bytes, exception, words in the message)
REFUSALS = [
    ("empty file", b"", Image.UnidentifiedImageError, "cannot identify image file"),
    ("text that is no picture", b"just some words", Image.UnidentifiedImageError, "cannot identify image file"),
    ("magic alone", b"\x50\xc3", clpimage.ClipboardFileError, "truncated file"),
    ("no picture entry", clp((16, b"\x09\x08\0\0")), clpimage.ClipboardFileError, "no bitmap or text entry"),
    ("unknown compression", GOOD_DIB[:16] + b"\7" + GOOD_DIB[17:], clpimage.ClipboardFileError,
     "unsupported compression"),
    ("rows cut short", GOOD_DIB[:-3], clpimage.ClipboardFileError, "truncated file"),
]


@pytest.mark.parametrize("name,data,error,words", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_follow_pillows_conventions(name, data, error, words, tmp_path):
    if data[:4] == GOOD_DIB[:4]:  # a bare DIB: put it in a clipboard file
        data = clp((8, data))
    path = tmp_path / "x.clp"
    path.write_bytes(data)
    # Refused at open, or (rows cut short) at load(), as Pillow's plugins do.
    for attempt in (lambda: Image.open(path).load(), lambda: Image.open(io.BytesIO(data)).load(),
                    lambda: clpimage.load(path)):
        with pytest.raises(OSError, match=words) as caught:
            attempt()
        assert isinstance(caught.value, error)
        if isinstance(caught.value, clpimage.ClipboardFileError):
            assert caught.value.status_name.startswith("CLP_")
            assert caught.value.reason in str(caught.value)


def test_a_damaged_later_entry_fails_only_its_own_frame(tmp_path):
    path = tmp_path / "x.clp"
    path.write_bytes(clp((8, GOOD_DIB), (8, GOOD_DIB[:-3])))
    with Image.open(path) as im:
        assert im.n_frames == 2
        im.load()
        # Refused at the seek (the payload is cut short before its rows) or at load().
        with pytest.raises(clpimage.ClipboardFileError, match=r"entry 1 \(CF_DIB\): truncated file"):
            im.seek(1)
            im.load()
        im.seek(0)
        assert im.load() is not None and im.size == (4, 2)


def rle8_that_ends_at_once(width, height):
    """A file of a few hundred bytes whose picture, all index 0, is as large as it claims."""
    return clp((8, dib_header(width, height, 8, 1, 2, clr_used=256) + bytes(4 * 256) + b"\0\1"))


# Pillow's pixel limit, with rows narrower than 64 pixels counted as 64 wide,
# as clptool counts them: (width, height, refused).
LIMIT_CASES = [
    (1, 2796202, False),  # 64 x 2796202 is just within 178956970
    (1, 2796203, True),
    (13000, 13766, True),
]


@pytest.mark.parametrize("width,height,refused", LIMIT_CASES)
def test_the_pixel_limit_is_clptools(width, height, refused, clptool, tmp_path):
    path = tmp_path / "x.clp"
    path.write_bytes(rle8_that_ends_at_once(width, height))
    assert (clptool("decode", path, tmp_path / "x.bmp", ok=False).returncode != 0) == refused
    if refused:
        with pytest.raises(Image.DecompressionBombError):
            Image.open(path)
        with pytest.raises(Image.DecompressionBombError):
            clpimage.load(path)
    else:
        with pytest.warns(Image.DecompressionBombWarning), Image.open(path) as im:
            assert im.size == (width, height)


def test_an_empty_picture_is_refused_as_clptool_refuses_it(clptool, tmp_path):
    # No rows to deliver, however many it claims: not a decompression bomb.
    path = tmp_path / "x.clp"
    path.write_bytes(rle8_that_ends_at_once(0, 5000000))
    assert "empty image (0 x 5000000)" in clptool("decode", path, tmp_path / "x.bmp", ok=False).stderr
    with pytest.raises(clpimage.ClipboardFileError, match=r"empty image \(0 x 5000000\)"):
        Image.open(path)


def test_the_frames_of_a_file_share_one_budget_as_clptools_all(clptool, tmp_path, monkeypatch):
    # Three entries sharing one 100 x 60 payload against a limit of 15,000
    # pixels: the first two fit, the third does not; seeking back is free.
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 7500)
    monkeypatch.setenv("CLPTOOL_MAX_PIXELS", "15000")
    payload = rle8_that_ends_at_once(100, 60)[4 + 89:]
    data = bytearray(clp((8, payload), (8, b""), (8, b"")))
    for k in (1, 2):  # point the later entries at the first payload
        data[4 + 89 * k + 2:4 + 89 * k + 10] = data[4 + 2:4 + 10]
    path = tmp_path / "x.clp"
    path.write_bytes(bytes(data))
    r = clptool("decode", "--all", path, tmp_path / "x.png", ok=False)
    assert r.returncode != 0 and "entry 2 (CF_DIB): image too large for what is left" in r.stderr
    assert sorted(os.listdir(tmp_path)) == ["x-0.png", "x-1.png", "x.clp"]
    with Image.open(path) as im:
        im.seek(1)
        im.seek(0)
        with pytest.raises(Image.DecompressionBombError, match="too large for what is left"):
            im.seek(2)
    with pytest.raises(Image.DecompressionBombError):
        clpimage.load(path)
    assert clpimage.load(path, entry=2).size == (100, 60)  # alone it fits


@pytest.mark.parametrize("attempt", [Image.open, clpimage.load])
def test_missing_files_are_pythons_own_errors(attempt, tmp_path):
    with pytest.raises(FileNotFoundError):
        attempt(tmp_path / "missing.clp")
    with pytest.raises(IsADirectoryError):
        attempt(tmp_path)


# Run in a child interpreter, so that a crash is reported with the file that
# caused it rather than taking the test run down.
SWEEP = r"""
import sys, warnings
sys.path.insert(0, sys.argv[1])
from PIL import Image, ImageSequence
import clpimage
warnings.simplefilter("ignore", Image.DecompressionBombWarning)
expected = (OSError, Image.DecompressionBombError)
unexpected = []
for path in sys.argv[2:]:
    print(path, flush=True)
    clpimage.info(path)
    try:
        with Image.open(path, formats=["CLP"]) as im:
            for frame in range(im.n_frames):
                try:
                    im.seek(frame)
                    im.load()
                except expected:
                    pass
    except expected:
        pass
    except Exception as e:
        unexpected.append("Image.open %s: %r" % (path, e))
    try:
        clpimage.load(path)
    except expected:
        pass
    except Exception as e:
        unexpected.append("load %s: %r" % (path, e))
print("\n".join(unexpected), file=sys.stderr)
sys.exit(1 if unexpected else 0)
"""


def test_hostile_files_raise_or_load_and_never_crash(tmp_path):
    inputs = tmp_path / "in"
    inputs.mkdir()
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "hostile-inputs.py"), ROOT, str(inputs)],
                   check=True)
    # And the small files that claim huge pictures, texts or many entries.
    loader = importlib.machinery.SourceFileLoader("hostile_cost", os.path.join(ROOT, "bench", "hostile-cost"))
    costly = importlib.util.module_from_spec(importlib.util.spec_from_loader("hostile_cost", loader))
    loader.exec_module(costly)
    for name, _, file_name, data, _, _, _ in costly.cases():
        if file_name.endswith(".clp"):
            (inputs / ("cost-" + file_name)).write_bytes(data)
    files = sorted(str(inputs / n) for n in os.listdir(inputs))
    assert files
    r = subprocess.run([sys.executable, "-c", SWEEP, os.path.join(ROOT, "python"), *files],
                       capture_output=True, text=True, timeout=900)
    last = r.stdout.strip().splitlines()[-1:] or ["(none)"]
    assert r.returncode == 0, "exit %d after %s\n%s" % (r.returncode, last[0], r.stderr[-4000:])


class _EndlessTail(io.RawIOBase):
    """A clipboard file's bytes, then zeros without end; counts what is read."""

    def __init__(self, head):
        self.head, self.at, self.read_bytes = head, 0, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        assert whence == 0
        self.at = offset
        return offset

    def readinto(self, buffer):
        n = len(buffer)
        assert self.read_bytes < 64 << 20, "read on into the endless tail"
        part = self.head[self.at:self.at + n]
        buffer[:len(part)] = part
        buffer[len(part):n] = bytes(n - len(part))
        self.at += n
        self.read_bytes += n
        return n


def test_a_file_object_with_an_endless_tail_is_copied_only_as_far_as_its_entries():
    with open(sample("picture-rle8.clp"), "rb") as f:
        head = f.read()
    stream = _EndlessTail(head)
    with Image.open(io.BufferedReader(stream)) as im:
        im.load()
        with Image.open(sample("picture-rle8.clp")) as want:
            assert im.tobytes() == want.tobytes()
        spool = im._spool
        assert os.path.getsize(spool.path()) <= len(head) + (1 << 20)
        assert "the rest was not read" in spool.note
    assert stream.read_bytes <= len(head) + (3 << 20)
