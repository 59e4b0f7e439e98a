"""Thumbnails as file managers get them: tumbler (Thunar) and GNOME's factory
(Nautilus) run the installed clptool.thumbnailer, each the way it does."""

import hashlib
import os
import shutil
import subprocess
import sys
import time
import urllib.parse

import pytest

from conftest import need, rgba, sample, sample_names

TUMBLERD = "/usr/lib/x86_64-linux-gnu/tumbler-1/tumblerd"


def uri_of(path):
    return "file://" + urllib.parse.quote(os.path.abspath(path))


def cached(cache, size, uri):
    return os.path.join(cache, "thumbnails", size, hashlib.md5(uri.encode()).hexdigest() + ".png")


def desktop_env(prefix, home):
    env = dict(os.environ)
    env.update(
        PATH=os.path.join(prefix, "bin") + ":/usr/bin:/bin",
        HOME=str(home),
        XDG_CACHE_HOME=str(home / "cache"),
        XDG_DATA_HOME=str(home / "data"),
        XDG_DATA_DIRS=os.path.join(prefix, "share") + ":/usr/share",
        XDG_CONFIG_HOME=str(home / "config"),
    )
    return env


def expected_thumbnail(clptool, tmp_path, path, size):
    out = tmp_path / ("want-%d.png" % size)
    clptool("thumbnail", "-s", str(size), "--", path, str(out))
    return rgba(str(out))


# Tumbler makes the output file itself, keeps it open, runs the Exec line and
# reads the picture through its own descriptor: what a thumbnailer renames
# over that name never reaches it.
def test_tumbler_thumbnails_every_sample(prefix, clptool, tmp_path):
    if not os.path.exists(TUMBLERD):
        pytest.fail("tumbler is not installed (scripts/setup.sh all installs it)")
    need("gdbus")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        pytest.fail("no session bus: run under dbus-run-session (scripts/desktop-test.sh)")
    home = tmp_path / "home"
    home.mkdir()
    env = desktop_env(prefix, home)
    env["G_MESSAGES_DEBUG"] = "all"
    files = tmp_path / "files"
    files.mkdir()
    names = sample_names()
    # A name that looks like an option and one with a space and a quote.
    copies = {}
    for i, name in enumerate(names):
        fname = ["-s 9 %s" % name, "it's %s" % name][i % 2]
        shutil.copy(sample(name), files / fname)
        copies[name] = files / fname
    # A damaged file first in the queue: refused, and the rest still done.
    damaged = files / "damaged.clp"
    damaged.write_bytes(open(sample("photo-24.clp"), "rb").read()[:300])
    log = open(tmp_path / "tumbler.log", "wb")
    daemon = subprocess.Popen([TUMBLERD], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        uris = [uri_of(damaged)] + [uri_of(p) for p in copies.values()]
        # Until this tumblerd owns its name: a call before would have the bus
        # start the system's, without this test's folders.
        for _ in range(200):
            owner = subprocess.run(
                ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                 "org.freedesktop.thumbnails.Thumbnailer1"], env=env, capture_output=True, text=True)
            if "true" in owner.stdout:
                break
            assert daemon.poll() is None, "tumblerd ended"
            time.sleep(0.05)
        queue = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.thumbnails.Thumbnailer1",
             "--object-path", "/org/freedesktop/thumbnails/Thumbnailer1",
             "--method", "org.freedesktop.thumbnails.Thumbnailer1.Queue",
             "[%s]" % ",".join("'%s'" % u for u in uris),
             "[%s]" % ",".join("'image/x-win-clipboard'" for _ in uris), "normal", "default", "0"],
            env=env, capture_output=True)
        assert queue.returncode == 0, queue.stderr.decode()
        want = {u: cached(str(home / "cache"), "normal", u) for u in uris[1:]}
        deadline = time.time() + 60
        while time.time() < deadline and not all(os.path.exists(p) for p in want.values()):
            assert daemon.poll() is None, "tumblerd ended"
            time.sleep(0.1)
        time.sleep(0.2)
    finally:
        daemon.terminate()
        daemon.wait(10)
        log.close()
    text = (tmp_path / "tumbler.log").read_bytes().decode(errors="replace")
    for name, path in copies.items():
        thumb = want[uri_of(path)]
        assert os.path.exists(thumb), "tumbler made no thumbnail of %s:\n%s" % (name, text[-3000:])
        assert rgba(thumb) == expected_thumbnail(clptool, tmp_path, sample(name), 128), name
    assert not os.path.exists(cached(str(home / "cache"), "normal", uri_of(damaged)))
    # Tumbler's words when it reads an empty output: the damaged file's alone.
    assert text.count("Unrecognized image file format") == 1, text[-3000:]


GNOME_FACTORY = r"""
import sys
import gi
gi.require_version("GnomeDesktop", "3.0")
from gi.repository import GnomeDesktop
factory = GnomeDesktop.DesktopThumbnailFactory.new(GnomeDesktop.DesktopThumbnailSize.LARGE)
for uri, out in zip(sys.argv[1::2], sys.argv[2::2]):
    try:
        pixbuf = factory.generate_thumbnail(uri, "image/x-win-clipboard", None)
    except Exception as e:
        print("%s: %s" % (uri, e))
        continue
    pixbuf.savev(out, "png", [], [])
"""


# GNOME's factory runs the Exec line in a bubblewrap sandbox that sees only
# /usr: the staged install is laid over /usr/local for it, in a mount
# namespace of the test's own, so nothing is installed on the machine.
def test_gnome_factory_thumbnails_every_sample(prefix, clptool, tmp_path):
    need("bwrap")
    r = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('GnomeDesktop', '3.0')"],
                       capture_output=True)
    if r.returncode != 0:
        pytest.fail("gir1.2-gnomedesktop-3.0 is not installed (scripts/setup.sh all installs it)")
    home = tmp_path / "home"
    home.mkdir()
    env = desktop_env("/usr/local", home)
    damaged = tmp_path / "damaged.clp"
    damaged.write_bytes(open(sample("photo-24.clp"), "rb").read()[:300])
    args = [uri_of(damaged), str(tmp_path / "damaged.png")]
    for name in sample_names():
        args += [uri_of(sample(name)), str(tmp_path / (name + ".png"))]
    r = subprocess.run(
        ["bwrap", "--dev-bind", "/", "/", "--bind", prefix, "/usr/local", "--",
         "/usr/bin/python3", "-c", GNOME_FACTORY, *args], env=env, capture_output=True)
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-3000:]
    # Only the damaged file is refused.
    refused = r.stdout.decode(errors="replace").splitlines()
    assert len(refused) == 1 and refused[0].startswith(uri_of(damaged) + ":"), refused
    assert not (tmp_path / "damaged.png").exists()
    for name in sample_names():
        got = rgba(str(tmp_path / (name + ".png")))
        assert got == expected_thumbnail(clptool, tmp_path, sample(name), 256), name
