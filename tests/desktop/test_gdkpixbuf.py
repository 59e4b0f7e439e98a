"""gdk-pixbuf's loader for clipboard files as GTK programs meet it: through
GdkPixbuf.Pixbuf.new_from_file (what Eye of GNOME and the file chooser's
preview end in) and gdk-pixbuf-thumbnailer, with the installed loader
registered in a loader cache of the test's own."""

import glob
import json
import os
import subprocess

import pytest

from conftest import ROOT, host_env, need, rgba, sample, sample_names

QUERY = "/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders"

# Each file loaded in one process, as a viewer does; a refusal is a GError,
# anything else (a crash) ends the process.
LOAD_ALL = r"""
import json, sys
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib
out = {}
for path in sys.argv[2:]:
    try:
        p = GdkPixbuf.Pixbuf.new_from_file(path)
    except GLib.Error as e:
        out[path] = {"error": e.message}
        continue
    data = p.get_pixels()
    rows = []
    n = p.get_n_channels()
    for y in range(p.get_height()):
        row = data[y * p.get_rowstride():y * p.get_rowstride() + p.get_width() * n]
        if n == 3:
            row = b"".join(row[i:i + 3] + b"\xff" for i in range(0, len(row), 3))
        rows.append(row)
    open(sys.argv[1] + "/" + str(len(out)) + ".rgba", "wb").write(b"".join(rows))
    out[path] = {"size": [p.get_width(), p.get_height()], "alpha": p.get_has_alpha(),
                 "dpi": p.get_option("x-dpi"), "file": str(len(out)) + ".rgba"}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def pixbuf_env(prefix, tmp_path_factory):
    loaders = glob.glob(os.path.join(prefix, "lib*", "**", "libpixbufloader-clp.so"), recursive=True)
    if not loaders:
        pytest.fail("no libpixbufloader-clp.so under %s: libgdk-pixbuf-2.0-dev was missing at build time "
                    "(scripts/setup.sh all installs it)" % prefix)
    cache = tmp_path_factory.mktemp("pixbuf") / "loaders.cache"
    r = subprocess.run([QUERY, loaders[0]], env=host_env(dict(os.environ)), capture_output=True, text=True)
    assert r.returncode == 0 and "image/x-win-clipboard" in r.stdout, r.stderr
    cache.write_text(r.stdout)
    env = dict(os.environ)
    env["GDK_PIXBUF_MODULE_FILE"] = str(cache)
    # The staged MIME database: gdk-pixbuf picks a loader by the type
    # shared-mime-info sniffs.
    env["XDG_DATA_DIRS"] = os.path.join(prefix, "share") + ":/usr/share"
    return env


def load_all(env, paths, tmp_path):
    r = subprocess.run(["/usr/bin/python3", "-c", LOAD_ALL, str(tmp_path), *paths], env=host_env(env),
                       capture_output=True)
    assert r.returncode == 0, "the loading process ended with %d:\n%s" % (r.returncode, r.stderr.decode()[-3000:])
    return json.loads(r.stdout)


def test_new_from_file_gives_clptools_pixels(pixbuf_env, decoded, tmp_path):
    paths = [sample(n) for n in sample_names()]
    got = load_all(pixbuf_env, paths, tmp_path)
    for name, path in zip(sample_names(), paths):
        r = got[path]
        assert "error" not in r, "%s: %s" % (name, r.get("error"))
        size, want = decoded(name)
        assert tuple(r["size"]) == size, name
        assert (tmp_path / r["file"]).read_bytes() == want, name
        assert r["alpha"] is False, name  # no sample uses alpha
    assert got[sample("photo-24.clp")]["dpi"] == "72"


def test_thumbnailer_gives_clptools_pixels(pixbuf_env, decoded, tmp_path):
    need("gdk-pixbuf-thumbnailer")
    for name in sample_names():
        out = tmp_path / (name + ".png")
        # The picture's own longer side: the picture as it is.
        side = max(decoded(name)[0])
        r = subprocess.run(["gdk-pixbuf-thumbnailer", "-s", str(side), sample(name), str(out)], env=pixbuf_env,
                           capture_output=True)
        assert r.returncode == 0, "%s: %s" % (name, r.stderr.decode())
        assert rgba(str(out)) == decoded(name), name
    out = tmp_path / "small.png"
    r = subprocess.run(["gdk-pixbuf-thumbnailer", "-s", "128", sample("photo-24.clp"), str(out)], env=pixbuf_env,
                       capture_output=True)
    assert r.returncode == 0, r.stderr.decode()
    assert rgba(str(out))[0] == (128, 96)


# Damaged and hostile files: refused with a GError, never a crash of the
# program that loaded the loader; what loads stays within clptool's pixels.
def test_hostile_files_are_refused_not_crashed(pixbuf_env, hostile_files, tmp_path):
    got = load_all(pixbuf_env, hostile_files, tmp_path)
    assert len(got) == len(hostile_files)
    refused = [p for p, r in got.items() if "error" in r]
    assert refused, "no hostile file was refused"


def test_oversized_picture_is_refused_before_loading(pixbuf_env, tmp_path):
    env = dict(pixbuf_env, CLPTOOL_MAX_PIXELS="19199")  # photo-24 is 160 x 120
    got = load_all(env, [sample("photo-24.clp")], tmp_path)
    assert "image too large" in got[sample("photo-24.clp")]["error"]
