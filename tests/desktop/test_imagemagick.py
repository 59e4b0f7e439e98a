"""ImageMagick 6 with the installed coder module (MAGICK_CODER_MODULE_PATH
names its folder before the system's, MAGICK_CONFIGURE_PATH its magic.xml): identify lists every picture entry
with its true size, x.clp[N] is entry N, clp:- reads standard input and
writes standard output."""

import glob
import os
import re
import subprocess

import pytest

from conftest import host_env, need, rgba, sample, sample_names

SYSTEM_CODERS = glob.glob("/usr/lib/x86_64-linux-gnu/ImageMagick-6.*/modules-Q16/coders")


@pytest.fixture(scope="module")
def magick(prefix):
    need("convert")
    ours = glob.glob(os.path.join(prefix, "lib*", "**", "coders", "clp.la"), recursive=True)
    if not ours:
        pytest.fail("the ImageMagick coder was not built: libmagickcore-6.q16-dev was missing at build time "
                    "(scripts/setup.sh all installs it)")
    # The coder folder first, and the install's magic.xml beside the system's.
    env = dict(os.environ, MAGICK_CODER_MODULE_PATH=":".join([os.path.dirname(ours[0])] + SYSTEM_CODERS),
               MAGICK_CONFIGURE_PATH=os.path.join(prefix, "share", "ImageMagick-6"))

    def run(*args, ok=True, **kw):
        r = subprocess.run(list(args), env=host_env(env), capture_output=True, **kw)
        if ok:
            assert r.returncode == 0, "%s: %s" % (" ".join(args), r.stderr.decode(errors="replace"))
        return r

    return run


def tool_entries(clptool, name, folder):
    folder.mkdir()
    clptool("decode", "--all", sample(name), str(folder / "e.png"))
    found = {int(re.search(r"-(\d+)\.png$", p.name).group(1)): p for p in folder.iterdir()}
    return dict(sorted(found.items()))


def test_identify_and_every_entry_as_clptool_decodes_it(magick, clptool, tmp_path):
    for name in sample_names():
        want = tool_entries(clptool, name, tmp_path / name)
        listed = magick("identify", "-format", "%m %s %wx%h\n", sample(name)).stdout.decode().split("\n")
        assert [line for line in listed if line] == [
            "CLP %d %dx%d" % ((i,) + rgba(str(p))[0]) for i, p in want.items()], name
        for index, png in want.items():
            out = tmp_path / ("%s-%d.png" % (name, index))
            magick("convert", "%s[%d]" % (sample(name), index), str(out))
            assert rgba(str(out)) == rgba(str(png)), "%s[%d]" % (name, index)


def test_standard_input_and_output(magick, clptool, tmp_path):
    (tmp_path / "-").write_bytes(b"decoy")
    picture = tmp_path / "picture.png"
    # Truecolour: a palette PNG would reach clptool encode with its palette.
    magick("convert", "-size", "37x23", "gradient:red-blue", "-depth", "8", "PNG24:" + str(picture))
    written = magick("convert", str(picture), "clp:-", cwd=tmp_path).stdout
    assert (tmp_path / "-").read_bytes() == b"decoy"
    (tmp_path / "written.clp").write_bytes(written)
    assert "37 x 23, 24 bits" in clptool("info", str(tmp_path / "written.clp")).stdout.decode()
    back = magick("convert", "clp:-", "png:-", input=written, cwd=tmp_path).stdout
    assert rgba(back) == rgba(str(picture))
    # The depths and RLE8 as clptool encode writes them.
    for defines, args in ((["-define", "clp:bpp=8", "-define", "clp:rle=true"], ["--bpp", "8", "--rle"]),
                          (["-define", "clp:bpp=4"], ["--bpp", "4"]), ([], [])):
        ours = magick("convert", str(picture), *defines, "clp:-").stdout
        tool = tmp_path / "tool.clp"
        clptool("encode", *args, str(picture), str(tool))
        assert ours == tool.read_bytes(), defines


def test_hostile_and_damaged_files_are_refused_by_the_users_name(magick, hostile_files, tmp_path):
    whole = open(sample("photo-24.clp"), "rb").read()
    damaged = tmp_path / "my damaged.clp"
    damaged.write_bytes(whole[:300])
    r = magick("convert", str(damaged), str(tmp_path / "x.png"), ok=False)
    assert r.returncode != 0
    assert "truncated" in r.stderr.decode() and "my damaged.clp" in r.stderr.decode(), r.stderr
    for path in hostile_files[::4]:
        r = magick("identify", path, ok=False)
        assert r.returncode in (0, 1), "%s: identify ended with %d" % (path, r.returncode)
