"""Texts in every direction: each byte value 1-255 in record names, text
fields, the identity and the comment, written through the library, read
back unchanged by Python, printed unchanged by recprint (dset show escaping
control characters), and read by each export's own reader as the Latin-1 characters of those bytes
(doc/text.md)."""

import csv
import json
import os
import shutil
import subprocess

import pytest

import dset
from dset import _dset

from conftest import BINARY_DIR, program

ALL = bytes(range(1, 256))
NAME_SIZE = 15  # bytes of a record name in the index
# Bytes that a UTF-8 reader would take for "Café": under the one rule they
# are the four Latin-1 characters "CafÃ©", in Python and in every export.
LOOKS_UTF8 = b"Caf\xc3\xa9"
NAMES = [LOOKS_UTF8 + b" \xe9\xb5"] + \
    [ALL[k:k + NAME_SIZE] for k in range(0, len(ALL), NAME_SIZE)]
IDENTITY, COMMENT = ALL[128:207], ALL[176:255]
SAMPLE = LOOKS_UTF8 + b" " + ALL  # the text field of every record


def _latin1(raw):
    return raw.decode("latin-1")


@pytest.fixture(scope="module")
def every_byte(tmp_path_factory):
    """A dataset whose records are named by the byte values in runs of 15
    and each hold all 255 in a text field, written from bytes."""
    path = tmp_path_factory.mktemp("text") / "bytes.dset"
    with dset.open(path, "create") as ds:
        for name in NAMES:
            ds.append({"AID_technique": "F_XPS", "AID_scan_type": "F_SPECTRUM",
                       "AID_region_name": name, "AID_sample_name": SAMPLE,
                       "AID_spectrum_start": 10.0, "AID_spectrum_step_size": 1.0,
                       "FID_ordinate_values": [1.0, 2.0]})
        ds.set_identity(IDENTITY, COMMENT)
    return path


def test_python_reads_every_byte_back_unchanged(every_byte):
    with dset.open(every_byte) as ds:
        assert [r.name for r in ds] == [_latin1(n) for n in NAMES]
        assert ds.identity == _latin1(IDENTITY) and ds.comment == _latin1(COMMENT)
        assert ds[1].name == "CafÃ© éµ"
        for record in ds:
            obj = record.raw
            assert obj["AID_sample_name"] == _latin1(SAMPLE)
            assert obj.text_bytes("AID_sample_name") == SAMPLE
            assert obj.text_bytes("AID_region_name") == NAMES[record.number - 1]


def test_strings_written_read_back_and_match_bytes_written(tmp_path, every_byte):
    # The same texts written as str give the very same file contents.
    path = tmp_path / "str.dset"
    with dset.open(every_byte) as source, dset.open(path, "create") as ds:
        for record in source:
            ds.append(record.raw.to_dict())
        ds.set_identity(source.identity, source.comment)
    with dset.open(every_byte) as a, dset.open(path) as b:
        assert [r.raw.dump() for r in a] == [r.raw.dump() for r in b]
        assert (a.identity, a.comment) == (b.identity, b.comment)


def test_file_with_every_byte_checks_sound(every_byte):
    # A text stored from bytes carries its NUL: index and record agree.
    result = dset.check(every_byte)
    assert result.ok, result.report + result.messages


def _escaped(raw, keep_lines):
    """What dset show prints for stored bytes: control characters escaped
    (\\n, \\t, \\r, \\xHH; line breaks and tabs kept in field lines) so a text
    cannot drive the terminal, every other byte as stored."""
    out = bytearray()
    for c in raw:
        if c >= 0x20 and c != 0x7F or keep_lines and c in b"\n\t":
            out.append(c)
        else:
            out += {0x0A: b"\\n", 0x09: b"\\t", 0x0D: b"\\r"}.get(c, b"\\x%02x" % c)
    return bytes(out)


@pytest.mark.parametrize("command", ["recprint", "show"])
def test_dumps_print_the_stored_bytes(every_byte, command):
    if command == "recprint":
        args = [program("recprint"), str(every_byte), "ALL"]
        shown = lambda raw, keep_lines: raw  # noqa: E731 - recprint prints bytes as stored
    else:
        if not _dset.HAVE_TOOL:
            pytest.skip("built without the command")
        args = [os.path.join(BINARY_DIR, "cli", "dset"), "show", str(every_byte)]
        shown = _escaped
    out = subprocess.run(args, capture_output=True, check=True).stdout
    assert out.count(b"13 Sample name             = " + shown(SAMPLE, True) + b"\n") == len(NAMES)
    for number, name in enumerate(NAMES, 1):
        heading = (b"Object name               = %s/%d\n" % (name, number)
                   if command == "recprint"
                   else b"== record %d: %s (" % (number, shown(name, False)))
        assert heading in out, (number, name)
    if command == "recprint":
        assert b"Dataset Comment           = " + COMMENT + b"\n" in out


def _command(*args):
    path = os.path.join(BINARY_DIR, "cli", "dset")
    return subprocess.run([path] + [str(a) for a in args], capture_output=True, check=True)


# Each reader exports `source` into `folder` and reads it back with the
# format's own reader: (record names, the sample name of each record or
# None, (identity, comment) or None where the format has no place for them).

def _jsonl(source, folder):
    dset.export(source, "jsonl", folder / "out.jsonl")
    with open(folder / "out.jsonl", encoding="utf-8") as f:
        lines = [json.loads(line) for line in f]
    texts = [next(f["value"] for f in r["fields"] if f["identifier"] == "AID_sample_name")
             for r in lines]
    return [r["name"] for r in lines], texts, None


def _ls_json(source, folder):
    out = _command("ls", source, "--json").stdout.decode("utf-8")
    lines = [json.loads(line) for line in out.split("\n") if line]
    assert [r["full_name"] for r in lines] == [r["name"] for r in lines]
    return [r["name"] for r in lines], None, None


def _csv(source, folder):
    dset.export(source, "csv", folder / "out.csv", field="AID_sample_name")
    with open(folder / "out.csv", encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f))
    return [r["name"] for r in rows], [r["value"] for r in rows], None


def _hdf5(layout):
    def read(source, folder):
        h5py = pytest.importorskip("h5py")
        out = folder / "out.h5"
        _command("export", source, "-f", "hdf5", "--layout", layout, "-o", out)
        with h5py.File(out, "r") as f:
            if layout == "stacked":
                columns = [f["spectra/data"][c] for c in ("name", "AID_sample_name")]
                csets = {c.id.get_type().get_cset() for c in columns}
                # asstr() decodes by the declared character set.
                names, texts = (list(c.asstr()[()]) for c in columns)
            else:
                entries = [f["record_%d" % n] for n in range(1, len(NAMES) + 1)]
                csets = {e.attrs.get_id(a).get_type().get_cset()
                         for e in entries for a in ("name", "AID_sample_name")}
                names = [e.attrs["name"].decode("utf-8") for e in entries]
                texts = [e.attrs["AID_sample_name"].decode("utf-8") for e in entries]
            csets |= {f.attrs.get_id(a).get_type().get_cset() for a in ("identity", "comment")}
            assert csets == {h5py.h5t.CSET_UTF8}
            header = tuple(f.attrs[a].decode("utf-8") for a in ("identity", "comment"))
        return names, texts, header
    return read


def _vamas(source, folder):
    if shutil.which("xyconv") is None:
        pytest.skip("xyconv, the VAMAS reader, is not installed")
    out = folder / "out.vms"
    dset.export(source, "vamas", out)
    with open(out, "rb") as f:
        lines = f.read().decode("utf-8").split("\n")
    read = subprocess.run(["xyconv", "-t", "vamas", str(out), "-"], capture_output=True,
                          check=True).stdout.decode("utf-8")
    names, texts = [], []
    # Only a line feed ends a line: the other breaks are the texts' own.
    for line in read.split("\n"):
        if line.startswith("### block #"):
            names.append(line.split(" ", 3)[3])
        elif line.startswith("# sample identifier: "):
            texts.append(line[len("# sample identifier: "):])
    return names, texts, (lines[4], lines[6])  # the header's identifier and comment


def _one_line(raw):
    # VAMAS holds one value per line: a line break inside a text is a space.
    return _latin1(raw).replace("\n", " ").replace("\r", " ")


@pytest.mark.parametrize("reader,chars", [
    (_jsonl, _latin1), (_ls_json, _latin1), (_csv, _latin1), (_hdf5("records"), _latin1),
    (_hdf5("stacked"), _latin1), (_vamas, _one_line),
], ids=["jsonl", "ls-json", "csv", "hdf5", "hdf5-stacked", "vamas"])
def test_outputs_for_programs_read_as_the_latin1_characters(tmp_path, every_byte, reader, chars):
    if not _dset.HAVE_TOOL:
        pytest.skip("built without the command")
    names, texts, header = reader(every_byte, tmp_path)
    assert names == [chars(n) for n in NAMES]
    if texts is not None:
        assert texts == [chars(SAMPLE)] * len(NAMES)
    if header is not None:
        assert header == (chars(IDENTITY), chars(COMMENT))


def test_hdf5_table_column_holds_whole_utf8_texts(tmp_path):
    # An array of flat OBJECTs is one compound dataset; its text column is
    # as wide as the longest text in UTF-8, which is longer than stored.
    h5py = pytest.importorskip("h5py")
    if not _dset.HAVE_TOOL:
        pytest.skip("built without the command")
    names = [LOOKS_UTF8, ALL]
    with dset.open(tmp_path / "t.dset", "create") as ds:
        ds.append({"AID_region_name": "table",
                   "FID_position_table": [{"FID_position_name": n} for n in names]})
    dset.export(tmp_path / "t.dset", "hdf5", tmp_path / "t.h5")
    with h5py.File(tmp_path / "t.h5", "r") as f:
        table = f["record_1/FID_position_table"]
        assert table.id.get_type().get_member_type(0).get_cset() == h5py.h5t.CSET_UTF8
        assert [row[0].decode("utf-8") for row in table[()]] == [_latin1(n) for n in names]


@pytest.mark.parametrize("option,typed,numbers", [
    ("--name", "*éµ".encode(), [1]),       # UTF-8: the characters of the stored bytes
    ("--name", "CafÃ©*".encode(), [1]),    # stored bytes that look like UTF-8, as characters
    ("--name", b"*\xe9\xb5", [1]),         # a Latin-1 terminal: the bytes as typed
    ("--name", "Café*".encode(), []),      # "é" is 0xE9; record 1 holds 0xC3 0xA9 there
    ("--name", "5 €*".encode(), []),       # no Latin-1 form: matched, and said, as typed
    ("--where", 'AID_region_name ~ "*éµ"'.encode(), [1]),
    ("--where", 'AID_sample_name ~ "CafÃ© *"'.encode(), list(range(1, len(NAMES) + 1))),
])
def test_what_the_user_types_matches_the_stored_texts(every_byte, option, typed, numbers):
    if not _dset.HAVE_TOOL:
        pytest.skip("built without the command")
    done = subprocess.run([os.path.join(BINARY_DIR, "cli", "dset"), "ls", str(every_byte),
                           "--json", option, typed], capture_output=True)
    listed = [json.loads(line)["number"] for line in done.stdout.decode("utf-8").split("\n")
              if line]
    assert listed == numbers, done.stderr
    if not numbers:  # said as typed
        assert b"no record matches " + option.encode() + b" '" + typed + b"'" in done.stderr


# ---- writing: what the encoding cannot store, NULs, lengths ----

def test_latin1_refuses_characters_above_ff_at_write_time(tmp_path):
    with dset.open(tmp_path / "a.dset", "create") as ds:
        with pytest.raises(TypeError, match="cannot be stored in latin-1"):
            ds.append({"AID_region_name": "5 \u20ac"})
        with pytest.raises(TypeError, match="cannot be stored"):
            ds.set_identity("\u03a9")
        assert len(ds) == 0


@pytest.mark.parametrize("value", ["a\0b", b"a\0b", b"\0"])
def test_a_nul_inside_a_text_is_refused_not_cut(value):
    obj = dset.Object()
    with pytest.raises(ValueError, match="NUL"):
        obj["AID_region_name"] = value
    assert "AID_region_name" not in obj


def test_identity_and_comment_refuse_more_than_79_bytes(tmp_path):
    with dset.open(tmp_path / "a.dset", "create") as ds:
        ds.set_identity("é" * 79, "ü" * 79)  # one byte each in Latin-1
        assert ds.identity == "é" * 79 and ds.comment == "ü" * 79
        for identity, comment in [("é" * 80, None), (None, "x" * 80), ("a\0b", None)]:
            with pytest.raises(ValueError):
                ds.set_identity(identity, comment)
        assert ds.identity == "é" * 79 and ds.comment == "ü" * 79


def test_utf8_encoding_stores_utf8_and_reads_other_bytes_exactly(tmp_path):
    path = tmp_path / "u.dset"
    with dset.open(path, "create", encoding="utf-8") as ds:
        ds.append({"AID_region_name": "5 \u20ac"})
        ds.append({"AID_region_name": b"Caf\xe9"})  # not UTF-8
        ds.set_identity("Ω lab")
    with dset.open(path, encoding="UTF8") as ds:
        assert ds.encoding == "utf-8"
        assert ds[1].name == "5 \u20ac" and ds.identity == "Ω lab"
        assert ds[1].raw.text_bytes("AID_region_name") == "5 \u20ac".encode()
        obj = ds[2].raw
        assert obj["AID_region_name"] == "Caf\udce9"
    # The surrogate escape writes back as the byte it came from.
    with dset.open(path, "w", encoding="utf-8") as ds:
        again = ds.new_object({"AID_region_name": obj["AID_region_name"]})
        ds.append(again)
        assert ds[3].raw.text_bytes("AID_region_name") == b"Caf\xe9"
    with dset.open(path) as ds:  # Latin-1 reads the UTF-8 bytes as they are
        assert ds[1].name == "5 \u00e2\u0082\u00ac"


def test_objects_of_another_encoding_are_not_mixed(tmp_path):
    with dset.open(tmp_path / "m.dset", "create", encoding="utf-8") as ds:
        with pytest.raises(ValueError, match="latin-1"):
            ds.append(dset.from_dict({"AID_region_name": "x"}))
    with dset.open(tmp_path / "m.dset", "w", encoding="UTF8") as ds:
        assert ds.append(dset.Object("utf_8")) == 1  # one codec, however spelt
        assert dset.Object("ISO-8859-1").encoding == "latin-1"
    for make in (lambda: dset.open(tmp_path / "m.dset", encoding="no-such-codec"),
                 lambda: dset.Object("no-such-codec")):
        with pytest.raises(ValueError, match="unknown text encoding"):
            make()


# ---- paths ----

def test_paths_with_undecodable_bytes_open_and_report_their_name(tmp_path):
    folder = os.path.join(os.fsencode(tmp_path), b"d\xff\xfe")
    os.mkdir(folder)
    path = os.path.join(folder, b"x.dset")
    with dset.open(path, "create") as ds:
        ds.append({"AID_region_name": "r"})
        assert os.fsencode(ds.path) == path
        assert repr(ds.path) in repr(ds) and "d\udcff\udcfe" in ds.path
    with dset.open(os.fsdecode(path)) as ds:
        assert len(ds) == 1
    with pytest.raises(dset.MissingFileError, match=r"d\\udcff\\udcfe/absent"):
        dset.open(os.path.join(folder, b"absent.dset"))


def test_a_nul_in_a_path_is_refused(tmp_path, demo_path):
    for path in [str(demo_path) + "\0x", os.fsencode(demo_path) + b"\0"]:
        with pytest.raises(ValueError, match="NUL"):
            dset.open(path)
        if _dset.HAVE_TOOL:
            with pytest.raises(ValueError, match="NUL"):
                dset.check(path)


def test_a_file_name_that_is_not_utf8_stays_utf8_in_the_exports(tmp_path):
    h5py = pytest.importorskip("h5py")
    if not _dset.HAVE_TOOL:
        pytest.skip("built without the command")
    folder = os.path.join(os.fsencode(tmp_path), b"M\xfcller")
    os.mkdir(folder)
    path = os.path.join(folder, b"x.dset")
    with dset.open(path, "create") as ds:
        ds.append({"AID_technique": "F_XPS", "AID_region_name": "r",
                   "AID_spectrum_start": 10.0, "AID_spectrum_step_size": 1.0,
                   "FID_ordinate_values": [1.0, 2.0]})
    dset.export(path, "hdf5", tmp_path / "x.h5")
    dset.export(path, "vamas", tmp_path / "x.vms")
    shown = os.path.join(os.fsencode(tmp_path), b"M\xc3\xbcller", b"x.dset").decode("utf-8")
    with h5py.File(tmp_path / "x.h5", "r") as f:
        assert f.attrs["file_name"].decode("utf-8") == shown
    with open(tmp_path / "x.vms", "rb") as f:
        assert f.read().decode("utf-8").split("\n")[4] == shown  # no identity: the file's name


def test_check_json_names_a_damaged_record_in_utf8(tmp_path):
    path = tmp_path / "cut.dset"
    with dset.open(path, "create") as ds:
        ds.append({"AID_technique": "F_XPS", "AID_scan_type": "F_SPECTRUM",
                   "AID_region_name": "Probe Müller", "AID_spectrum_start": 1.0,
                   "AID_spectrum_step_size": 1.0, "FID_ordinate_values": [1.0] * 50})
    data = path.read_bytes()
    path.write_bytes(data[:-20])  # the file now ends inside the record
    done = subprocess.run([os.path.join(BINARY_DIR, "cli", "dset"), "check", "--json", str(path)],
                          capture_output=True)
    assert done.returncode == 1, done.stderr
    report = json.loads(done.stdout)
    assert [p["name"] for p in report["problems"]] == ["Probe Müller"]
