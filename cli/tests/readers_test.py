"""The outputs of `dset export`, `dset ls --json` and `dset check --json`
read with independent readers (json, csv, numpy, h5py, h5dump, silx's
NXdata reader and xylib's xyconv) and compared value by value with what the
library reads, as dumped raw by cli_fixture."""
import csv
import io
import json
import math
import os
import subprocess

import h5py
import numpy as np
import pytest
from silx.io import nxdata

DSET = os.environ["DSET_CLI"]
FIXTURE = os.environ["DSET_FIXTURE"]
MAKE_DEMO = os.environ.get("DSET_MAKE_DEMO", "")

DTYPES = {"char": np.int8, "short": np.int16, "int": np.int32, "float": np.float32,
          "double": np.float64, "uchar": np.uint8, "ushort": np.uint16, "uint": np.uint32,
          "enum": np.int32, "text": np.uint8}


def run(*args, check=True):
    r = subprocess.run([DSET, *args], capture_output=True)
    if check:
        assert r.returncode == 0, r.stderr.decode()
    return r


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """The fixture dataset and the library's values: {(version, record, path): (type, array)}."""
    d = tmp_path_factory.mktemp("readers")
    path = str(d / "f.dset")
    subprocess.run([FIXTURE, "make", path], check=True)
    subprocess.run([FIXTURE, "dump", path, str(d)], check=True)
    values = {}
    for line in open(d / "manifest.txt"):
        version, record, fpath, ftype, count, fname = line.split()
        arr = None
        if fname != "-":
            arr = np.fromfile(d / fname, dtype=DTYPES[ftype])
        values[(version, int(record), fpath)] = (ftype, int(count), arr)
    return {"dir": d, "path": path, "values": values}


def text_of(arr):
    """A stored text's characters: each byte the Latin-1 character of its
    number, as every export writes it (doc/text.md)."""
    return bytes(arr).rstrip(b"\0").decode("latin-1")


def compare_fields(fields, values, version, record, prefix, seen):
    for f in fields:
        fpath = prefix + str(f["id"])
        ftype, count, arr = values[(version, record, fpath)]
        seen.add((version, record, fpath))
        v = f["value"]
        if ftype == "object":
            if f["type"].endswith("[]"):
                assert len(v) == count
                for i, item in enumerate(v):
                    compare_fields(item["fields"], values, version, record,
                                   f"{fpath}[{i}].", seen)
            else:
                compare_fields(v["fields"], values, version, record, fpath + ".", seen)
        elif ftype == "void":
            assert v is None
        elif ftype == "text":
            assert v == text_of(arr), fpath
        elif ftype == "enum":
            got = f["enum"] if isinstance(f["enum"], list) else [f["enum"]]
            assert got == arr.tolist(), fpath
            names = v if isinstance(v, list) else [v]
            assert all(isinstance(n, (str, int)) for n in names)
        else:
            got = v if isinstance(v, list) else [v]
            assert len(got) == len(arr), fpath
            for g, want in zip(got, arr):
                if isinstance(want, np.floating) and math.isnan(want):
                    assert g is None, fpath  # JSON has no NaN
                else:
                    assert arr.dtype.type(g) == want, (fpath, g, want)
                    if ftype == "double":
                        assert float(g) == float(want), (fpath, g, want)


@pytest.mark.parametrize("version", ["raw", "processed"])
def test_jsonl_holds_every_value_the_library_reads(data, version):
    args = ["export", data["path"], "-f", "jsonl"] + (["--processed"] if version == "processed" else [])
    out = run(*args).stdout.decode("utf-8")
    lines = out.splitlines()
    assert len(lines) == 4
    seen = set()
    for line in lines:
        rec = json.loads(line)
        assert set(rec) == {"number", "name", "version", "kind", "fields"}
        compare_fields(rec["fields"], data["values"], version, rec["number"], "", seen)
        for f in rec["fields"]:
            assert set(f) >= {"id", "identifier", "description", "type", "units", "value"}
    expected = {k for k in data["values"] if k[0] == version}
    assert seen == expected


def test_jsonl_numbers_are_the_shortest_text(data):
    out = run("export", data["path"], "-f", "jsonl", "1").stdout.decode()
    assert '"value":[0.1,1e-30,3.4028235e+38,-0,1.1754944e-38,1e-45,123456.79,-7.5,16777216,3.1415927]' in out
    rec = json.loads(out)
    names = {f["identifier"]: f for f in rec["fields"]}
    assert names["AID_technique"]["value"] == "F_XPS" and names["AID_technique"]["enum"] == 3
    assert names["AID_spectrum_start"]["units"] == "eV"
    assert names["AID_sample_name"]["value"] == "Si wafer, \"clean\"\n\u00b5-area \\ tab\t"
    assert rec["name"] == "Survey, \"A\"" and rec["kind"] == "acquisition"


def test_csv_spectra_match_the_library(data):
    out = run("export", data["path"], "-f", "csv").stdout.decode()
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == ["record", "name", "abscissa", "ordinate"]
    by_record = {}
    for r in rows[1:]:
        by_record.setdefault(int(r[0]), []).append(r)
    assert sorted(by_record) == [1, 2]  # 3 and 4 hold no spectrum
    v = data["values"]
    y1 = v[("raw", 1, "12")][2]
    start, step = v[("raw", 1, "3")][2][0], v[("raw", 1, "4")][2][0]
    assert [r[1] for r in by_record[1]] == ["Survey, \"A\""] * len(y1)
    for i, r in enumerate(by_record[1]):
        assert float(r[2]) == float(start) + i * float(step)
        assert np.float32(r[3]) == y1[i] or (y1[i] == 0 and float(r[3]) == 0)
    x2, y2 = v[("raw", 2, "11")][2], v[("raw", 2, "12")][2]
    got = np.array([[float(r[2]), float(r[3])] for r in by_record[2]])
    assert np.array_equal(got[:, 0], x2)
    assert np.array_equal(got[:, 1].astype(np.float32), y2)


@pytest.mark.parametrize("field", ["FID_map_counts", "32", "0x20"])
def test_csv_field_exports_one_array(data, field):
    out = run("export", data["path"], "-f", "csv", "--field", field).stdout.decode()
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == ["record", "name", "index", "value"]
    assert [int(r[3]) for r in rows[1:]] == data["values"][("raw", 4, "32")][2].tolist()
    assert {r[0] for r in rows[1:]} == {"4"}


@pytest.fixture(scope="module")
def h5(data):
    path = str(data["dir"] / "f.h5")
    run("export", data["path"], "-f", "hdf5", "-o", path)
    with h5py.File(path, "r") as f:
        yield f


def text(value):
    """An HDF5 text attribute as str (the export writes fixed-length strings,
    which h5py reads as bytes)."""
    return value.decode("utf-8") if isinstance(value, bytes) else value


def test_hdf5_holds_the_records_in_nexus_layout(data, h5):
    v = data["values"]
    assert text(h5.attrs["NX_class"]) == "NXroot"
    assert sorted(h5) == ["record_1", "record_2", "record_3", "record_4"]
    # Creation order is tracked, so viewers can list records by number.
    for group in (h5["/"], h5["record_1"]):
        assert group.id.get_create_plist().get_link_creation_order() & h5py.h5p.CRT_ORDER_TRACKED
    for name in h5:
        assert text(h5[name].attrs["NX_class"]) == "NXentry"
    r1 = h5["record_1"]
    assert text(r1.attrs["AID_technique"]) == "F_XPS"
    assert r1.attrs["AID_spectrum_start"] == v[("raw", 1, "3")][2][0]
    assert text(r1.attrs["AID_spectrum_start_units"]) == "eV"
    assert text(r1.attrs["AID_sample_name"]) == text_of(v[("raw", 1, "13")][2])
    assert np.array_equal(r1["FID_ordinate_values"][()], v[("raw", 1, "12")][2])
    # 12 KB of floats: contiguous, neither chunked nor compressed.
    middle = h5["record_2"]["FID_ordinate_values"]
    assert middle.chunks is None and middle.compression is None
    assert np.array_equal(middle[()], v[("raw", 2, "12")][2])
    r4 = h5["record_4"]
    assert np.array_equal(r4["FID_map_counts"][()], v[("raw", 4, "32")][2])
    assert [s.decode() if isinstance(s, bytes) else s for s in r4["CID_techniques_available"][()]] == ["F_XPS", "F_AES", "99"]
    assert text(r4["FID_multipoint"].attrs["NX_class"]) == "NXcollection"
    assert r4["FID_multipoint"].attrs["FID_xcoord"] == 2.5
    table = r4["FID_position_table"][()]
    assert table.dtype.names == ("FID_xcoord", "FID_position_name")
    assert table["FID_xcoord"].tolist() == [12.5, 13.5]
    assert [t.decode() for t in table["FID_position_name"]] == ["P1", "P2"]
    assert r4.attrs["FID_aborted"] == 1
    assert "spectrum" not in h5["record_3"] and "spectrum" not in r4
    assert "map" not in h5["record_3"] and "map" not in h5["record_1"]


def test_silx_finds_a_map_as_an_image(data, h5):
    r4 = h5["record_4"]
    assert text(r4.attrs["default"]) == "map"
    nx = nxdata.NXdata(r4["map"])
    assert nx.is_valid and nx.is_image
    counts = data["values"][("raw", 4, "32")][2]
    assert np.array_equal(nx.signal[()], counts.reshape(2, 2))


def test_silx_finds_each_spectrum_without_being_told(data, h5):
    v = data["values"]
    default = nxdata.get_default(h5)
    assert default is not None and default.is_valid
    assert np.array_equal(default.signal[()], v[("raw", 1, "12")][2])
    for record in (1, 2):
        entry = h5[f"record_{record}"]
        assert text(entry.attrs["default"]) == "spectrum"
        nx = nxdata.NXdata(entry["spectrum"])
        assert nx.is_valid
        assert np.array_equal(nx.signal[()], v[("raw", record, "12")][2])
        x = nx.axes[0][()]
        if record == 2:
            assert np.array_equal(x, v[("raw", 2, "11")][2])
        else:
            start, step = v[("raw", 1, "3")][2][0], v[("raw", 1, "4")][2][0]
            assert np.array_equal(x, start + np.arange(len(x)) * step)
    assert text(h5["record_1"]["spectrum"]["ordinate"].attrs["units"]) == "counts/s"
    assert text(h5["record_1"]["spectrum"]["abscissa"].attrs["units"]) == "eV"


def test_h5dump_reads_the_file(data, h5):
    r = subprocess.run(["h5dump", "-d", "/record_1/spectrum/ordinate", h5.filename],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "DATASET \"/record_1/spectrum/ordinate\"" in r.stdout
    assert "1e-30" in r.stdout.replace("1e-030", "1e-30")


def xyconv_blocks(path):
    r = subprocess.run(["xyconv", "-t", "vamas", path, "-"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    blocks, current = [], None
    for line in r.stdout.splitlines():
        if line.startswith("### block"):
            current = {"name": line.split(" ", 3)[3], "meta": {}, "xy": []}
            blocks.append(current)
        elif current is not None and line.startswith("# ") and ": " in line:
            key, _, value = line[2:].partition(": ")
            current["meta"][key] = value
        elif current is not None and line and not line.startswith("#"):
            current["xy"].append([float(t) for t in line.split()])
    return blocks


def test_vamas_reads_back_with_the_same_numbers(data):
    path = str(data["dir"] / "f.vms")
    r = run("export", data["path"], "-f", "vamas", "-o", path)
    assert b"abscissa not evenly spaced" in r.stderr  # record 2 is left out, with a word
    blocks = xyconv_blocks(path)
    assert len(blocks) == 1
    b = blocks[0]
    v = data["values"]
    y = v[("raw", 1, "12")][2].astype(np.float64)
    start, step = v[("raw", 1, "3")][2][0], v[("raw", 1, "4")][2][0]
    xy = np.array(b["xy"])
    assert len(xy) == len(y)
    # xyconv prints six decimals; within that the numbers agree.
    assert np.allclose(xy[:, 0], start + np.arange(len(y)) * step, rtol=1e-9, atol=1e-6)
    assert np.allclose(xy[:, 1], y, rtol=1e-6, atol=1e-6)
    assert b["meta"]["tech"] == "XPS"
    assert b["meta"]["abscissa label"] == "Binding Energy"
    assert float(b["meta"]["source energy"]) == 1486.6
    # The file's own text reads back to the very same floats.
    lines = open(path).read().splitlines()
    assert lines[-1] == "end of experiment"
    values = lines[-1 - len(y):-1]
    assert np.array_equal(np.array([np.float32(t) for t in values]), v[("raw", 1, "12")][2])
    assert lines[-4 - len(y)] == str(len(y))  # the number of ordinate values, then min and max


def test_ls_and_check_json_parse(data):
    lines = run("ls", data["path"], "--json").stdout.decode().splitlines()
    recs = [json.loads(l) for l in lines]
    assert [r["number"] for r in recs] == [1, 2, 3, 4]
    assert recs[0]["processed"] is True and len(recs[0]["versions"]) == 2
    assert recs[2]["kind"] == "state"
    # What each record is, beside its storage.
    assert recs[0]["full_name"] == "Survey, \"A\"" and recs[0]["technique"] == "XPS"
    assert recs[0]["abscissa"] == {"first": 1486.6, "last": 1486.6 - 9 * 0.1, "units": "eV",
                                   "label": "Binding Energy"}
    assert recs[0]["points"] == 10 and recs[0]["shape"] is None
    assert recs[1]["abscissa"]["first"] == 100.0 and recs[1]["points"] == 3000
    assert recs[2]["points"] is None and recs[2]["abscissa"] is None and recs[2]["date"] is None
    processed = json.loads(run("ls", data["path"], "1", "--json", "--processed").stdout)
    assert processed["points"] == 3 and processed["abscissa"]["first"] == 1000.0
    fields = [json.loads(l) for l in run("fields", "--json", "technique").stdout.decode().splitlines()]
    technique = [f for f in fields if f["identifier"] == "AID_technique"][0]
    assert technique["type"] == "enum" and technique["values"]["F_XPS"] == 3
    assert [r["number"] for r in map(json.loads, run("ls", data["path"], "--json", "--kind", "state").stdout.decode().splitlines())] == [3]
    report = json.loads(run("check", data["path"], "--json").stdout)
    assert report["sound"] is True and report["records"] == 4 and report["readable"] == 4
    assert report["problems"] == []


@pytest.mark.skipif(not MAKE_DEMO, reason="make_demo not built")
def test_every_subcommand_works_on_the_example(tmp_path):
    demo = str(tmp_path / "demo.dset")
    subprocess.run([MAKE_DEMO, demo], check=True, capture_output=True)
    for args in (["info", demo], ["ls", demo], ["show", demo, "1", "--limit", "4"],
                 ["check", demo]):
        assert run(*args).stdout
    spectra = {r[0] for r in csv.reader(io.StringIO(run("export", demo, "-f", "csv").stdout.decode()))} - {"record"}
    for line in run("export", demo, "-f", "jsonl").stdout.decode().splitlines():
        json.loads(line)
    vms = str(tmp_path / "demo.vms")
    run("export", demo, "-f", "vamas", "-o", vms)
    assert len(xyconv_blocks(vms)) == len(spectra)
    run("export", demo, "-f", "hdf5", "-o", str(tmp_path / "demo.h5"))
    with h5py.File(tmp_path / "demo.h5", "r") as f:
        assert nxdata.get_default(f).is_valid
    out = str(tmp_path / "recovered.dset")
    assert run("recover", demo, out).returncode == 0
    for extra in ([], ["--processed"]):
        got = [json.loads(l) for l in run("export", out, "-f", "jsonl", *extra).stdout.splitlines()]
        want = [json.loads(l) for l in run("export", demo, "-f", "jsonl", *extra).stdout.splitlines()]
        assert [(r["number"], r["name"], r["fields"]) for r in got] == \
            [(r["number"], r["name"], r["fields"]) for r in want]


def test_show_prints_the_chosen_version_under_one_heading(data):
    # show prints the stored bytes: Latin-1.
    raw = run("show", data["path"], "1").stdout.decode("latin-1")
    proc = run("show", data["path"], "1", "--processed").stdout.decode("latin-1")
    assert raw.count("== record 1: Survey, \"A\"") == 1 and "version 0" in raw
    assert "Ordinate values" in raw and "30.125" not in raw
    assert "{10.5, 20.25, 30.125}" in proc
    short = run("show", data["path"], "2", "--limit", "4").stdout.decode()
    assert "2996 unprinted elements" in short
    quiet = run("check", data["path"], "-q").stdout.decode()
    assert quiet.splitlines() == [f"{data['path']}: 4 records, 4 readable, 0 problems; storage consistent; sound"]


def doc_examples(path):
    """The (command, expected output) pairs of the ```console blocks of a
    document: each "$ " line, and the lines after it up to the next."""
    examples, command, inside = [], None, False
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.startswith("```console"):
            inside = True
        elif line.startswith("```") and inside:
            inside = False
            command = None
        elif inside and line.startswith("$ "):
            command = [line[2:], []]
            examples.append(command)
        elif inside and command is not None:
            command[1].append(line)
    return examples


@pytest.mark.skipif(not MAKE_DEMO, reason="the example program is not built")
def test_jq_one_liners_of_the_jsonl_document_give_what_it_shows(tmp_path):
    doc = os.path.join(os.path.dirname(__file__), "..", "..", "doc", "dset-jsonl.md")
    examples = doc_examples(doc)
    assert len(examples) >= 5
    subprocess.run([os.path.abspath(MAKE_DEMO), str(tmp_path / "demo.dset")], check=True,
                   capture_output=True)
    env = dict(os.environ,
               PATH=os.path.dirname(os.path.abspath(DSET)) + os.pathsep + os.environ["PATH"])
    for command, expected in examples:
        r = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=tmp_path, env=env,
                           capture_output=True, text=True)
        assert r.returncode == 0, (command, r.stderr)
        assert r.stdout.splitlines() == expected, command


@pytest.fixture(scope="module")
def vamas_data(tmp_path_factory):
    d = tmp_path_factory.mktemp("vamas")
    path = str(d / "v.dset")
    subprocess.run([FIXTURE, "vamas", path], check=True)
    return {"dir": d, "path": path}


def test_vamas_keeps_the_records_set_up_and_says_what_it_filled_in(vamas_data):
    path = str(vamas_data["dir"] / "v.vms")
    r = run("export", vamas_data["path"], "-f", "vamas", "-o", path)
    err = r.stderr.decode()
    # Non-finite values and a missing abscissa keep a spectrum out, each said.
    assert "record 2: ordinate value nan at point 1 is not a finite number; left out" in err
    assert "record 3: abscissa value inf at point 2 is not a finite number; left out" in err
    assert "record 4: no abscissa in the record (--index-abscissa" in err
    assert "written as defaults: institution," in err
    text = open(path).read()
    assert "nan" not in text.lower() and "inf" not in text.lower()
    assert max(len(line) for line in text.splitlines()) <= 80
    blocks = xyconv_blocks(path)  # the reader takes the whole file
    assert [b["name"] for b in blocks] == ["Si 2p", "Odd date"]
    m = blocks[0]["meta"]
    assert m["date_time"] == "2024-03-01 10:15:00 +0000"
    assert m["analysis source label"] == "Al K-alpha"
    assert float(m["source energy"]) == 1486.6
    assert float(m["analysis source strength"]) == 150
    assert m["analyser mode"] == "FAT"
    assert float(m["analyser pass energy or retard ratio or mass resolution"]) == 20
    assert float(m["analyser work function or acceptance energy of atom or ion"]) == 4.5
    assert float(m["signal collection time"]) == 0.2
    assert m["species label"] == "Si"
    assert m["transition or charge state label"] == "2p"
    assert np.allclose(np.array(blocks[0]["xy"]), [[110, 100], [109.75, 250], [109.5, 180]])
    header = open(path).read().splitlines()[:4]
    assert header[2:4] == ["Bench 7", "demo"]  # instrument model, operator
    # The block of a record without these values says so in its comment.
    odd = text[text.index("Odd date"):]
    assert "date as recorded: last Tuesday" in odd
    assert "defaults written:" in odd and "date and time" in odd
    assert blocks[1]["meta"]["date_time"].startswith("1970-01-01")


def test_vamas_index_abscissa_on_request(vamas_data):
    path = str(vamas_data["dir"] / "index.vms")
    run("export", vamas_data["path"], "-f", "vamas", "-o", path, "--index-abscissa")
    blocks = xyconv_blocks(path)
    line = [b for b in blocks if b["name"] == "O 1s line"]
    assert len(line) == 1
    assert line[0]["meta"]["abscissa label"] == "Point"
    assert np.array_equal(np.array(line[0]["xy"]), [[0, 5], [1, 6], [2, 7], [3, 8]])
    assert "abscissa: point numbers" in open(path).read()


@pytest.mark.parametrize("layout", ["", "long", "rows"])
def test_csv_of_a_map_long_or_by_line(vamas_data, layout):
    args = ["export", vamas_data["path"], "6", "-f", "csv"] + (["--layout", layout] if layout else [])
    rows = list(csv.reader(io.StringIO(run(*args).stdout.decode())))
    counts = [[1, 2, 3], [4, 5, 6]]  # 2 lines of 3 points
    if layout == "rows":
        assert rows[0] == ["record", "name", "y", "x0", "x1", "x2"]
        assert [[int(v) for v in r[3:]] for r in rows[1:]] == counts
        assert [r[2] for r in rows[1:]] == ["0", "1"]
    else:
        assert rows[0] == ["record", "name", "x", "y", "value"]
        got = {(int(r[2]), int(r[3])): int(r[4]) for r in rows[1:]}
        assert got == {(x, y): counts[y][x] for y in range(2) for x in range(3)}
        assert {r[1] for r in rows[1:]} == {"Map"}


def test_csv_keeps_one_shape_per_table_and_says_which_records_it_left_out(vamas_data):
    r = run("export", vamas_data["path"], "-f", "csv")
    rows = list(csv.reader(io.StringIO(r.stdout.decode())))
    assert rows[0] == ["record", "name", "abscissa", "ordinate"]
    assert sorted({int(row[0]) for row in rows[1:]}) == [1, 2, 3, 5]  # CSV has text for NaN
    err = r.stderr.decode()
    assert "map 6 left out: this table holds spectra" in err
    assert "record 4: no abscissa in the record" in err
    r = run("export", vamas_data["path"], "-f", "csv", "--layout", "stacked", check=False)
    assert r.returncode == 2 and b"no layout 'stacked' for the csv format (long,rows)" in r.stderr
