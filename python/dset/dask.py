"""Many dataset files at once on Dask.

    import dset.dask
    bag = dset.dask.read_records(paths, fields=["AID_technique", "FID_xcoord"])
    frame = dset.dask.to_dataframe(paths, fields=["AID_technique", "AID_dwell_time"])

Each file is one partition, read by one task that opens the file read-only,
walks its records in number order and closes it, so a survey of an archive
spreads over the workers of a cluster (``distributed``) or of the local
scheduler. Rows are plain dicts of picklable values.
"""

import os

import dask.bag

import dset as _dset_pkg
from . import _object

_COLUMNS = ("path", "number", "name", "kind", "vital")


def _kind(vital):
    return _dset_pkg._dset.kind_name(vital) if _dset_pkg._dset.HAVE_TOOL else None


def _value(value):
    # Plain values for rows: enum members as their names, nested OBJECTs as
    # dicts, numpy views as owned arrays (pickling copies them anyway).
    if isinstance(value, _dset_pkg.EnumValue):
        return value.name
    if isinstance(value, _dset_pkg.Object):
        return {k: _value(v) for k, v in value.to_dict().items()}
    if isinstance(value, dict):
        return {k: _value(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_value(v) for v in value]
    if hasattr(value, "copy") and hasattr(value, "dtype"):
        return value.copy()
    return value


def records_of(path, fields=None, processed=False):
    """The rows of one file: one dict per record with the columns path,
    number, name, kind and vital, then each chosen field (None where the
    record lacks it), or every field of the record when `fields` is None."""
    rows = []
    with _dset_pkg.open(path) as ds:
        for record in ds:
            obj = record.processed if processed else record.raw
            row = {"path": os.fspath(path), "number": record.number, "name": record.name,
                   "kind": _kind(record.vital), "vital": record.vital}
            if fields is None:
                row.update({str(k): _value(v) for k, v in obj.to_dict().items()})
            else:
                for field in fields:
                    row[field] = _value(obj.get(field))
            rows.append(row)
    return rows


def _partition(paths, fields, processed):
    rows = []
    for path in paths:
        rows.extend(records_of(path, fields, processed))
    return rows


def _check_fields(fields, scalar_only):
    if fields is None:
        return None
    if isinstance(fields, str):
        raise TypeError("fields is a list of field identifiers, not a str")
    fields = list(fields)
    for field in fields:
        entry = _object.entry(field)  # KeyError for an unknown identifier
        if scalar_only and (entry.is_array and entry.type_kind != "char" or
                            entry.type_kind in ("OBJECT", "struct")):
            raise TypeError("field %r (%s) is not a scalar column"
                            % (field, _object.type_name(entry)))
    return fields


def read_records(paths, fields=None, processed=False):
    """A dask bag of one dict per record (see records_of), one partition per
    file, in the order of `paths` and of record numbers."""
    paths = [os.fspath(p) for p in paths]
    if not paths:
        raise ValueError("read_records needs at least one path")
    fields = _check_fields(fields, scalar_only=False)
    return dask.bag.from_sequence(paths, npartitions=len(paths)).map_partitions(
        _partition, fields, processed)


def _column_dtype(field):
    entry = _object.entry(field)
    if entry.type_kind in ("float", "double"):
        return "float64"
    if entry.type_kind in ("char", "enum") or entry.is_array:
        return "object"
    return "Int64"  # nullable: records without the field give <NA>


def to_dataframe(paths, fields, processed=False):
    """A dask dataframe of one row per record: path, number, name, kind,
    vital and the chosen scalar fields (texts and enum names as str, numbers
    as float64 or nullable Int64). Needs pandas."""
    import pandas as pd

    fields = _check_fields(fields, scalar_only=True)
    meta = pd.DataFrame({
        "path": pd.Series(dtype="object"), "number": pd.Series(dtype="int64"),
        "name": pd.Series(dtype="object"), "kind": pd.Series(dtype="object"),
        "vital": pd.Series(dtype="int64"),
        **{f: pd.Series(dtype=_column_dtype(f)) for f in fields}})
    return read_records(paths, fields, processed).to_dataframe(meta=meta)
