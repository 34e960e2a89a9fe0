"""Many files at once: the Dask bag and dataframe against a plain loop, on a
local cluster of two worker processes."""

import os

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
