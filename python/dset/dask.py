"""Many dataset files at once on Dask.

    import dset.dask
    bag = dset.dask.read_records("archive/*.dset", fields=["AID_technique", "FID_xcoord"])
    frame = dset.dask.to_dataframe(paths, fields=["AID_technique", "AID_dwell_time"])
    spectra = dset.dask.to_xarray("archive/*.dset", on_error="report")
    spectra.to_zarr("survey.zarr")

`paths` is one path, a glob pattern ("archive/*.dset") or a list of paths.
Each file is one partition, read by one task that opens the file read-only,
walks its records in number order and closes it, so a survey of an archive
spreads over the workers of a cluster (``distributed``) or of the local
scheduler. Rows are plain dicts of picklable values.

`on_error` says what a file that cannot be read (missing, not a dataset,
locked, a damaged index) or a record that cannot be read does to the
survey: "raise" (the default) fails it; "skip" leaves the file or record
out; "report" leaves it out too, logs it on the logger "dset.dask" and
returns it: as a row whose "error" column holds the reason (bags and
dataframes), or in ``attrs["skipped"]`` (to_xarray).
"""

import glob as _glob
import logging
import os

import dask
import dask.bag

import dset as _dset_pkg
from . import _object

_COLUMNS = ("path", "number", "name", "kind", "vital")
_ON_ERROR = ("raise", "skip", "report")
_log = logging.getLogger("dset.dask")


def _kind(vital):
    return _dset_pkg._dset.kind_name(vital) if _dset_pkg._dset.HAVE_TOOL else None


def paths_of(paths):
    """The files named by `paths`: a path (str, bytes or os.PathLike), a glob
    pattern (sorted matches; ValueError when nothing matches) or an iterable
    of paths."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        path = os.fsdecode(os.fspath(paths))
        if _glob.has_magic(path):
            found = sorted(_glob.glob(path))
            if not found:
                raise ValueError("no file matches %r" % path)
            return found
        return [path]
    out = [os.fsdecode(os.fspath(p)) for p in paths]
    if not out:
        raise ValueError("no paths given")
    return out


def _check_on_error(on_error):
    if on_error not in _ON_ERROR:
        raise ValueError("on_error must be one of %s, not %r" % (", ".join(_ON_ERROR), on_error))
    return on_error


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


def _failed(path, number, error, on_error, rows, fields):
    """Handles a file (number None) or record that could not be read."""
    if on_error == "raise":
        raise error
    if on_error == "report":
        text = str(error)
        _log.warning("skipped: %s", text if text.startswith(path) else "%s: %s" % (path, text))
        row = {"path": path, "number": number, "name": None, "kind": None, "vital": None}
        for field in fields or ():
            row[field] = None
        row["error"] = str(error)
        rows.append(row)


def records_of(path, fields=None, processed=False, on_error="raise", encoding="latin-1"):
    """The rows of one file: one dict per record with the columns path,
    number, name, kind and vital, then each chosen field (None where the
    record lacks it), or every field of the record when `fields` is None;
    with on_error="report" also "error" (None, or why the file or record
    was left out)."""
    _check_on_error(on_error)
    path = os.fsdecode(os.fspath(path))
    rows = []
    try:
        ds = _dset_pkg.open(path, encoding=encoding)
    except _dset_pkg.Error as error:
        _failed(path, None, error, on_error, rows, fields)
        return rows
    with ds:
        try:
            records = list(ds)
        except _dset_pkg.Error as error:
            _failed(path, None, error, on_error, rows, fields)
            return rows
        for record in records:
            try:
                obj = record.processed if processed else record.raw
            except _dset_pkg.Error as error:
                _failed(path, record.number, error, on_error, rows, fields)
                continue
            row = {"path": path, "number": record.number, "name": record.name,
                   "kind": _kind(record.vital), "vital": record.vital}
            if fields is None:
                row.update({str(k): _value(v) for k, v in obj.to_dict().items()})
            else:
                for field in fields:
                    row[field] = _value(obj.get(field))
            if on_error == "report":
                row["error"] = None
            rows.append(row)
    return rows


def _partition(paths, fields, processed, on_error, encoding):
    rows = []
    for path in paths:
        rows.extend(records_of(path, fields, processed, on_error, encoding))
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


def read_records(paths, fields=None, processed=False, on_error="raise", encoding="latin-1"):
    """A dask bag of one dict per record (see records_of), one partition per
    file, in the order of `paths` and of record numbers."""
    paths = paths_of(paths)
    _check_on_error(on_error)
    fields = _check_fields(fields, scalar_only=False)
    return dask.bag.from_sequence(paths, npartitions=len(paths)).map_partitions(
        _partition, fields, processed, on_error, encoding)


def _column_dtype(field):
    entry = _object.entry(field)
    if entry.type_kind in ("float", "double"):
        return "float64"
    if entry.type_kind in ("char", "enum") or entry.is_array:
        return "object"
    return "Int64"  # nullable: records without the field give <NA>


def to_dataframe(paths, fields, processed=False, on_error="raise", encoding="latin-1"):
    """A dask dataframe of one row per record: path, number, name, kind,
    vital and the chosen scalar fields (texts and enum names as str, numbers
    as float64 or nullable Int64); with on_error="report" an "error" column.
    Needs pandas."""
    import pandas as pd

    fields = _check_fields(fields, scalar_only=True)
    columns = {
        "path": pd.Series(dtype="object"), "number": pd.Series(dtype="Int64"),
        "name": pd.Series(dtype="object"), "kind": pd.Series(dtype="object"),
        "vital": pd.Series(dtype="Int64"),
        **{f: pd.Series(dtype=_column_dtype(f)) for f in fields}}
    if on_error == "report":
        columns["error"] = pd.Series(dtype="object")
    meta = pd.DataFrame(columns)
    return read_records(paths, fields, processed, on_error, encoding).to_dataframe(meta=meta)


# ---- spectra of many files as one xarray Dataset ----

def _spectra_of(path, kind, processed, on_error, encoding, numbers=None, values=False):
    """(spectra, skipped) of one file: spectra a list of (number, name,
    points, units) of the records of `kind` (only `numbers` when given),
    with the abscissa and ordinate arrays after them when `values` is set
    (the first pass sends no values back); skipped a list of "where: why"
    texts."""
    spectra, skipped = [], []

    def failed(where, error):
        if on_error == "raise":
            raise error
        text = str(error)  # the library's messages name the file
        skipped.append(text if text.startswith(path) else "%s: %s" % (where, text))

    try:
        ds = _dset_pkg.open(path, encoding=encoding)
    except _dset_pkg.Error as error:
        failed(path, error)
        return spectra, skipped
    with ds:
        try:
            chosen = ds.records(kind=kind) if numbers is None else [ds[n] for n in numbers]
        except _dset_pkg.Error as error:
            failed(path, error)
            return spectra, skipped
        for record in chosen:
            try:
                obj = record.version(processed)
            except _dset_pkg.Error as error:
                failed("%s: record %d" % (path, record.number), error)
                continue
            found = _dset_pkg._dset.spectrum_axes(obj, True)  # point numbers without an axis
            if found is not None:
                units = (found["abscissa_units"] or None, found["ordinate_units"] or None)
                spectra.append((record.number, record.name, len(found["ordinate"]), units) +
                               ((found["abscissa"], found["ordinate"]) if values else ()))
    return spectra, skipped


def _block(path, numbers, processed, encoding, points):
    """The abscissae and ordinates of the chosen records of one file, as two
    (records, points) arrays."""
    import numpy as np

    spectra, _ = _spectra_of(path, None, processed, "raise", encoding, numbers, values=True)
    if [s[0] for s in spectra] != list(numbers) or any(s[2] != points for s in spectra):
        raise _dset_pkg.Error(0, "%s: changed while it was surveyed" % path)
    x = np.array([s[4] for s in spectra], dtype=np.float64).reshape(len(numbers), points)
    y = np.array([s[5] for s in spectra], dtype=np.float64).reshape(len(numbers), points)
    return np.stack([x, y])


def to_xarray(paths, kind="acquisition", processed=False, on_error="raise", points=None,
              chunk=256, encoding="latin-1"):
    """A lazy, Dask-backed xarray Dataset of the spectra of many files:
    ``ordinate`` and ``abscissa`` over (record, point), with the coordinates
    ``path``, ``number`` and ``name`` along ``record``. Spectra of `points`
    points are stacked (by default the most common length); the others, and
    whatever on_error="skip" or "report" left out, are listed in
    ``attrs["skipped"]``. A first pass over the files (on the current Dask
    scheduler) finds the records; the values are read when computed, in
    chunks of `chunk` records, so ``.to_zarr(store)`` writes them straight
    away. Needs xarray."""
    import collections

    import dask.array as da
    import numpy as np
    import xarray as xr

    paths = paths_of(paths)
    _check_on_error(on_error)
    found = dask.compute(*[dask.delayed(_spectra_of, pure=True)(p, kind, processed, on_error,
                                                                encoding) for p in paths])
    skipped = [why for _, whys in found for why in whys]
    if on_error == "report":
        for why in skipped:
            _log.warning("skipped: %s", why)
    lengths = collections.Counter(s[2] for spectra, _ in found for s in spectra)
    if not lengths:
        raise ValueError("no spectra in %d files" % len(paths))
    if points is None:
        points = lengths.most_common(1)[0][0]
    blocks, rows, units = [], [], None
    for path, (spectra, _) in zip(paths, found):
        numbers = []
        for number, name, n, unit in spectra:
            if n != points:
                skipped.append("%s: record %d: %d points, not %d" % (path, number, n, points))
                continue
            numbers.append(number)
            rows.append((path, number, name))
            units = units or unit
        if numbers:
            block = dask.delayed(_block, pure=True)(path, numbers, processed, encoding, points)
            blocks.append(da.from_delayed(block, shape=(2, len(numbers), points),
                                          dtype=np.float64))
    if not blocks:
        raise ValueError("no spectra of %d points" % points)
    both = da.concatenate(blocks, axis=1).rechunk((2, chunk, points))
    xunits, yunits = units or (None, None)
    data = xr.Dataset(
        {"abscissa": (("record", "point"), both[0], {"units": xunits} if xunits else {}),
         "ordinate": (("record", "point"), both[1], {"units": yunits} if yunits else {})},
        coords={"path": ("record", np.array([r[0] for r in rows], dtype=str)),
                "number": ("record", np.array([r[1] for r in rows], dtype=np.int32)),
                "name": ("record", np.array([r[2] for r in rows], dtype=str))})
    data.attrs["skipped"] = skipped
    data.attrs["kind"] = kind or "all"
    return data
