"""Writing: dicts converted by the dictionary's types, refusals that name the
field, versions and identity, all read back through recprint."""

import errno
import random

import numpy as np
import pytest

import dset
from conftest import assert_matches_dump, parse_dump, recprint


def test_appended_dict_prints_as_expected_with_recprint(tmp_path):
    path = tmp_path / "written.dset"
    with dset.open(path, "create") as ds:
        ds.set_identity("Python test", "Written from Python")
        number = ds.append({
            "AID_technique": "F_AES", "AID_scan_type": 0, "AID_region_name": "From Python",
            "FID_ordinate_values": [1.5, 2, 3e10], "AID_spectrum_start": 100,
            "FID_position_table": [{"FID_xcoord": 1, "FID_position_name": "P"}],
            "FID_colour_array": np.array([0, 255])})
    assert number == 1
    assert recprint(path) == (
        "Dataset filename          = %s\n"
        "Dataset Comment           = Written from Python\n"
        "Object name               = From Python/1\n"
        " 1 Technique             = F_AES\n"
        " 2 Scan type             = F_SPECTRUM\n"
        " 3 Spectrum scan start   = 100 eV\n"
        "12 Ordinate values       = {1.5, 2, 3e+10}\n"
        "37 Acquisition name      = From Python\n"
        "85 Manipulator positions = {\n"
        "    {\n"
        "        14 X-coordinate  = 1 millimetres\n"
        "        97 Position name = P\n"
        "    }\n"
        "}\n"
        "89 Colour array          = {\\000, \\377}\n" % path)


@pytest.mark.parametrize("field,value,dtype,stored", [
    ("FID_ordinate_values", [1, 2.5, 3], np.float32, [1.0, 2.5, 3.0]),    # float array
    ("FID_map_counts", (7, -8, 9), np.int32, [7, -8, 9]),                 # int array
    ("FID_map_counts", np.array([[1, 2, 3], [4, 5, 6]]), np.int32, [[1, 2, 3], [4, 5, 6]]),
    ("FID_map_counts", [4.0, 5.0], np.int32, [4, 5]),                     # whole floats
    ("FID_colour_array", [0, 255], np.uint8, [0, 255]),                   # unsigned char
    ("FID_abscissa_values", np.float32([0.5]), np.float64, [0.5]),        # widened
    ("FID_ordinate_values", [], np.float32, []),                          # empty array
])
def test_arrays_take_the_field_type(field, value, dtype, stored):
    obj = dset.Object()
    obj[field] = value
    got = obj[field]
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, np.array(stored, dtype=dtype))


@pytest.mark.parametrize("field,value,stored", [
    ("AID_spectrum_start", 7, 7.0),                     # double from int
    ("FID_no_abscissa_values", np.int64(40), 40),       # int from numpy
    ("AID_technique", "F_SIMS", 2),                     # enum by name
    ("AID_technique", 4, 4),                            # enum by value
    ("AID_region_name", "Région", "Région"),            # Latin-1 text
    ("CID_techniques_available", ["F_XPS", 0], [3, 0]),  # enum array
])
def test_scalars_texts_and_enums_convert(field, value, stored):
    obj = dset.Object()
    obj[field] = value
    assert obj[field] == stored
    assert type(obj[field]) is type(stored) or isinstance(obj[field], dset.EnumValue) \
        or isinstance(stored, list)


@pytest.mark.parametrize("field,value,error,words", [
    ("FID_ordinate_values", "text", TypeError, "sequence of numbers"),
    ("FID_ordinate_values", [1, "a"], TypeError, "sequence of numbers"),
    ("FID_map_counts", [1.5], TypeError, "whole numbers"),
    ("FID_map_counts", [2**31], TypeError, "from -2147483648"),
    ("FID_colour_array", [256], TypeError, "from 0 to 255"),
    ("FID_no_abscissa_values", "40", TypeError, "integer"),
    ("FID_no_abscissa_values", 2**40, TypeError, "from -2147483648"),
    ("AID_spectrum_start", "1", TypeError, "number"),
    ("AID_technique", "F_NOTHING", KeyError, "not a name of its enum"),
    ("AID_technique", 1.5, TypeError, "integer"),
    ("AID_region_name", 5, TypeError, "text"),
    ("AID_region_name", "\u20ac", TypeError, "cannot be stored in latin-1"),
    ("FID_position_table", [5], TypeError, "Object or a dict"),
    ("FID_position_table", [{"FID_xcoord": "x"}], TypeError, "FID_xcoord"),
    ("no_such_field", 1, KeyError, "no_such_field"),
])
def test_refusals_name_the_field(field, value, error, words):
    obj = dset.Object()
    with pytest.raises(error) as caught:
        obj[field] = value
    text = str(caught.value)
    assert words in text and field in text
    assert field not in obj


def test_refusal_in_append_names_the_field_and_writes_nothing(tmp_path):
    with dset.open(tmp_path / "refused.dset", "create") as ds:
        with pytest.raises(TypeError, match="'FID_ordinate_values'"):
            ds.append({"AID_region_name": "x", "FID_ordinate_values": ["a"]})
        with pytest.raises(KeyError, match="F_NONE"):
            ds.append({"AID_technique": "F_NONE"})
        assert len(ds) == 0


def test_versions_reset_and_identity(tmp_path, demo_path):
    path = tmp_path / "versions.dset"
    path.write_bytes(demo_path.read_bytes())
    with dset.open(path, "w") as ds:
        obj = ds[2].raw
        obj["FID_map_counts"] = np.arange(64).reshape(8, 8)
        ds.write_processed(2, obj)
        assert obj.objno == 2 and obj.version == 1
        assert ds[2].has_processed
        np.testing.assert_array_equal(ds[2].processed["FID_map_counts"].ravel(), np.arange(64))
        assert ds[2].raw["FID_map_counts"][0, 1] == 100
        raw = ds[3].raw
        raw["AID_region_name"] = "Renamed"
        ds.write_raw(3, raw)
        ds.set_identity("New identity", "New comment")
    processed = parse_dump(recprint(path, "PROCESSED"))
    assert processed[2][1][5] == (32, "{%s}" % ", ".join(str(k) for k in range(64)))
    text = recprint(path)
    assert "Dataset Comment           = New comment\n" in text
    assert "Object name               = Renamed/3\n" in text
    with dset.open(path, "w") as ds:
        assert ds.identity == "New identity"
        ds.reset(2)
        # The index keeps the record's vital word; the versions are one again.
        np.testing.assert_array_equal(ds[2].processed["FID_map_counts"],
                                      ds[2].raw["FID_map_counts"])


def test_read_only_handle_refuses_writes_with_eacces(demo_path):
    with dset.open(demo_path) as ds:
        with pytest.raises(dset.AccessError) as caught:
            ds.append({"AID_region_name": "no"})
        assert caught.value.code == errno.EACCES


# ---- a random dataset: every writable kind of field ----

_KIND_FIELDS = {dset.entry(name).id for name in (
    "AID_technique", "AID_scan_type", "AID_region_name", "FID_change_of_state",
    "AID_acquisition_specification", "CID_instrument_name")}


def _writable_rows():
    rows = {}
    for info in dset.fields:
        e = info.entry
        if e.substitute or e.type_kind == "struct" or e.id in _KIND_FIELDS:
            continue  # aliases, structs, and the fields that set a record's kind
        rows.setdefault((e.type_kind, e.is_array), []).append(e)
    return rows


_TEXT = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789.,;:-_()[]"


def _random_value(rng, e, depth):
    kind = e.type_kind

    def scalar():
        if kind == "char":
            return rng.choice(_TEXT)
        if kind in ("float", "double"):
            return float(np.float32(rng.uniform(-1e6, 1e6))) if rng.random() < 0.8 else \
                rng.choice([0.0, -0.0, 1e-30, 3.5e37])
        if kind == "int":
            return rng.randint(-2**31, 2**31 - 1)
        if kind == "unsigned char":
            return rng.randint(0, 255)
        if kind == "unsigned int":
            return rng.randint(0, 2**32 - 1)
        if kind == "enum":
            members = list(dset.enum_class(e.type_position))
            return rng.choice(members).name if members and rng.random() < 0.9 else 12345
        if kind == "void":
            return True
        if kind == "OBJECT":
            return _random_dict(rng, depth + 1)
        raise AssertionError(kind)

    if not e.is_array:
        return scalar()
    if kind == "char":
        return "".join(rng.choice(_TEXT) for _ in range(rng.randint(0, 30)))
    n = rng.randint(0, 3 if kind == "OBJECT" else 50)
    return [scalar() for _ in range(n)]


def _random_dict(rng, depth=0):
    rows = _writable_rows()
    kinds = sorted(k for k in rows if depth < 2 or k[0] != "OBJECT")
    chosen = {}
    for kind in rng.sample(kinds, k=min(len(kinds), 6 if depth else len(kinds))):
        e = rng.choice(rows[kind])
        chosen[e.name] = _random_value(rng, e, depth)
    return chosen


def _assert_same(obj, written):
    assert sorted(obj.keys()) == sorted(written)
    for name, value in written.items():
        e = dset.entry(name)
        got = obj[name]
        if e.type_kind == "OBJECT":
            pairs = zip(got, value) if e.is_array else [(got, value)]
            for g, w in pairs:
                _assert_same(g, w)
        elif e.type_kind == "enum":
            values = value if e.is_array else [value]
            gots = got if e.is_array else [got]
            assert [str(g) if isinstance(g, dset.EnumValue) else g for g in gots] == values, name
        elif e.type_kind == "float" and not e.is_array:
            assert got == float(np.float32(value)), name
        elif e.is_array and e.type_kind not in ("char", "void"):
            np.testing.assert_array_equal(got, np.array(value, dtype=got.dtype), err_msg=name)
        else:
            assert got == value, name


def test_random_dataset_round_trips_and_agrees_with_recprint(tmp_path):
    rng = random.Random(20261222)
    path = tmp_path / "random.dset"
    written = []
    with dset.open(path, "create") as ds:
        for k in range(12):
            d = _random_dict(rng)
            d["AID_region_name"] = "random %d" % k
            written.append(d)
            assert ds.append(d) == k + 1
    dumped = parse_dump(recprint(path))
    assert sorted(dumped) == list(range(1, 13))
    with dset.open(path) as ds:
        for record, d in zip(ds, written):
            obj = record.raw
            _assert_same(obj, d)
            assert_matches_dump(obj, dumped[record.number][1])
