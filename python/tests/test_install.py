"""The installed package: `cmake --install` puts dset under the prefix's
package directory, and it imports and reads from there alone."""

import os
import subprocess
import sys

import pytest

from conftest import BINARY_DIR


def test_installed_package_imports_and_reads(tmp_path, demo_path):
    cmake = os.environ.get("CMAKE_COMMAND", "cmake")
    package_dir = os.environ.get("DSET_PYTHON_INSTALL_DIR")
    if not package_dir:
        pytest.fail("DSET_PYTHON_INSTALL_DIR not set (ctest sets it)")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", BINARY_DIR, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    site = prefix / package_dir
    for name in ("__init__.py", "__init__.pyi", "dask.py", "py.typed"):
        assert (site / "dset" / name).is_file(), name
    script = ("import dset, sys; ds = dset.open(sys.argv[1]); "
              "print(dset.__file__); print(len(ds), ds[1].raw['FID_ordinate_values'][0])")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    done = subprocess.run([sys.executable, "-c", script, str(demo_path)], env=env,
                          capture_output=True, text=True, check=True, cwd=tmp_path)
    location, values = done.stdout.splitlines()
    assert location.startswith(str(site))
    assert values == "7 1500.0"
