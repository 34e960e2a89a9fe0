"""The plotting example runs on the example dataset and writes a PNG."""

import os
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

from dset import _dset


@pytest.mark.skipif(not _dset.HAVE_TOOL, reason="the example plots spectra through dset_tool")
def test_plot_demo_writes_a_png(tmp_path, demo_path):
    image = pytest.importorskip("matplotlib.image")
    out = tmp_path / "plot.png"
    script = os.path.join(SOURCE_DIR, "python", "examples", "plot_demo.py")
    done = subprocess.run([sys.executable, script, str(demo_path), str(out)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    pixels = image.imread(out)
    assert pixels.shape[0] == 400 and pixels.shape[1] == 1000
    assert pixels[..., :3].std() > 0.05  # something was drawn
