"""Batches from Python: the writes of a with-block reach the file in one
commit at its end, are visible through the handle inside it, and are gone
whole when the block raises."""

import errno

import pytest

import dset
from conftest import recprint


def _spectrum(k):
    return {"AID_technique": "F_XPS", "AID_region_name": "batch %d" % k,
            "FID_ordinate_values": [float(k), 2.0 * k]}


def test_writes_of_the_block_land_together_and_are_read_inside_it(tmp_path):
    path = tmp_path / "batch.dset"
    with dset.open(path, "create") as ds:
        ds.append(_spectrum(0))
        before = path.read_bytes()
        with ds.batch():
            numbers = [ds.append(_spectrum(k)) for k in range(1, 4)]
            ds.set_identity("batched", "written in one commit")
            assert numbers == [2, 3, 4]
            assert len(ds) == 4
            assert list(ds[3].raw["FID_ordinate_values"]) == [2.0, 4.0]
            assert path.read_bytes()[:len(before)] == before
        assert ds.comment == "written in one commit"
    dump = recprint(path)
    assert dump.count("Object name ") == 4
    assert "Dataset Comment           = written in one commit" in dump


def test_a_block_that_raises_leaves_the_file_and_the_handle_as_before(tmp_path):
    path = tmp_path / "discard.dset"
    with dset.open(path, "create") as ds:
        ds.append(_spectrum(0))
        before = path.read_bytes()
        with pytest.raises(RuntimeError, match="stop"):
            with ds.batch():
                ds.append(_spectrum(1))
                ds.append(_spectrum(2))
                raise RuntimeError("stop")
        assert len(ds) == 1
        assert path.read_bytes() == before
        with ds.batch():  # the handle batches again
            ds.append(_spectrum(3))
        assert len(ds) == 2


def test_a_second_batch_inside_the_first_is_refused(tmp_path):
    with dset.open(tmp_path / "nested.dset", "create") as ds:
        with ds.batch():
            with pytest.raises(dset.Error) as refused:
                with ds.batch():
                    pass
            assert refused.value.code == errno.EBUSY
            ds.append(_spectrum(1))
        assert len(ds) == 1
