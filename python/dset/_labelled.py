"""Records as labelled arrays: xarray DataArrays and Datasets, pandas Series.

A spectrum becomes a DataArray over its abscissa, named after its labels
("binding_energy"), with units in ``attrs``; a map one over ``y`` and ``x``
(lines by points, as the HDF5 export shapes it). The record's scalar fields
(numbers, texts, enum names) go into ``attrs`` by identifier. Spectra of one
dataset stack along a ``record`` dimension. xarray and pandas are imported
only when asked for.
"""

import re

import numpy as np

from . import _dset, _enums

_ABSCISSA = "abscissa"


def _slug(text, default):
    name = re.sub(r"[^0-9a-zA-Z]+", "_", text or "").strip("_").lower()
    return name or default


def _need_tool():
    if not getattr(_dset, "HAVE_TOOL", False):
        raise NotImplementedError("labelled arrays need the command library, absent from this "
                                  "build")


def _attr_value(value):
    """A scalar field as an attribute value, or None to leave it out."""
    if isinstance(value, _enums.EnumValue):
        return value.name
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, (int, float, str)):
        return value
    return None  # arrays, OBJECTs


def scalar_attrs(obj):
    """The OBJECT's scalar fields (and texts) by identifier."""
    from ._object import entry

    attrs = {}
    for fid in obj.ids():
        e = entry(fid)
        if e.id == 0 or (e.is_array and e.type_kind != "char"):
            continue
        value = _attr_value(obj[fid])
        if value is not None:
            attrs[e.name] = value
    return attrs


def _axes(obj):
    """The spectrum with its axes (as the exports see them; point numbers
    where the record holds no abscissa), (name, attrs) of the abscissa and
    (name, attrs) of the ordinate; None without a spectrum."""
    s = _dset.spectrum_axes(obj, True)
    if s is None:
        return None
    xattrs, yattrs = {}, {}
    if s["abscissa_label"]:
        xattrs["long_name"] = s["abscissa_label"]
    if s["abscissa_units"]:
        xattrs["units"] = s["abscissa_units"]
    if s["ordinate_label"]:
        yattrs["long_name"] = s["ordinate_label"]
    if s["ordinate_units"]:
        yattrs["units"] = s["ordinate_units"]
    xname = _slug(s["abscissa_label"], _ABSCISSA if s["source"] != "index" else "point")
    return s, (xname, xattrs), (_slug(s["ordinate_label"], "counts"), yattrs)


def _map_coords(obj, lines, points):
    def span(lo, hi, n):
        a, b = obj.get(lo), obj.get(hi)
        if isinstance(a, float) and isinstance(b, float):
            return np.linspace(a, b, n)
        return np.arange(n)
    return span("FID_map_y0", "FID_map_y1", lines), span("FID_map_x0", "FID_map_x1", points)


def object_to_xarray(obj, name=None, number=None):
    """An OBJECT's spectrum or map as a DataArray (ValueError when it holds
    neither)."""
    _need_tool()
    import xarray as xr

    attrs = scalar_attrs(obj)
    if number is not None:
        attrs["record"] = number
    shape = _dset.map_shape(obj)
    if shape is not None:
        y, x = _map_coords(obj, *shape)
        data = np.array(obj["FID_map_counts"])
        return xr.DataArray(data, dims=("y", "x"), coords={"y": y, "x": x},
                            name=_slug(name, "map"), attrs=attrs)
    found = _axes(obj)
    if found is None:
        raise ValueError("the record holds neither a spectrum nor a map")
    s, (xname, xattrs), (yname, yattrs) = found
    x, y = s["abscissa"], s["ordinate"]
    attrs.update(yattrs)
    coord = xr.Variable((xname,), x, attrs=xattrs)
    return xr.DataArray(y, dims=(xname,), coords={xname: coord}, name=yname, attrs=attrs)


def object_to_pandas(obj, name=None):
    """An OBJECT's spectrum as a pandas Series indexed by its abscissa;
    units in ``attrs``."""
    _need_tool()
    import pandas as pd

    found = _axes(obj)
    if found is None:
        raise ValueError("the record holds no spectrum")
    s, (xname, xattrs), (yname, yattrs) = found
    x, y = s["abscissa"], s["ordinate"]
    series = pd.Series(y, index=pd.Index(x, name=xname), name=yname)
    series.attrs.update(yattrs)
    series.attrs["abscissa_units"] = xattrs.get("units")
    if name is not None:
        series.attrs["record_name"] = name
    return series


def stack_to_xarray(chosen, source=None):
    """Records' spectra of one length stacked along ``record``: `chosen` a
    list of (Record, Object). One abscissa shared by every record is a 1-D
    coordinate; otherwise each record's abscissa is a 2-D coordinate over
    (record, point)."""
    _need_tool()
    import xarray as xr

    rows, skipped = [], []
    for record, obj in chosen:
        found = _axes(obj)
        if found is None or (rows and len(found[0]["ordinate"]) != len(rows[0][2][0]["ordinate"])):
            skipped.append(record.number)
        else:
            rows.append((record, obj, found))
    if not rows:
        raise ValueError("no selected record holds a spectrum")
    _, (xname, xattrs), (yname, yattrs) = rows[0][2]
    xs = np.stack([f[0]["abscissa"] for _, _, f in rows])
    ys = np.stack([f[0]["ordinate"] for _, _, f in rows])
    coords = {"record": [r.number for r, _, _ in rows],
              "name": ("record", np.array([r.name for r, _, _ in rows], dtype=str))}
    if all(np.array_equal(xs[0], x) for x in xs[1:]):
        dims = ("record", xname)
        coords[xname] = xr.Variable((xname,), xs[0], attrs=xattrs)
    else:
        dims = ("record", "point")
        coords[xname] = xr.Variable(dims, xs, attrs=xattrs)
    attrs = dict(yattrs)
    attrs["skipped"] = skipped
    if source is not None:
        attrs["source"] = source
    return xr.DataArray(ys, dims=dims, coords=coords, name=yname, attrs=attrs)


def _object_to_xarray(self):
    """This OBJECT's spectrum or map as an xarray DataArray."""
    return object_to_xarray(self)


def _object_to_pandas(self):
    """This OBJECT's spectrum as a pandas Series."""
    return object_to_pandas(self)


_dset.Object.to_xarray = _object_to_xarray
_dset.Object.to_pandas = _object_to_pandas
