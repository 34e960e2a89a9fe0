"""What h5py users reach for: records as a sequence, reprs that say what a
thing is, the dictionary to search, key completion, the same file open
twice for reading, lock waits that end with the holder's name, and a check
of a file this process has open."""

import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import dset
from dset import _dset

needs_tool = pytest.mark.skipif(not _dset.HAVE_TOOL, reason="built without the command library")


def test_records_index_slice_and_membership_like_a_sequence(demo_path):
    with dset.open(demo_path) as ds:
        n = len(ds)
        assert n == 7
        assert ds[-1].number == 7 and ds[-7].number == 1
        assert [r.number for r in ds[2:5]] == [2, 3, 4]
        assert [r.number for r in ds[-3:]] == [5, 6, 7]
        assert [r.number for r in ds[::3]] == [3, 6] and ds[:1] == [] and ds[8:] == []
        assert ds[np.int64(2)].name == "Si map"
        for bad in (0, 8, -8):
            with pytest.raises(dset.RecordNumberError):
                ds[bad]
        with pytest.raises(TypeError):
            ds["Survey"]
        assert 1 in ds and 7 in ds and 0 not in ds and 8 not in ds
        assert "Survey" in ds and "Nothing" not in ds and ds[3] in ds and 2.5 not in ds


@needs_tool
def test_reprs_say_kind_name_points_and_range(demo_path):
    with dset.open(demo_path) as ds:
        assert repr(ds) == "<dset.Dataset %r mode 'r', 7 records, identity %r>" % (
            ds.path, ds.identity)
        survey = repr(ds[1])
        assert survey.startswith("<dset.Record 1 'Survey': acquisition XPS spectrum processed")
        assert "40 points, 1100 to 125 eV" in survey
        assert "8 x 8 map" in repr(ds[2])
        assert repr(ds[5]).startswith("<dset.Record 5 'Move to point 2': state POSITION")
        obj = repr(ds[1].raw)
        assert "acquisition XPS spectrum" in obj and "'Survey'" in obj and "40 points" in obj
    assert "closed" in repr(ds)


def test_fields_list_search_and_suggest(demo_path):
    info = dset.fields["AID_spectrum_start"]
    assert (info.id, info.type, info.units, info.description) == (
        3, "double", "eV", "Spectrum scan start")
    assert dset.fields[1].values[:2] == ("F_T_UNSPECIFIED", "F_AES")
    assert dset.fields[1].enum["F_XPS"] == 3
    assert len(dset.fields) == len(list(dset.fields)) > 1000
    assert "FID_history" in dset.fields and "AID_history" not in dset.fields
    assert "ALIAS" not in dset.fields  # two rows share the name
    found = {f.identifier for f in dset.fields.search("dwell time")}
    assert {"AID_dwell_time", "AID_last_dwell_time"} <= found
    with pytest.raises(KeyError, match="closest: FID_history"):
        dset.fields["AID_history"]
    with pytest.raises(KeyError, match="closest: AID_dwell_time"):
        dset.entry("AID_dwel_time")
    with dset.open(demo_path) as ds:
        with pytest.raises(KeyError, match="closest: FID_ordinate_values"):
            ds[1].raw["FID_ordinate_value"]
    assert "AID_technique" in dset.fields._ipython_key_completions_()


def test_objects_and_records_complete_their_keys(demo_path):
    with dset.open(demo_path) as ds:
        keys = ds[1].raw._ipython_key_completions_()
        assert keys == [k for k in ds[1].raw.keys()] and "FID_ordinate_values" in keys
        assert ds[1]._ipython_key_completions_() == keys
        np.testing.assert_array_equal(ds[1]["FID_ordinate_values"],
                                      ds[1].raw["FID_ordinate_values"])


@needs_tool
def test_maps_have_the_hdf5_export_shape_and_fields_their_units(tmp_path, demo_path):
    h5py = pytest.importorskip("h5py")
    out = tmp_path / "demo.h5"
    dset.export(demo_path, "hdf5", out)
    with dset.open(demo_path) as ds, h5py.File(out, "r") as f:
        counts = ds[2].raw["FID_map_counts"]
        exported = f["record_2/map/counts"][()]
        assert counts.shape == exported.shape == (8, 8)
        np.testing.assert_array_equal(counts, exported)
        survey = ds[1].raw
        assert survey.units("AID_spectrum_start") == "eV" == dset.units(3)
        assert survey.units("AID_technique") is None
        fields = {f.identifier: f for f in survey.fields()}
        assert fields["AID_dwell_time"].units == dset.fields["AID_dwell_time"].units


# ---- several opens, locks ----

def test_read_only_opens_share_one_handle_until_the_last_closes(demo_path):
    first = dset.open(demo_path)
    second = dset.open(str(demo_path))
    third = dset.open(os.path.join(os.path.dirname(str(demo_path)), ".", "demo"))
    assert first._ds is second._ds is third._ds
    first.close()
    assert first.closed and not second.closed
    assert second[1].name == "Survey" and len(third) == 7
    assert second[2] == third[2] and second[2] in third and second[2] != third[3]
    with pytest.raises(dset.AlreadyOpenError, match="mode 'r' here"):
        dset.open(demo_path, "w")
    second.close()
    third.close()
    with dset.open(demo_path, "r") as again:  # a fresh handle
        assert again._ds is not first._ds and len(again) == 7


def _child(code):
    """A Python process that runs `code` with the module, says READY and
    waits for its standard input to close."""
    script = textwrap.dedent(code) + "\nprint('READY', flush=True)\nsys.stdin.read()\n"
    env = dict(os.environ)
    child = subprocess.Popen([sys.executable, "-c", "import sys, dset\n" + script],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    assert child.stdout.readline().strip() == "READY"
    return child


def _end(child):
    child.stdin.close()
    child.wait(timeout=30)


def test_the_shared_handle_keeps_the_lock_for_the_remaining_reader(tmp_path, demo_path):
    path = tmp_path / "shared.dset"
    path.write_bytes(demo_path.read_bytes())
    a, b = dset.open(path), dset.open(path)
    a.close()  # b still reads: a writer elsewhere must still be kept out
    child = subprocess.run(
        [sys.executable, "-c",
         "import dset, sys\ntry:\n dset.open(sys.argv[1], 'w', timeout=0)\n"
         "except dset.LockError as e:\n print(e)\n"
         "else:\n print('opened')", str(path)],
        capture_output=True, text=True, timeout=60)
    b.close()
    assert "locked by process %d" % os.getpid() in child.stdout, child.stdout + child.stderr


@needs_tool
def test_a_locked_file_waits_for_timeout_then_names_the_holder(tmp_path, demo_path, caplog):
    path = tmp_path / "locked.dset"
    path.write_bytes(demo_path.read_bytes())
    child = _child("ds = dset.open(%r, 'w')" % str(path))
    try:
        start = time.monotonic()
        with pytest.raises(dset.LockError) as caught:
            dset.open(path, timeout=0.5)
        waited = time.monotonic() - start
        assert 0.4 <= waited < 5
        assert "locked by process %d (waited 0.5 s)" % child.pid in str(caught.value)
        assert [r.getMessage().endswith("waiting for the lock held by process %d (up to 0.5 s)"
                                        % child.pid) for r in caplog.records] == [True]
    finally:
        _end(child)
    with dset.open(path, timeout=0) as ds:  # free again: no wait
        assert len(ds) == 7


@needs_tool
def test_check_of_a_file_open_here_runs_or_says_why(tmp_path, demo_path):
    path = tmp_path / "open.dset"
    path.write_bytes(demo_path.read_bytes())
    with dset.open(path) as ds:
        result = dset.check(path)
        assert result.ok, result.messages
        assert ds.check().ok and ds[1].name == "Survey"  # the handle still reads
    with dset.open(path, "w"):
        result = dset.check(path)
        assert result.status == 2
        assert "open for writing (mode 'w') in this process" in result.messages
    assert dset.check(path).ok


@needs_tool
def test_check_of_an_open_file_runs_nothing_of_the_calling_script(tmp_path, demo_path):
    # A script without a main guard: the check must not run it again.
    runs = tmp_path / "runs.txt"
    script = tmp_path / "survey.py"
    script.write_text(textwrap.dedent("""\
        import sys, dset
        open(sys.argv[2], "a").write("run\\n")
        with dset.open(sys.argv[1]) as ds:
            print(dset.check(sys.argv[1]).status, len(ds))
        """))
    done = subprocess.run([sys.executable, str(script), str(demo_path), str(runs)],
                          capture_output=True, text=True, timeout=120)
    assert done.stdout.split() == ["0", "7"], done.stderr
    assert runs.read_text() == "run\n"
