"""The HDF5 export's size, storage and layouts, read with h5py, h5dump and
silx's NXdata reader: bytes of metadata per record, how arrays are stored,
a record the writer refuses leaving nothing behind, and the stacked
layout."""
import os
import subprocess

import h5py
import numpy as np
import pytest
from silx.io import nxdata

DSET = os.environ["DSET_CLI"]
FIXTURE = os.environ["DSET_FIXTURE"]


def run(*args):
    return subprocess.run([DSET, *args], capture_output=True, text=True)


def fixture(tmp_path, *args):
    path = str(tmp_path / "f.dset")
    subprocess.run([FIXTURE, args[0], path, *args[1:]], check=True)
    return path


def text(value):
    return value.decode("utf-8") if isinstance(value, bytes) else value


def metadata_bytes(path):
    """The file's bytes that are not array elements: headers, links,
    attributes, indexes, heaps."""
    raw, seen = 0, set()

    def visit(_, obj):
        nonlocal raw
        if isinstance(obj, h5py.Dataset):
            addr = h5py.h5o.get_info(obj.id).addr
            if addr not in seen:
                seen.add(addr)
                raw += obj.id.get_storage_size()

    with h5py.File(path, "r") as f:
        f.visititems(visit)
    return os.path.getsize(path) - raw


def test_metadata_per_record_is_at_most_2_kb(tmp_path):
    n = 400
    src = fixture(tmp_path, "spectra", str(n))
    out = str(tmp_path / "s.h5")
    assert run("export", src, "-f", "hdf5", "-o", out).returncode == 0
    per_record = metadata_bytes(out) / n
    assert per_record <= 2048, per_record
    with h5py.File(out, "r") as f:
        # The 1.10 format: superblock version 3.
        assert f.id.get_create_plist().get_version()[0] >= 2
        assert len(f) == n and f["record_7/spectrum/ordinate"][3] == np.float32(7.75)


@pytest.fixture(scope="module")
def stack_file(tmp_path_factory):
    d = tmp_path_factory.mktemp("stack")
    src = str(d / "st.dset")
    subprocess.run([FIXTURE, "stack", src], check=True)
    return src, d


def test_arrays_are_stored_by_size(stack_file):
    src, d = stack_file
    out = str(d / "records.h5")
    r = run("export", src, "-f", "hdf5", "-o", out)
    assert r.returncode == 0, r.stderr
    with h5py.File(out, "r") as f:
        layout = lambda ds: ds.id.get_create_plist().get_layout()
        small = f["record_1/FID_ordinate_values"]  # 200 bytes
        assert layout(small) == h5py.h5d.COMPACT
        assert layout(f["record_8/spectrum/abscissa"]) == h5py.h5d.COMPACT
        big = f["record_7/FID_ordinate_values"]  # 80 KB
        assert layout(big) == h5py.h5d.CHUNKED and big.compression == "gzip" and big.shuffle
        assert big[19999] == np.float32(19999 % 97)
        # A computed axis is written once for the spectra on it.
        axis = f["record_2/spectrum/abscissa"]
        assert axis.id == f["record_1/spectrum/abscissa"].id != f["record_8/spectrum/abscissa"].id
        assert axis[1] == 100.5 and text(axis.attrs["units"]) == "eV"
        assert f["record_8/spectrum/abscissa"][1] == 200.5
        # A table of flat OBJECTs is one compound dataset.
        table = f["record_4/FID_position_table"]
        assert table.dtype.names == ("FID_xcoord",) and table[0]["FID_xcoord"] == 1.0
        assert text(table.attrs["FID_xcoord_units"]) == "millimetres"


def test_a_refused_record_leaves_no_group_behind(tmp_path):
    src = fixture(tmp_path, "refused")
    out = str(tmp_path / "r.h5")
    r = run("export", src, "-f", "hdf5", "-o", out)
    assert r.returncode == 2
    assert "record 2 (R2) cannot be written to the HDF5 file; left out" in r.stderr
    with h5py.File(out, "r") as f:
        assert sorted(f) == ["record_1", "record_3"]
        assert text(f.attrs["default"]) == "record_1"
        names = []
        f.visit(names.append)
        assert not any(n.startswith("record_2") for n in names)
    # h5dump reads every object of the file without complaint.
    d = subprocess.run(["h5dump", "-H", out], capture_output=True, text=True)
    assert d.returncode == 0 and "record_2" not in d.stdout, d.stderr


def test_stacked_layout_is_one_image_with_columns(stack_file):
    src, d = stack_file
    out = str(d / "stacked.h5")
    r = run("export", src, "-f", "hdf5", "--layout", "stacked", "-o", out)
    assert r.returncode == 0, r.stderr
    # The records that do not fit are said and written per record.
    for said in ("record 6 (Heat) is not a spectrum of 50 points", "record 7 (Long)",
                 "record 8 (Shifted)", "FID_position_table (1 of 6)"):
        assert said in r.stderr
    with h5py.File(out, "r") as f:
        assert sorted(f) == ["record_6", "record_7", "record_8", "spectra"]
        assert text(f["record_8"].attrs["default"]) == "spectrum"
        data = f["spectra/data"]
        rows = [1, 2, 3, 4, 5, 9]
        assert data["record"][()].tolist() == rows
        assert [text(n) for n in data["name"][()]] == ["S1", "S2", "S3", "S4", "S5", "S9"]
        y = data["ordinate"][()]
        assert y.shape == (6, 50) and y.dtype == np.float32
        scale = np.array([1, 2, 3, 4, 5, 9], dtype=np.float32)[:, None]
        assert np.array_equal(y, scale * (np.arange(50) % 97).astype(np.float32))
        assert np.array_equal(data["abscissa"][()], 100.0 + 0.5 * np.arange(50))
        dwell = data["AID_dwell_time"][()]
        assert np.isnan(dwell[2]) and dwell[[0, 1, 3, 4]].tolist() == [0.1, 0.2, 0.4, 0.5]
        assert np.isnan(dwell[5])  # record 9 has none either
        assert text(data["AID_dwell_time"].attrs["units"]) == "seconds"
        assert [text(t) for t in data["AID_technique"][()]] == ["F_XPS"] * 6
        assert [text(t) for t in data["AID_sample_name"][()]][:2] == ["silicon", "gold"]
        assert "FID_position_table" not in data
        nx = nxdata.get_default(f)
        assert nx is not None and nx.is_valid and nx.is_image
        assert nx.signal.shape == (6, 50)
        assert [a.name.rsplit("/", 1)[1] for a in nx.axes] == ["record", "abscissa"]
    dump = subprocess.run(["h5dump", "-d", "/spectra/data/ordinate", "-s", "5,49", "-c", "1,1",
                           out], capture_output=True, text=True)
    assert dump.returncode == 0 and "(5,49): 441" in dump.stdout, dump.stdout + dump.stderr


def test_stacked_rows_span_many_blocks(tmp_path):
    # 9,000 more spectra of 50 points: the stack writes 5,242 rows at a time.
    src = fixture(tmp_path, "stack", "9000")
    out = str(tmp_path / "many.h5")
    r = run("export", src, "-f", "hdf5", "--layout", "stacked", "-o", out)
    assert r.returncode == 0, r.stderr
    with h5py.File(out, "r") as f:
        data = f["spectra/data"]
        assert data["ordinate"].shape == (9006, 50)
        assert data["record"][()].tolist() == [1, 2, 3, 4, 5] + list(range(9, 9010))
        assert data["ordinate"][9005, 1] == np.float32(9009)
        assert data["ordinate"][5242, 1] == np.float32(5246)
        # Rows of records without a sample name hold an empty text.
        assert text(data["AID_sample_name"][9005]) == ""


@pytest.mark.parametrize("args", [["-f", "hdf5", "--layout", "wide"],
                                  ["-f", "jsonl", "--layout", "stacked"],
                                  ["-f", "vamas", "--layout", "records"]])
def test_a_layout_the_format_lacks_is_a_usage_error(stack_file, args):
    src, d = stack_file
    r = run("export", src, *args, "-o", str(d / "x.out"))
    assert r.returncode == 2 and "layout" in r.stderr
