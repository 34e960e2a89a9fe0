"""Many files at once: the Dask bag and dataframe against a plain loop, on a
local cluster of two worker processes; an archive of 50 files with broken
ones surveyed into Zarr."""

import os

import numpy as np
import pytest

import dset
import dset.dask

FIELDS = ["AID_technique", "AID_dwell_time", "FID_xcoord", "AID_region_name"]


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """Four files of a few records each, some fields missing."""
    root = tmp_path_factory.mktemp("archive")
    paths = []
    for f in range(4):
        path = root / ("run%d.dset" % f)
        with dset.open(path, "create") as ds:
            for k in range(3 + f):
                record = {"AID_technique": ["F_XPS", "F_AES", 12][k % 3],
                          "AID_region_name": "file %d record %d" % (f, k)}
                if k % 2 == 0:
                    record["AID_dwell_time"] = 0.1 * (k + 1) + f
                if f % 2:
                    record["FID_xcoord"] = float(k)
                ds.append(record)
        paths.append(str(path))
    return paths


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                       dashboard_address=None,
                                       scheduler_kwargs={"dashboard": False})
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def _loop(paths, fields):
    rows = []
    for path in paths:
        with dset.open(path) as ds:
            for record in ds:
                obj = record.raw
                row = {"path": path, "number": record.number, "name": record.name,
                       "vital": record.vital}
                for f in fields:
                    value = obj.get(f)
                    row[f] = value.name if isinstance(value, dset.EnumValue) else value
                rows.append(row)
    return rows


def test_bag_on_two_worker_processes_equals_a_loop(archive, client):
    bag = dset.dask.read_records(archive, fields=FIELDS)
    assert bag.npartitions == len(archive)
    rows = bag.compute(scheduler=client)
    # The files were read in the worker processes, not here.
    pids = dset.dask.read_records(archive).map_partitions(lambda rows: [os.getpid()])
    assert os.getpid() not in set(pids.compute(scheduler=client))
    assert [{k: r[k] for k in _loop(archive[:1], FIELDS)[0]} for r in rows] == \
        _loop(archive, FIELDS)
    assert rows[2]["AID_technique"] == 12 and rows[0]["AID_technique"] == "F_XPS"


def test_bag_of_all_fields_carries_enums_and_arrays_across_processes(demo_path, client):
    rows = dset.dask.read_records([str(demo_path)]).compute(scheduler=client)
    with dset.open(demo_path) as ds:
        survey = ds[1].raw
    assert rows[0]["AID_technique"] == "F_XPS"
    assert list(rows[0]["FID_ordinate_values"]) == list(survey["FID_ordinate_values"])
    assert rows[0]["FID_position_table"][1]["FID_position_name"] == "Point 2"


def test_dataframe_equals_a_loop(archive, client):
    pytest.importorskip("pandas", reason="dset.dask.to_dataframe needs pandas (python3-pandas)")
    frame = dset.dask.to_dataframe(archive, fields=FIELDS).compute(scheduler=client)
    expected = _loop(archive, FIELDS)
    assert len(frame) == len(expected)
    for got, want in zip(frame.to_dict("records"), expected):
        for key, value in want.items():
            if value is None:
                assert got[key] is None or got[key] != got[key], key  # NaN or <NA>
            else:
                assert got[key] == value, key


@pytest.mark.parametrize("fields,error", [
    (["FID_ordinate_values"], TypeError), (["FID_position_table"], TypeError),
    (["no_such_field"], KeyError), ("AID_technique", TypeError)])
def test_dataframe_refuses_fields_that_are_not_scalar_columns(archive, fields, error):
    pytest.importorskip("pandas", reason="dset.dask.to_dataframe needs pandas (python3-pandas)")
    with pytest.raises(error):
        dset.dask.to_dataframe(archive, fields=fields)


# ---- an archive of 50 files, two of them broken, into Zarr ----

GOOD_FILES = 48


@pytest.fixture(scope="module")
def big_archive(tmp_path_factory):
    """48 copies of a dataset of four spectra of 6 points and a state
    change (each copy told apart by its identity), a file that is no
    dataset and one whose last record is cut off."""
    root = tmp_path_factory.mktemp("big")
    source = root / "source.bin"
    with dset.open(root / "source.dset", "create") as ds:
        for k in range(4):
            ds.append({"AID_technique": "F_XPS", "AID_scan_type": "F_SPECTRUM",
                       "AID_region_name": "Région %d" % k, "AID_spectrum_start": 100.0 + k,
                       "AID_spectrum_step_size": 1.0,
                       "FID_ordinate_values": [float(10 * k + i) for i in range(6)]})
        ds.append({"FID_change_of_state": "F_POSITION", "AID_region_name": "moved"})
    os.rename(root / "source.dset", source)
    data = source.read_bytes()
    paths = []
    for f in range(GOOD_FILES):
        path = root / ("run%02d.dset" % f)
        path.write_bytes(data)
        paths.append(str(path))
    (root / "run48.dset").write_bytes(b"not a dataset" + bytes(2000))
    (root / "run49.dset").write_bytes(data[:-80])
    return root, paths


def test_archive_of_50_files_surveys_into_zarr_with_broken_files_reported(big_archive, client):
    zarr = pytest.importorskip("zarr")
    xr = pytest.importorskip("xarray")
    root, good = big_archive
    pattern = str(root / "run*.dset")
    with pytest.raises(dset.Error):
        dset.dask.to_xarray(pattern).compute()
    spectra = dset.dask.to_xarray(pattern, on_error="report", chunk=16)
    assert spectra["ordinate"].chunks is not None  # lazy: nothing read yet
    store = root / "survey.zarr"
    spectra.to_zarr(str(store))
    assert zarr.open_group(str(store), mode="r")["ordinate"].shape[1] == 6
    back = xr.open_zarr(str(store))
    skipped = back.attrs["skipped"]
    assert any("run48.dset" in s and "bad magic number" in s for s in skipped), skipped
    assert any("run49.dset: record 4" in s for s in skipped), skipped
    # Every spectrum of the good files, as a plain loop reads them.
    expected = []
    for path in good + [str(root / "run49.dset")]:
        try:
            with dset.open(path) as ds:
                for record in ds.records(kind="acquisition"):
                    expected.append((path, record.number, record.name,
                                     record.spectrum()[1]))
        except dset.Error:
            continue
    got = list(zip(back["path"].values, back["number"].values, back["name"].values,
                   back["ordinate"].values))
    assert len(got) >= 4 * GOOD_FILES
    for (p, n, name, y), (ep, en, ename, ey) in zip(got, expected):
        assert (p, n, name) == (ep, en, ename)
        np.testing.assert_array_equal(y, ey)
    assert len(got) == len(expected) == 4 * GOOD_FILES + 3  # run49's cut record left out
    assert back["ordinate"].attrs == {} and back["abscissa"].values[0, 0] == 100.0


def test_bag_skips_or_reports_broken_files(big_archive, client):
    root, good = big_archive
    pattern = str(root / "run*.dset")
    with pytest.raises(dset.Error):  # the bad magic number or the cut record, first found
        dset.dask.read_records(pattern, fields=["AID_region_name"]).compute(scheduler=client)
    skipped = dset.dask.read_records(pattern, fields=["AID_region_name"], on_error="skip")
    rows = skipped.compute(scheduler=client)
    assert {r["path"] for r in rows} >= set(good)
    assert not any(r["path"].endswith("run48.dset") for r in rows)
    reported = dset.dask.read_records(pattern, ["AID_region_name"], on_error="report")
    errors = [r for r in reported.compute(scheduler=client) if r["error"]]
    assert [r["path"] for r in errors if r["number"] is None][0].endswith("run48.dset")
    assert "bad magic number" in errors[0]["error"]


def test_one_path_string_is_one_file_not_one_per_character(demo_path, client):
    bag = dset.dask.read_records(str(demo_path), fields=["AID_region_name"])
    assert bag.npartitions == 1
    assert [r["number"] for r in bag.compute(scheduler=client)] == list(range(1, 8))
    with pytest.raises(ValueError, match="no file matches"):
        dset.dask.read_records(str(demo_path.parent / "nothing*.dset"))
    with pytest.raises(ValueError, match="on_error"):
        dset.dask.read_records(str(demo_path), on_error="ignore")
