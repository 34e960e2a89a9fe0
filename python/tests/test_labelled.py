"""Spectra and maps as xarray and pandas objects: named coordinates, units,
the record's fields as attributes, spectra stacked along ``record``."""

import numpy as np
import pytest

import dset
from dset import _dset

xr = pytest.importorskip("xarray", reason="needs xarray (python3-xarray)")
pytestmark = pytest.mark.skipif(not _dset.HAVE_TOOL, reason="built without the command library")


def test_spectrum_is_a_dataarray_over_its_named_abscissa(demo_path):
    with dset.open(demo_path) as ds:
        survey = ds[1]
        x, y = survey.spectrum()
        array = survey.to_xarray()
        obj = survey.raw
    assert array.dims == ("binding_energy",) and array.name == "counts"
    np.testing.assert_array_equal(array.values, y)
    np.testing.assert_array_equal(array["binding_energy"].values, x)
    assert array["binding_energy"].attrs == {"long_name": "Binding Energy", "units": "eV"}
    assert array.attrs["AID_technique"] == "F_XPS" and array.attrs["record"] == 1
    assert array.attrs["AID_dwell_time"] == obj["AID_dwell_time"]
    assert array.attrs["AID_region_name"] == "Survey"
    assert "FID_ordinate_values" not in array.attrs  # arrays are the data, not attributes
    # The labels make selection by energy work.
    assert float(array.sel(binding_energy=1100.0)) == y[0]


def test_spectrum_without_an_abscissa_runs_over_point_numbers(demo_path):
    # The linescan has a start but no step: no abscissa is made up for it.
    with dset.open(demo_path) as ds:
        line = ds[3].to_xarray()
    assert line.dims == ("point",) and "units" not in line["point"].attrs
    np.testing.assert_array_equal(line["point"].values, np.arange(10))


def test_map_is_a_dataarray_over_y_and_x(demo_path):
    with dset.open(demo_path) as ds:
        image = ds[2].to_xarray()
        counts = ds[2].raw["FID_map_counts"]
    assert image.dims == ("y", "x") and image.shape == (8, 8)
    np.testing.assert_array_equal(image.values, counts)
    np.testing.assert_array_equal(image["x"].values, np.arange(8))
    with pytest.raises(ValueError, match="neither a spectrum nor a map"):
        with dset.open(demo_path) as ds:
            ds[5].to_xarray()


def test_dataset_stacks_same_shaped_spectra_along_record(tmp_path):
    path = tmp_path / "stack.dset"
    with dset.open(path, "create") as ds:
        for k in range(4):
            ds.append({"AID_technique": "F_XPS", "AID_scan_type": "F_SPECTRUM",
                       "AID_region_name": "C 1s %d" % k, "AID_spectrum_start": 280.0,
                       "AID_spectrum_step_size": 0.5, "AID_dwell_time": 0.1 * (k + 1),
                       "FID_ordinate_values": np.arange(5, dtype=np.float32) + k})
        ds.append({"AID_technique": "F_XPS", "AID_scan_type": "F_SPECTRUM",
                   "AID_region_name": "short", "FID_ordinate_values": [1.0, 2.0]})
        ds.append({"FID_change_of_state": "F_POSITION", "AID_region_name": "moved"})
    with dset.open(path) as ds:
        stacked = ds.to_xarray(kind="acquisition")
        shifted = ds.to_xarray(where={"AID_dwell_time": 0.2})
        called = ds.to_xarray(where=lambda r: r.name.endswith(("1", "3")))
        numbered = ds.to_xarray(numbers="2-3")
    assert stacked.dims == ("record", "abscissa") and stacked.shape == (4, 5)
    assert list(stacked["record"].values) == [1, 2, 3, 4]
    assert list(stacked["name"].values) == ["C 1s 0", "C 1s 1", "C 1s 2", "C 1s 3"]
    np.testing.assert_array_equal(stacked["abscissa"].values, 280 + 0.5 * np.arange(5))
    np.testing.assert_array_equal(stacked.sel(record=3).values, np.arange(5) + 2)
    assert stacked.attrs["skipped"] == [5]
    assert list(shifted["record"].values) == [2]
    assert list(called["record"].values) == [2, 4]
    assert list(numbered["record"].values) == [2, 3]


def test_stacked_spectra_of_different_abscissae_keep_each_one(tmp_path):
    path = tmp_path / "shift.dset"
    with dset.open(path, "create") as ds:
        for start in (10.0, 20.0):
            ds.append({"AID_technique": "F_XPS", "AID_scan_type": "F_SPECTRUM",
                       "AID_region_name": "at %g" % start, "AID_spectrum_start": start,
                       "AID_spectrum_step_size": 1.0, "FID_ordinate_values": [1.0, 2.0, 3.0]})
    with dset.open(path) as ds:
        stacked = ds.to_xarray()
    assert stacked.dims == ("record", "point")
    np.testing.assert_array_equal(stacked["abscissa"].values, [[10, 11, 12], [20, 21, 22]])


def test_spectrum_as_a_pandas_series(demo_path):
    pd = pytest.importorskip("pandas")
    with dset.open(demo_path) as ds:
        series = ds[1].to_pandas()
        x, y = ds[1].spectrum()
        processed = ds[1].to_pandas(processed=True)
    assert isinstance(series, pd.Series) and series.index.name == "binding_energy"
    np.testing.assert_array_equal(series.index.values, x)
    np.testing.assert_array_equal(series.values, y)
    assert series.attrs["abscissa_units"] == "eV" and series.attrs["record_name"] == "Survey"
    assert not np.array_equal(processed.values, series.values)  # smoothed
