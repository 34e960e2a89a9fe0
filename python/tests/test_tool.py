"""The calls that run the dset command's code: check, export, selection of
records, kinds and spectra. Outputs are read back with their own readers."""

import csv
import json

import numpy as np
import pytest

import dset
from dset import _dset

pytestmark = pytest.mark.skipif(not _dset.HAVE_TOOL,
                                reason="built without the command library (dset_tool)")


def test_check_reports_sound_damaged_and_missing_files(tmp_path, demo_path):
    sound = dset.check(demo_path)
    assert sound.status == 0 and sound.ok and sound.report
    cut = tmp_path / "cut.dset"
    cut.write_bytes(demo_path.read_bytes()[:-60])
    damaged = dset.check(cut)
    assert damaged.status == 1 and not damaged
    missing = dset.check(tmp_path / "absent.dset")
    assert missing.status == 2 and "absent.dset" in missing.messages


def test_check_json_report_parses(demo_path, tmp_path):
    report = json.loads(dset.check(demo_path, json=True).report)
    assert report
    cut = tmp_path / "cut.dset"
    cut.write_bytes(demo_path.read_bytes()[:-60])
    assert json.loads(dset.check(cut, json=True).report) != report


def test_kinds_and_selection_follow_the_command(demo_path):
    with dset.open(demo_path) as ds:
        assert [r.kind for r in ds] == ["acquisition"] * 4 + ["state", "spec", "config"]
        for selection, numbers in [
            ({}, [1, 2, 3, 4, 5, 6, 7]),
            ({"kind": "acquisition"}, [1, 2, 3, 4]),
            ({"kind": "state"}, [5]),
            ({"kind": "config"}, [7]),
            ({"name": "*map*"}, [2]),
            ({"name": "[CS]*"}, [2, 6, 7]),
            ({"numbers": "2-3,7"}, [2, 3, 7]),
            ({"numbers": "5-", "kind": "acquisition"}, []),
        ]:
            assert [r.number for r in ds.records(**selection)] == numbers, selection
        for bad in [{"kind": "nothing"}, {"numbers": "x-"}]:
            with pytest.raises(ValueError):
                ds.records(**bad)


def test_spectrum_is_the_csv_exports(tmp_path, demo_path):
    out = tmp_path / "survey.csv"
    dset.export(demo_path, "csv", out, numbers="1")
    with open(out, newline="") as f:
        rows = [r for r in csv.reader(f) if r]
    numeric = []
    for row in rows:
        try:
            numeric.append([float(v) for v in row])
        except ValueError:
            continue  # heading rows
    table = np.array(numeric)
    with dset.open(demo_path) as ds:
        energy, counts = ds[1].spectrum()
        ordinate = ds[1].raw["FID_ordinate_values"]
    assert energy.dtype == np.float64 and len(energy) == len(counts) == 40
    np.testing.assert_array_equal(counts, ordinate)
    np.testing.assert_allclose(table[:, -2:], np.column_stack([energy, counts]))
    with dset.open(demo_path) as ds:
        with pytest.raises(ValueError, match="record 7"):
            ds[7].spectrum()


def test_export_jsonl_reads_back_with_json(tmp_path, demo_path):
    out = tmp_path / "all.jsonl"
    dset.export(demo_path, "jsonl", out)
    lines = [json.loads(line) for line in out.read_text().splitlines() if line.strip()]
    assert len(lines) == 7
    assert "Survey" in json.dumps(lines[0]) and "Configuration" in json.dumps(lines[-1])


def test_export_failure_raises_with_the_exit_status(tmp_path, demo_path):
    with pytest.raises(dset.CommandError) as caught:
        dset.export(tmp_path / "absent.dset", "jsonl", tmp_path / "x.jsonl")
    assert caught.value.code == 2
    with pytest.raises(dset.CommandError):
        dset.export(demo_path, "no-such-format", tmp_path / "x.out")
