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


@pytest.fixture(scope="module")
def many_lost(tmp_path_factory):
    """A file of 40 records whose every length word is impossible (not a
    multiple of 4): more detail lines than a screenful."""
    path = tmp_path_factory.mktemp("lost") / "many.dset"
    with dset.open(path, "create") as ds:
        for n in range(40):
            ds.append({"AID_technique": "F_XPS", "AID_region_name": "r%d" % n,
                       "FID_ordinate_values": [float(n)] * 20})
    data = bytearray(path.read_bytes())
    for version in json.loads(dset.check(path, json=True).report)["versions"]:
        data[version["offset"] + 3] |= 1
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("held", [False, True], ids=["here", "held-open"])
def test_check_passes_the_commands_options_through(many_lost, held):
    """all, report, quiet and json give what the command's options give,
    also when the file is open here and the check runs in a child."""
    def run(**options):
        if not held:
            return dset.check(many_lost, **options)
        with dset.open(many_lost) as ds:
            return ds.check(**options)

    screen = run()
    assert screen.status == 1
    assert "dset check --all shows every line" in screen.report
    every = run(all=True)
    assert every.status == 1 and "--all" not in every.report
    assert len(every.report.splitlines()) > len(screen.report.splitlines()) + 5
    assert every.report.startswith(screen.report.splitlines()[0])
    assert "Dataset Storage Report for" not in every.report
    reported = run(report=True)
    assert "Dataset Storage Report for" in reported.report
    assert reported.report.startswith(screen.report.split("... and ")[0])
    assert run(quiet=True).report == screen.report.splitlines()[0] + "\n"
    counts = json.loads(run(json=True, quiet=True).report)
    assert counts["versions_lost"] > 20 and counts["problems"] == []
    assert len(json.loads(run(json=True).report)["problems"]) == counts["problem_count"]


def test_kinds_and_selection_follow_the_command(demo_path):
    with dset.open(demo_path) as ds:
        assert [r.kind for r in ds] == ["acquisition"] * 4 + ["state", "spec", "config"]
        for selection, numbers in [
            ({}, [1, 2, 3, 4, 5, 6, 7]),
            ({"kind": "acquisition"}, [1, 2, 3, 4]),
            ({"kind": "state"}, [5]),
            ({"kind": "config"}, [7]),
            ({"name": "*map*"}, [2]),
            ({"name": "[CS]*"}, [1, 2, 6, 7]),
            ({"numbers": "2-3,7"}, [2, 3, 7]),
            ({"numbers": "5-", "kind": "acquisition"}, []),
        ]:
            assert [r.number for r in ds.records(**selection)] == numbers, selection
        for bad in [{"kind": "nothing"}, {"numbers": "x-"}]:
            with pytest.raises(ValueError):
                ds.records(**bad)


def test_spectrum_is_the_csv_exports(tmp_path, demo_path):
    out = tmp_path / "spectra.csv"
    dset.export(demo_path, "csv", out)
    with open(out, newline="") as f:
        rows = list(csv.DictReader(f))
    with dset.open(demo_path) as ds:
        spectra = {}
        for record in ds:
            try:
                spectra[record.number] = record.spectrum()
            except ValueError:
                pass
        ordinate = ds[1].raw["FID_ordinate_values"]
        with pytest.raises(ValueError, match="record 7"):
            ds[7].spectrum()
    assert sorted(spectra) == sorted({int(r["record"]) for r in rows})
    for number, (abscissa, counts) in spectra.items():
        mine = [r for r in rows if int(r["record"]) == number]
        assert abscissa.dtype == counts.dtype == np.float64
        np.testing.assert_array_equal(abscissa, [float(r["abscissa"]) for r in mine])
        np.testing.assert_array_equal(counts, [float(r["ordinate"]) for r in mine])
    energy, counts = spectra[1]
    np.testing.assert_array_equal(counts, ordinate)
    np.testing.assert_array_equal(energy, 1100 - 25 * np.arange(40))


def test_export_jsonl_agrees_with_the_records(tmp_path, demo_path):
    out = tmp_path / "all.jsonl"
    dset.export(demo_path, "jsonl", out, kind="acquisition")
    lines = [json.loads(line) for line in out.read_text().splitlines()]
    with dset.open(demo_path) as ds:
        records = ds.records(kind="acquisition")
        assert [(d["number"], d["name"], d["kind"]) for d in lines] == \
            [(r.number, r.name, r.kind) for r in records]
        for d, record in zip(lines, records):
            fields = record.raw.fields()
            assert [(f["id"], f["identifier"]) for f in d["fields"]] == \
                [(f.id, f.identifier) for f in fields]
            for exported, field in zip(d["fields"], fields):
                if field.type in ("int", "double", "char[]"):
                    assert exported["value"] == field.value, field.identifier
                elif field.type == "float":  # written as the shortest text of the float
                    assert np.float32(exported["value"]) == np.float32(field.value)
                elif field.type.startswith("enum") and not field.type.endswith("[]"):
                    assert exported["value"] == str(field.value), field.identifier


def test_export_failure_raises_with_the_exit_status(tmp_path, demo_path):
    with pytest.raises(dset.CommandError) as caught:
        dset.export(tmp_path / "absent.dset", "jsonl", tmp_path / "x.jsonl")
    assert caught.value.code == 2
    with pytest.raises(dset.CommandError):
        dset.export(demo_path, "no-such-format", tmp_path / "x.out")


def test_export_hdf5_arrays_equal_the_views(tmp_path, demo_path):
    h5py = pytest.importorskip("h5py")
    out = tmp_path / "all.h5"
    dset.export(demo_path, "hdf5", out)
    with h5py.File(out, "r") as f, dset.open(demo_path) as ds:
        assert sorted(f) == sorted("record_%d" % r.number for r in ds)
        compared = 0
        for record in ds:
            group = f["record_%d" % record.number]
            for field in record.raw.fields():
                if isinstance(field.value, np.ndarray):
                    np.testing.assert_array_equal(group[field.identifier][()],
                                                  field.value.ravel())
                    compared += 1
            if "spectrum" in group:
                abscissa, ordinate = record.spectrum()
                np.testing.assert_array_equal(group["spectrum/abscissa"][()], abscissa)
                np.testing.assert_array_equal(group["spectrum/ordinate"][()], ordinate)
        assert compared >= 5
