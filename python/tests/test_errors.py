"""Failures as exceptions carrying the library's code and text."""

import errno

import pytest

import dset
from dset import _dset


def _missing(tmp_path, demo_path):
    return dset.open(tmp_path / "absent.dset")


def _bad_magic(tmp_path, demo_path):
    path = tmp_path / "junk.dset"
    path.write_bytes(b"\x00\x00\x12\x34" + bytes(2044))
    return dset.open(path)


def _already_open(tmp_path, demo_path):
    with dset.open(demo_path):
        return dset.open(str(demo_path), "w")  # reads share a handle; a writer needs its own


def _out_of_range(tmp_path, demo_path):
    with dset.open(demo_path) as ds:
        return ds[8]


def _damaged_record(tmp_path, demo_path):
    # The processed survey, written last, loses its tail.
    path = tmp_path / "cut.dset"
    path.write_bytes(demo_path.read_bytes()[:-60])
    with dset.open(path) as ds:
        return ds[1].processed


def _write_read_only(tmp_path, demo_path):
    with dset.open(demo_path) as ds:
        return ds.reset(1)


def _version_out_of_range(tmp_path, demo_path):
    path = tmp_path / "copy.dset"
    path.write_bytes(demo_path.read_bytes())
    with dset.open(path, "w") as ds:
        return ds.write_raw(99, {"AID_region_name": "x"})


@pytest.mark.parametrize("action,cls,code,text", [
    (_missing, dset.MissingFileError, errno.ENOENT, "No such file or directory"),
    (_bad_magic, dset.BadMagicError, _dset.BAD_MAGIC, "bad magic number"),
    (_already_open, dset.AlreadyOpenError, _dset.ALREADY_OPEN, "dataset already open"),
    (_out_of_range, dset.RecordNumberError, _dset.RANGE, "record number out of range"),
    (_damaged_record, dset.DamageError, _dset.INCONSISTENT, "record 1 cannot be read"),
    (_write_read_only, dset.AccessError, errno.EACCES, "Permission denied"),
    (_version_out_of_range, dset.RecordNumberError, _dset.RANGE, "record 99"),
])
def test_failures_raise_their_class_with_code_and_text(tmp_path, demo_path, action, cls, code,
                                                       text):
    with pytest.raises(dset.Error) as caught:
        action(tmp_path, demo_path)
    error = caught.value
    assert type(error) is cls
    assert error.code == code and error.args == (code, error.text)
    assert text in error.text and str(error) == error.text


def test_errors_are_also_the_matching_builtin_exceptions(tmp_path):
    with pytest.raises(FileNotFoundError):
        dset.open(tmp_path / "absent.dset")
    assert issubclass(dset.RecordNumberError, IndexError)
    assert issubclass(dset.AccessError, PermissionError)


@pytest.mark.parametrize("code,cls", [
    (_dset.LOCKED, dset.LockError), (errno.EAGAIN, dset.LockError),
    (errno.EIO, dset.Error), (0, dset.Error),
])
def test_lock_and_other_codes_map_to_their_classes(code, cls):
    error = dset._errors.error_for(code, "why")
    assert type(error) is cls and error.code == code


def test_mode_is_checked():
    with pytest.raises(ValueError, match="mode"):
        dset.open("x.dset", "a")
