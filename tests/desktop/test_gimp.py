"""GIMP 2.10's file plug-in in batch mode (gimp-console-2.10), found through a
gimprc plug-in-path in the test's own profile: nothing is installed on the
machine. Each sample is opened (every picture entry a layer) and exported,
and the pixels and bytes are compared with clptool's."""

import glob
import os
import re
import subprocess

import pytest

from conftest import host_env, need, rgba, sample, sample_names

# For each input: every layer as PNG (with its resolution) and the top layer
# exported at each depth; a file GIMP cannot open is noted, and the batch
# goes on.
BATCH = r"""
(define (clp-each files)
  (if (pair? files)
    (let* ((in (car (car files))) (out (cadr (car files))))
      (catch (begin (gimp-message (string-append "refused " out)) #f)
        (let* ((img (car (gimp-file-load RUN-NONINTERACTIVE in in)))
               (layers (vector->list (cadr (gimp-image-get-layers img)))))
          (let loop ((ls layers) (i 0))
            (if (pair? ls)
              (begin
                (file-png-save2 RUN-NONINTERACTIVE img (car ls) (string-append out "-layer" (number->string i) ".png")
                                "x" 0 9 0 0 0 1 0 0 0)
                (loop (cdr ls) (+ i 1)))))
          (file-clp-save RUN-NONINTERACTIVE img (car layers) (string-append out "-1.clp") "x" 1 0)
          (file-clp-save RUN-NONINTERACTIVE img (car layers) (string-append out "-4.clp") "x" 4 0)
          (file-clp-save RUN-NONINTERACTIVE img (car layers) (string-append out "-8rle.clp") "x" 8 1)
          (file-clp-save RUN-NONINTERACTIVE img (car layers) (string-append out "-24.clp") "x" 24 0)
          (gimp-image-delete img)))
      (clp-each (cdr files)))))
"""


def run_gimp(prefix, tmp_path, script):
    need("gimp-console-2.10")
    plugins = glob.glob(os.path.join(prefix, "lib", "gimp", "2.0", "plug-ins"))
    if not plugins:
        pytest.fail("the GIMP plug-in was not built: libgimp2.0-dev was missing at build time "
                    "(scripts/setup.sh all installs it)")
    home = tmp_path / "home"
    profile = home / ".config" / "GIMP" / "2.10"
    for sub in ("gradients", "brushes", "patterns", "palettes"):
        (profile / sub).mkdir(parents=True, exist_ok=True)
    (profile / "gimprc").write_text('(plug-in-path "${gimp_plug_in_dir}/plug-ins:%s")\n' % plugins[0])
    # The plug-in is a program of its own: sanitized when the build is.
    env = host_env(dict(os.environ, HOME=str(home)), preload=False)
    r = subprocess.run(["gimp-console-2.10", "-i", "-d", "-f", "-b", script, "-b", "(gimp-quit 0)"], env=env, capture_output=True, text=True, timeout=600)
    text = r.stdout + r.stderr
    assert "batch command executed successfully" in text, text[-3000:]
    assert "crashed" not in text.lower(), text[-3000:]
    return text


def each_file(pairs):
    return BATCH + "(clp-each '(%s))" % " ".join('("%s" "%s")' % (i, o) for i, o in pairs)


def test_open_and_export_every_sample(prefix, clptool, tmp_path):
    names = sample_names()
    pairs = [(sample(n), str(tmp_path / n)) for n in names]
    run_gimp(prefix, tmp_path, each_file(pairs))
    for name in names:
        out = tmp_path / name
        folder = tmp_path / ("tool-" + name)
        folder.mkdir()
        clptool("decode", "--all", sample(name), str(folder / "e.png"))
        want = sorted(folder.iterdir(), key=lambda p: int(re.search(r"-(\d+)\.png$", p.name).group(1)))
        layers = sorted(glob.glob(str(out) + "-layer*.png"), key=lambda p: int(re.search(r"layer(\d+)", p).group(1)))
        assert len(layers) == len(want), name
        for layer, w in zip(layers, want):
            assert rgba(layer) == rgba(str(w)), "%s %s" % (name, os.path.basename(layer))
        # Exports: the bytes clptool encode writes of the same picture.
        top = layers[0]
        for suffix, args in (("1", ["--bpp", "1"]), ("4", ["--bpp", "4"]), ("8rle", ["--bpp", "8", "--rle"]),
                             ("24", ["--bpp", "24"])):
            tool = tmp_path / ("%s-tool-%s.clp" % (name, suffix))
            clptool("encode", *args, top, str(tool))
            exported = "%s-%s.clp" % (out, suffix)
            assert open(exported, "rb").read() == tool.read_bytes(), "%s exported at %s" % (name, suffix)


def test_hostile_files_are_refused_not_crashed(prefix, hostile_files, tmp_path):
    # A spread of them: GIMP's start costs seconds, each file little.
    chosen = hostile_files[::max(1, len(hostile_files) // 12)]
    pairs = [(p, str(tmp_path / ("h%d" % i))) for i, p in enumerate(chosen)]
    text = run_gimp(prefix, tmp_path, each_file(pairs))
    assert "refused" in text


def test_export_remembers_the_last_choices_and_scripts_give_their_own(prefix, clptool, tmp_path):
    # As GIMP's File > Export As runs again "with last values": nothing
    # chosen yet is 24 bits, then each export's choices; a script's call
    # uses its own arguments whatever was chosen before.
    picture = sample("photo-24.clp")
    steps = [("first", "RUN-WITH-LAST-VALS", 0, 0, ["--bpp", "24"]),
             ("script8rle", "RUN-NONINTERACTIVE", 8, 1, ["--bpp", "8", "--rle"]),
             ("again8rle", "RUN-WITH-LAST-VALS", 1, 0, ["--bpp", "8", "--rle"]),
             ("script4", "RUN-NONINTERACTIVE", 4, 0, ["--bpp", "4"]),
             ("again4", "RUN-WITH-LAST-VALS", 24, 1, ["--bpp", "4"])]
    calls = " ".join('(file-clp-save %s img d "%s" "x" %d %d)' % (mode, tmp_path / (n + ".clp"), bits, rle)
                     for n, mode, bits, rle, _ in steps)
    run_gimp(prefix, tmp_path, '(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE "%s" "%s"))) '
             '(d (car (gimp-image-get-active-drawable img)))) %s (gimp-image-delete img))'
             % (picture, picture, calls))
    png = tmp_path / "picture.png"
    clptool("decode", picture, str(png))
    for name, _, _, _, args in steps:
        tool = tmp_path / ("tool-%s.clp" % name)
        clptool("encode", *args, str(png), str(tool))
        assert (tmp_path / (name + ".clp")).read_bytes() == tool.read_bytes(), name
