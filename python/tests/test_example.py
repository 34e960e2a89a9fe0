"""The plotting example runs on the example dataset and writes a PNG where it
is asked to, never into the source tree; its binding-energy axis runs from
high to low."""

import hashlib
import importlib.util
import os
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

from dset import _dset

pytestmark = pytest.mark.skipif(not _dset.HAVE_TOOL,
                                reason="the example plots spectra through dset_tool")

SCRIPT = os.path.join(SOURCE_DIR, "python", "examples", "plot_demo.py")
README_PICTURE = os.path.join(SOURCE_DIR, "doc", "demo_plot.png")


def _digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def _run(args, cwd):
    done = subprocess.run([sys.executable, SCRIPT, *args], cwd=cwd,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def _assert_picture(path):
    image = pytest.importorskip("matplotlib.image")
    pixels = image.imread(path)
    assert pixels.shape[0] == 400 and pixels.shape[1] == 1000
    assert pixels[..., :3].std() > 0.05  # something was drawn


def test_without_an_output_the_picture_goes_to_the_current_directory(tmp_path, demo_path):
    before = _digest(README_PICTURE)
    work = tmp_path / "work"
    work.mkdir()
    _run([str(demo_path)], cwd=work)
    assert sorted(os.listdir(work)) == ["demo_plot.png"]
    _assert_picture(work / "demo_plot.png")
    assert _digest(README_PICTURE) == before


@pytest.mark.parametrize("where, written", [
    ("plot.png", "plot.png"),                 # a file name
    ("pictures", "pictures/demo_plot.png"),   # a directory
])
def test_the_picture_goes_where_it_is_asked(tmp_path, demo_path, where, written):
    (tmp_path / "pictures").mkdir()
    done = _run([str(demo_path), str(tmp_path / where)], cwd=tmp_path)
    _assert_picture(tmp_path / written)
    assert done.stdout == "plot_demo: wrote %s\n" % (tmp_path / written)


def test_binding_energy_axis_runs_from_high_to_low(demo_path):
    spec = importlib.util.spec_from_file_location("plot_demo", SCRIPT)
    plot_demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(plot_demo)
    fig = plot_demo.draw(str(demo_path))
    spectrum = fig.axes[0]
    assert "Binding Energy" in spectrum.get_xlabel()
    energy = spectrum.lines[0].get_xdata()
    assert spectrum.get_xlim() == (max(energy), min(energy))
