"""Values checked where they enter: too long, out of range or of too many
dimensions is refused with the documented error, never cut; a damaged
header's record count is never believed beyond the index."""

import struct

import numpy as np
import pytest

import dset

NRECORDS_OFFSET = 20  # the header's record count, a big-endian int


@pytest.mark.parametrize("field,value,error,text", [
    ("FID_colour_array", np.broadcast_to(np.uint8(0), (2**32 + 5,)), ValueError,
     "at most 2147483647"),                                 # no memory: one strided element
    ("FID_ordinate_values", np.broadcast_to(np.float32(1), (2**31,)), ValueError,
     "at most 2147483647"),
    ("AID_spectrum_start", 10**400, TypeError, "double range"),
    ("AID_spectrum_start", -10**400, TypeError, "double range"),
    ("AID_dwell_time", "1.5", TypeError, "needs a number"),
    ("FID_no_abscissa_values", 2**31, TypeError, "from -2147483648"),
    ("FID_ordinate_values", np.ones((2, 3)), TypeError, "1-D"),
    ("FID_ordinate_values", [[1.0], [2.0]], TypeError, "1-D"),
    ("FID_map_counts", np.ones((2, 2, 2), dtype=np.int32), TypeError, "1-D"),
])
def test_values_that_do_not_fit_are_refused(field, value, error, text):
    obj = dset.Object()
    with pytest.raises(error, match=text):
        obj[field] = value
    assert field not in obj


def test_the_binding_refuses_a_long_array_before_copying_it():
    # The binding's own check, below the package's: a strided view of 2**32
    # elements is refused without the 4 GiB contiguous copy.
    view = np.broadcast_to(np.uint8(0), (2**32 + 5,))
    with pytest.raises(ValueError, match="4294967301 elements"):
        dset.Object()._put_array(dset.entry("FID_colour_array").id, view)


def test_a_2d_map_is_stored_row_by_row_with_its_dimensions(tmp_path):
    counts = np.arange(12, dtype=np.int32).reshape(3, 4)
    with dset.open(tmp_path / "m.dset", "create") as ds:
        ds.append({"AID_technique": "F_AES", "AID_scan_type": "F_MAPPING",
                   "AID_region_name": "map", "FID_map_counts": counts})
        obj = ds[1].raw
    assert obj["AID_coord_n_lines_y"] == 3 and obj["AID_coord_n_points_x"] == 4
    np.testing.assert_array_equal(obj["FID_map_counts"], counts)
    assert "= {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}\n" in obj.dump()
    # Counts that the dimensions do not account for stay flat.
    obj["AID_coord_n_points_x"] = 5
    assert obj["FID_map_counts"].shape == (12,)


def _with_count(demo_path, tmp_path, count):
    path = tmp_path / ("count%d.dset" % count)
    data = bytearray(demo_path.read_bytes())
    data[NRECORDS_OFFSET:NRECORDS_OFFSET + 4] = struct.pack(">i", count)
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("count", [-1, 0, 3, 2**31 - 2])
def test_len_and_iteration_never_pass_the_index(demo_path, tmp_path, count):
    with dset.open(demo_path) as ds:
        names = [r.name for r in ds]
    with dset.open(_with_count(demo_path, tmp_path, count)) as ds:
        n = len(ds)
        # The demo's index is one block; its slots past record 7 are empty.
        assert n == min(max(count, 0), len(names))
        got = list(ds)
        assert [r.name for r in got] == names[:n]
        assert got == ds[1:n + 1] and len(got) == n


def test_a_count_with_no_next_number_is_damage(demo_path, tmp_path):
    with dset.open(_with_count(demo_path, tmp_path, 2**31 - 1)) as ds:
        with pytest.raises(dset.DamageError):
            len(ds)
