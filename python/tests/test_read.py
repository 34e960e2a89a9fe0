"""Reading: records, values against recprint's dump, numpy views and their
lifetime, enums and mapping access."""

import gc
import weakref

import numpy as np
import pytest

import dset
from conftest import assert_matches_dump, parse_dump, recprint


@pytest.mark.parametrize("datatype,processed", [("ALL", False), ("PROCESSED", True)])
def test_every_value_of_the_demo_agrees_with_recprint(demo_path, datatype, processed):
    dumped = parse_dump(recprint(demo_path, datatype))
    assert dumped, "recprint printed no records"
    with dset.open(demo_path) as ds:
        for number, (name, fields) in dumped.items():
            record = ds[number]
            obj = record.processed if processed else record.raw
            assert obj["AID_region_name"] == name
            assert_matches_dump(obj, fields)


def test_records_number_name_and_identity(demo_path):
    with dset.open(demo_path) as ds:
        names = [(r.number, r.name) for r in ds]
        assert len(ds) == len(names) == 7
        assert ds.comment == "Demonstration dataset"
        assert ds.identity.startswith("Demo XPS")
        assert ds.path == str(demo_path)
    assert names[0] == (1, "Survey") and names[-1] == (7, "Configuration")
    # The survey has a processed version; the map only its raw one.
    with dset.open(demo_path) as ds:
        assert ds[1].has_processed and not ds[2].has_processed
        assert "FID_process_ids" in ds[1].processed and "FID_process_ids" not in ds[1].raw


def test_numeric_arrays_are_views_that_outlive_dataset_and_object(demo_path):
    ds = dset.open(demo_path)
    obj = ds[2].raw
    counts = obj["FID_map_counts"]
    assert counts.dtype == np.int32 and counts.shape == (8, 8)  # lines by points
    assert counts.base is obj
    assert not counts.flags.owndata
    # A second view sees the same memory: no copy was made.
    again = obj["FID_map_counts"]
    assert np.shares_memory(counts, again)
    expected = counts.copy()
    ref = weakref.ref(obj)
    ds.close()
    del obj, again
    gc.collect()
    assert ref() is not None, "the array must keep its Object alive"
    np.testing.assert_array_equal(counts, expected)
    del counts
    gc.collect()
    assert ref() is None, "the Object must go with its last view"


def test_nested_object_views_keep_the_outer_object_alive(demo_path):
    with dset.open(demo_path) as ds:
        outer = ds[1].raw
    first = outer["FID_position_table"][0]
    ref = weakref.ref(outer)
    del outer
    gc.collect()
    assert ref() is not None
    assert first["FID_position_name"] == "Point 1" and first["FID_xcoord"] == 12.5


def test_replacing_a_viewed_field_leaves_the_view_intact(demo_path):
    with dset.open(demo_path) as ds:
        obj = ds[1].raw
    old = obj["FID_ordinate_values"]
    before = old.copy()
    positions = obj["FID_position_table"]
    obj["FID_ordinate_values"] = np.arange(5, dtype=np.float32)
    obj["FID_position_table"] = [{"FID_xcoord": 1.0}]
    del obj["AID_sample_name"]
    np.testing.assert_array_equal(old, before)
    assert positions[1]["FID_position_name"] == "Point 2"
    np.testing.assert_array_equal(obj["FID_ordinate_values"], np.arange(5))
    assert "AID_sample_name" not in obj


def test_writing_into_a_view_changes_the_object(demo_path):
    with dset.open(demo_path) as ds:
        obj = ds[2].raw
    obj["FID_map_counts"][0, 0] = 4242
    assert obj["FID_map_counts"][0, 0] == 4242
    assert "32 Map counts            = {4242, " in obj.dump()


def test_enum_values_show_their_names_and_unnamed_values_stay_int(demo_path):
    with dset.open(demo_path) as ds:
        obj = ds[1].raw
    technique = obj["AID_technique"]
    assert isinstance(technique, dset.EnumValue) and isinstance(technique, int)
    assert technique == 3 and technique.name == "F_XPS" and str(technique) == "F_XPS"
    assert "F_XPS" in repr(technique)
    obj["AID_technique"] = 999
    assert type(obj["AID_technique"]) is int and obj["AID_technique"] == 999
    assert "  1 Technique               = 999" in obj.dump()


def test_mapping_access_by_identifier_and_id(demo_path):
    with dset.open(demo_path) as ds:
        obj = ds[1].raw
    np.testing.assert_array_equal(obj["FID_ordinate_values"], obj[12])
    assert obj.get("FID_map_counts") is None and obj.get(32, "none") == "none"
    assert 12 in obj and "FID_ordinate_values" in obj and "FID_map_counts" not in obj
    assert list(obj)[:3] == ["AID_technique", "AID_scan_type", "AID_spectrum_start"]
    assert len(obj) == len(obj.keys()) == len(obj.fields())
    for key, error in [("FID_map_counts", KeyError), ("no_such_field", KeyError),
                       (-5, KeyError), (1.5, TypeError)]:
        with pytest.raises(error):
            obj[key]


def test_fields_describe_id_identifier_type_units_and_value(demo_path):
    with dset.open(demo_path) as ds:
        fields = {f.id: f for f in ds[1].raw.fields()}
    assert fields[3] == dset.Field(3, "AID_spectrum_start", "Spectrum scan start", "double",
                                   "eV", 1100.0)
    assert fields[12][:5] == (12, "FID_ordinate_values", "Ordinate values", "float[]", None)
    assert fields[1].type == "enum AID_technique"
    assert fields[85].type == "OBJECT[]"
    assert fields[37].value == "Survey" and fields[37].type == "char[]"


def test_to_dict_nests_objects_as_dicts(demo_path):
    with dset.open(demo_path) as ds:
        d = ds[7].raw.to_dict()
    assert d["CID_instrument_name"] == "Demo XPS 300"
    assert [str(t) for t in d["CID_techniques_available"]] == ["F_XPS", "F_AES", "F_ISS"]
    sources = d["CID_excitation_source_array"]
    assert isinstance(sources, list) and isinstance(sources[0], dict)
    assert sources[0]["CID_excitation_technique"] == 3
    # A dict from to_dict() builds an equal Object.
    assert dset.from_dict(d).dump() == dset.from_dict(dset.from_dict(d).to_dict()).dump()


def test_closed_dataset_refuses_calls(demo_path):
    ds = dset.open(demo_path)
    ds.close()
    assert ds.closed
    with pytest.raises(ValueError, match="closed"):
        len(ds)
    ds.close()  # a second close does nothing


def test_a_view_survives_replacement_through_another_object_of_the_same_record(demo_path):
    # Two Objects for one nested OBJECT: a view taken through the first stays
    # valid when the field is replaced through the second.
    with dset.open(demo_path) as ds:
        outer = ds[2].raw
    first = outer["FID_position_table"][0]
    second = outer["FID_position_table"][0]
    first["FID_map_counts"] = np.arange(1000, 1064, dtype=np.int32)
    view = first["FID_map_counts"]
    second["FID_map_counts"] = np.zeros(3, dtype=np.int32)
    junk = [np.ones(64, dtype=np.int32) * 7 for _ in range(100)]  # reuse freed memory
    del first, second, outer, junk
    gc.collect()
    np.testing.assert_array_equal(view, np.arange(1000, 1064))


def _typed_id(position, array, number=0xABC):
    return 0x20000000 | (0x10000000 if array else 0) | (position << 20) | number


@pytest.mark.parametrize("position,array,written,expected,dtype", [
    (0, False, 65, "A", None),                      # char
    (1, False, 4660, 4660, None),                   # short
    (3, False, -5, -5, None),                       # long
    (9, False, 7, 7, None),                         # unsigned long
    (1, True, [-1, 2], [-1, 2], np.int16),          # short[]
    (7, True, [1, 2, 65535], [1, 2, 65535], np.uint16),  # unsigned short[]
    (9, True, [4, 5], [4, 5], np.uint32),           # unsigned long[]
])
def test_fields_without_a_row_read_by_the_type_their_id_names(tmp_path, position, array, written,
                                                              expected, dtype):
    # The dictionary has no rows of these types; a typed ID carries the type.
    # Write an int field of the same wire form, then give it a typed ID.
    source = dset.entry("FID_map_counts" if array else "FID_no_abscissa_values").id  # int[] / int
    path = tmp_path / "typed.dset"
    with dset.open(path, "create") as ds:
        ds.append({source: written})
    data = bytearray(path.read_bytes())
    head = source.to_bytes(4, "big") + (len(written) if array else written % 2**32).to_bytes(4, "big")
    at = data.find(head)
    assert at > 0 and data.find(head, at + 1) < 0
    fid = _typed_id(position, array)
    data[at:at + 4] = fid.to_bytes(4, "big")
    path.write_bytes(bytes(data))
    with dset.open(path) as ds:
        obj = ds[1].raw
    assert obj.ids() == [fid]
    value = obj[fid]
    if dtype is None:
        assert value == expected and type(value) is type(expected)
    else:
        assert value.dtype == dtype and value.base is obj
        np.testing.assert_array_equal(value, expected)
    assert obj.fields()[0].identifier is None and obj.keys() == [fid]
    assert_matches_dump(obj, parse_dump(recprint(path))[1][1])
    with pytest.raises(KeyError, match="no field with ID"):
        obj[fid] = written  # no row to write under
