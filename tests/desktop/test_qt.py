"""Qt's image-format plugin as KDE programs meet it: QImageReader in a small
Qt program (clp_qt_read), with the installed plugin found through
QT_PLUGIN_PATH. Every picture entry is one image of the file."""

import glob
import os
import re
import subprocess

import pytest

from conftest import host_env, rgba, sample, sample_names


@pytest.fixture(scope="module")
def qt_read(prefix, build):
    program = os.path.join(build, "bin", "clp_qt_read")
    plugins = glob.glob(os.path.join(prefix, "lib*", "**", "imageformats", "libqclp.so"), recursive=True)
    if not plugins or not os.path.isfile(program):
        pytest.fail("the Qt plugin was not built: qtbase5-dev was missing at build time "
                    "(scripts/setup.sh all installs it)")
    env = dict(os.environ, QT_PLUGIN_PATH=os.path.dirname(os.path.dirname(plugins[0])), QT_QPA_PLATFORM="offscreen")

    def run(out, paths, **extra):
        r = subprocess.run([program, str(out), *paths], env=host_env(dict(env, **extra), preload=False),
                           capture_output=True, text=True)
        assert r.returncode == 0, "clp_qt_read ended with %d:\n%s" % (r.returncode, r.stderr[-3000:])
        return r.stdout.splitlines()

    return run


def test_every_entry_of_every_sample_as_clptool_decodes_it(qt_read, clptool, tmp_path):
    names = sample_names()
    lines = qt_read(tmp_path, [sample(n) for n in names])
    for n, name in enumerate(names):
        folder = tmp_path / ("tool-" + name)
        folder.mkdir()
        clptool("decode", "--all", sample(name), str(folder / "e.png"))
        want = sorted(folder.iterdir(), key=lambda p: int(re.search(r"-(\d+)\.png$", p.name).group(1)))
        count, size = lines[n].split()[1:3]
        assert int(count) == len(want), "%s: %s" % (name, lines[n])
        assert size == "%dx%d" % rgba(str(want[0]))[0], name
        for i, w in enumerate(want):
            assert rgba(str(tmp_path / ("%d-%d.png" % (n, i)))) == rgba(str(w)), "%s image %d" % (name, i)


def test_hostile_files_are_refused_not_crashed(qt_read, hostile_files, tmp_path):
    lines = qt_read(tmp_path, hostile_files)
    assert len(lines) == len(hostile_files)
    assert any("error" in line for line in lines)


def test_oversized_picture_is_refused(qt_read, tmp_path):
    lines = qt_read(tmp_path, [sample("photo-24.clp")], CLPTOOL_MAX_PIXELS="19199")
    assert "error" in lines[0]
