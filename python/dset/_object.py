"""Mapping access to OBJECTs and conversion of Python values by field type.

Fields are addressed by identifier ("FID_ordinate_values") or by field ID
(12). Reading gives numpy views for numeric arrays (their base is the
Object, which they keep alive), str for texts (decoded by the Object's
encoding), IntEnum members for enum values, Objects for nested OBJECTs and
lists for OBJECT, enum and void arrays; a map's counts (FID_map_counts) come
as a 2-D (lines, points) view when the record's dimensions account for
every count. Writing converts by the dictionary's type of the field and
refuses, naming the field, a value that does not fit, never cutting it:

- TypeError: a value of the wrong kind, a number outside the field's range,
  a character the encoding cannot store, an array of more than one
  dimension (FID_map_counts takes a 2-D array of lines by points and sets
  AID_coord_n_lines_y and AID_coord_n_points_x with it);
- ValueError: a NUL inside a text, more elements than a field can count
  (2**31 - 1);
- KeyError: an unknown field or enum name (with the closest identifiers).
"""

import collections
import collections.abc
import numbers

import numpy as np

from . import _dset, _enums

Object = _dset.Object

Entry = collections.namedtuple(
    "Entry", "id name description type_position type_kind is_array units substitute")
Entry.__doc__ = "A row of the field dictionary."

Field = collections.namedtuple("Field", "id identifier description type units value")
Field.__doc__ = "One field of an Object: ID, identifier, description, type, units and value."

_NUMPY = {
    "short": np.int16, "int": np.int32, "long": np.int32, "float": np.float32,
    "double": np.float64, "unsigned char": np.uint8, "unsigned short": np.uint16,
    "unsigned int": np.uint32, "unsigned long": np.uint32,
}


def entry(key):
    """The dictionary entry for a field identifier or ID (KeyError if none,
    naming the closest identifiers)."""
    if isinstance(key, str):
        row = _dset.field_entry(key)
        if row is None:
            from ._fields import fields
            raise KeyError(fields._unknown_message(key))
        return Entry(*row)
    if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
        if not -2**31 <= int(key) < 2**31:
            raise KeyError("no field with ID %d in the dictionary" % key)
        row = _dset.field_entry(int(key))
        if row is None:
            raise KeyError("no field with ID %d in the dictionary" % key)
        return Entry(*row)
    raise TypeError("a field is named by its identifier (str) or its ID (int), not %r"
                    % type(key).__name__)


def _resolve(key):
    e = entry(key)
    # Unknown typed IDs resolve to a placeholder entry (ID 0): keep the key's ID.
    return (int(key) if e.id == 0 else e.id), e


def _label(e, fid):
    return e.name if e.id != 0 else "field %d" % fid


def units(key):
    """The units of a field from the dictionary ("eV"), or None."""
    return entry(key).units


def type_name(e):
    """The type of an entry as text: "float[]", "enum AID_technique", ..."""
    if e.type_kind == "enum":
        base = "enum " + _enums.enum_class(e.type_position).__name__
    else:
        base = e.type_kind
    return base + ("[]" if e.is_array else "")


def _refuse(e, value, why):
    return TypeError("field %r (%s): %s, not %r" % (e.name, type_name(e), why,
                                                     _short(value)))


def _short(value):
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _integer(e, value, lo, hi):
    if isinstance(value, (bool, np.bool_)):
        value = int(value)
    if not isinstance(value, (int, np.integer)):
        if isinstance(value, (float, np.floating)) and float(value).is_integer():
            value = int(value)
        else:
            raise _refuse(e, value, "needs an integer")
    value = int(value)
    if not lo <= value <= hi:
        raise _refuse(e, value, "needs an integer from %d to %d" % (lo, hi))
    return value


def _enum_value(e, value):
    if isinstance(value, str):
        cls = _enums.enum_class(e.type_position)
        try:
            return int(cls[value])
        except KeyError:
            raise KeyError("field %r: %r is not a name of its enum (names: %s)"
                           % (e.name, value, ", ".join(cls.__members__))) from None
    return _integer(e, value, -2**31, 2**31 - 1)


_INT_RANGES = {
    "char": (-128, 255), "short": (-2**15, 2**15 - 1), "int": (-2**31, 2**31 - 1),
    "long": (-2**31, 2**31 - 1), "unsigned char": (0, 255), "unsigned short": (0, 2**16 - 1),
    "unsigned int": (0, 2**32 - 1), "unsigned long": (0, 2**32 - 1),
}


def _encode(e, value, encoding):
    """A text as the bytes the field stores: str encoded by the Object's
    encoding, bytes as given; TypeError naming the characters it cannot
    store, ValueError for a NUL."""
    if isinstance(value, str):
        try:
            raw = value.encode(encoding, "surrogateescape")
        except UnicodeEncodeError as error:
            raise _refuse(e, value, "%r cannot be stored in %s"
                          % (value[error.start:error.end], encoding)) from None
    elif isinstance(value, (bytes, bytearray, memoryview)):
        raw = bytes(value)
    else:
        raise _refuse(e, value, "needs a text")
    if b"\0" in raw:
        raise ValueError("field %r: a text cannot hold a NUL, which ends it in the file"
                         % e.name)
    return raw


def _scalar(e, value, encoding):
    kind = e.type_kind
    if kind == "char":
        if isinstance(value, (str, bytes)) and not value:
            return 0  # "" is the NUL character, as it reads
        if isinstance(value, (str, bytes)):
            raw = _encode(e, value, encoding)
            if len(raw) != 1:
                raise _refuse(e, value, "needs one character of one byte")
            return raw[0]
        return _integer(e, value, *_INT_RANGES[kind])
    if kind in _INT_RANGES:
        return _integer(e, value, *_INT_RANGES[kind])
    if kind in ("float", "double"):
        if isinstance(value, (str, bytes)) or not isinstance(value, numbers.Real):
            raise _refuse(e, value, "needs a number")
        try:
            value = float(value)
        except OverflowError:
            raise _refuse(e, value, "needs a number within double range") from None
        if kind == "float" and abs(value) > float(np.finfo(np.float32).max) and value == value:
            raise _refuse(e, value, "needs a number within float range")
        return value
    if kind == "enum":
        return _enum_value(e, value)
    raise _refuse(e, value, "cannot take a value")


def _as_object(e, value, encoding):
    if isinstance(value, Object):
        return value
    if isinstance(value, collections.abc.Mapping):
        try:
            return from_dict(value, encoding=encoding)
        except (TypeError, KeyError) as error:
            text = error.args[0] if isinstance(error, KeyError) and error.args else str(error)
            raise type(error)("field %r: %s" % (e.name, text)) from None
    raise _refuse(e, value, "needs an Object or a dict")


MAX_COUNT = 2**31 - 1  # elements a field's 32-bit count can hold


def _check_count(e, n):
    if n > MAX_COUNT:
        raise ValueError("field %r: %d elements; a field holds at most %d" % (e.name, n,
                                                                              MAX_COUNT))


def _numeric_array(e, value):
    target = np.dtype(_NUMPY[e.type_kind])
    if isinstance(value, (str, bytes)):
        raise _refuse(e, value, "needs a sequence of numbers")
    try:
        array = np.asarray(value)
    except (ValueError, TypeError):
        raise _refuse(e, value, "needs a sequence of numbers") from None
    if array.ndim == 0:
        raise _refuse(e, value, "needs a sequence of numbers")
    if array.ndim > 1:
        raise _refuse(e, value, "needs a 1-D sequence, not an array of shape %s"
                      % (array.shape,))
    _check_count(e, array.size)
    if array.size == 0:
        return np.zeros(0, dtype=target)
    if array.dtype.kind not in "biuf":
        raise _refuse(e, value, "needs a sequence of numbers")
    if target.kind in "iu":
        if array.dtype.kind == "f":
            if not np.all(np.isfinite(array)) or not np.all(array == np.floor(array)):
                raise _refuse(e, value, "needs whole numbers")
        info = np.iinfo(target)
        if array.min() < info.min or array.max() > info.max:
            raise _refuse(e, value, "needs whole numbers from %d to %d" % (info.min, info.max))
    elif target == np.float32 and array.dtype.kind == "f" and array.dtype.itemsize > 4:
        finite = array[np.isfinite(array)]
        if finite.size and np.abs(finite).max() > np.finfo(np.float32).max:
            raise _refuse(e, value, "needs numbers within float range")
    return np.ascontiguousarray(array, dtype=target)


_MAP_COUNTS = "FID_map_counts"


def _put_map(obj, fid, e, value):
    """A 2-D map stored row by row, with its dimensions beside it."""
    array = np.asarray(value)
    if array.ndim != 2:
        return False
    lines, points = array.shape
    if lines < 1 or points < 1:
        raise _refuse(e, value, "needs a map of at least one line of one point")
    obj._put_array(fid, _numeric_array(e, array.reshape(-1)))
    _setitem(obj, "AID_coord_n_lines_y", lines)
    _setitem(obj, "AID_coord_n_points_x", points)
    return True


def _put(obj, fid, e, value):
    encoding = obj.encoding
    if e.type_kind == "struct":
        raise TypeError("field %r has a structure type, which records cannot hold" % e.name)
    if not e.is_array:
        if e.type_kind == "OBJECT":
            obj._put_objects(fid, [_as_object(e, value, encoding)])
        elif e.type_kind == "void":
            if value is not True and value is not None:
                raise _refuse(e, value, "is a flag: True or None")
            obj._put_scalar(fid, 0)
        else:
            obj._put_scalar(fid, _scalar(e, value, encoding))
        return
    kind = e.type_kind
    if kind == "char":
        obj._put_array(fid, _encode(e, value, encoding))
    elif kind == "void":
        if isinstance(value, (int, np.integer)) and not isinstance(value, bool) and value >= 0:
            obj._put_array(fid, int(value))
        elif isinstance(value, collections.abc.Sequence) and all(v is True for v in value):
            obj._put_array(fid, len(value))
        else:
            raise _refuse(e, value, "needs a count or a list of True")
    elif kind == "OBJECT":
        if isinstance(value, (Object, collections.abc.Mapping, str, bytes)) or \
                not isinstance(value, collections.abc.Iterable):
            raise _refuse(e, value, "needs a list of Objects or dicts")
        obj._put_objects(fid, [_as_object(e, v, encoding) for v in value])
    elif kind == "enum":
        if isinstance(value, (str, bytes)) or not isinstance(value, collections.abc.Iterable):
            raise _refuse(e, value, "needs a sequence of enum names or values")
        obj._put_array(fid, np.array([_enum_value(e, v) for v in value], dtype=np.int32))
    elif kind in _NUMPY:
        if e.name == _MAP_COUNTS and _put_map(obj, fid, e, value):
            return
        obj._put_array(fid, _numeric_array(e, value))
    else:
        raise _refuse(e, value, "cannot take a value")


def _getitem(self, key):
    fid, _ = _resolve(key)
    if not self._has(fid):
        raise KeyError(key)
    return self._get(fid)


def _setitem(self, key, value):
    fid, e = _resolve(key)
    if e.id == 0:
        raise KeyError("no field with ID %d in the dictionary" % fid)
    _put(self, fid, e, value)


def _delitem(self, key):
    fid, _ = _resolve(key)
    if not self._has(fid):
        raise KeyError(key)
    self._remove(fid)


def _contains(self, key):
    try:
        fid, _ = _resolve(key)
    except (KeyError, TypeError):
        return False
    return self._has(fid)


def _identifier(fid):
    e = Entry(*_dset.field_entry(fid))
    return e.name if e.id != 0 else fid


def _iter(self):
    return (_identifier(fid) for fid in self._ids())


def _get(self, key, default=None):
    try:
        return _getitem(self, key)
    except KeyError:
        return default


def _keys(self):
    return list(_iter(self))


def _ids(self):
    """The field IDs in ascending order."""
    return self._ids()


def _items(self):
    return [(_identifier(fid), _getitem(self, fid)) for fid in self._ids()]


def _values(self):
    return [_getitem(self, fid) for fid in self._ids()]


def _fields(self):
    """Every field as a Field(id, identifier, description, type, units, value)."""
    out = []
    for fid in self._ids():
        e = Entry(*_dset.field_entry(fid))
        out.append(Field(fid, e.name if e.id != 0 else None, e.description, type_name(e),
                         e.units, _getitem(self, fid)))
    return out


def _plain(value):
    if isinstance(value, Object):
        return _to_dict(value)
    if isinstance(value, list):
        return [_plain(v) for v in value]
    return value


def _to_dict(self):
    """The fields as a dict by identifier (by ID for fields without a row);
    nested OBJECTs become dicts, arrays stay numpy views."""
    return {_identifier(fid): _plain(_getitem(self, fid)) for fid in self._ids()}


def _update(self, mapping=(), **kwargs):
    items = mapping.items() if isinstance(mapping, collections.abc.Mapping) else mapping
    for key, value in items:
        _setitem(self, key, value)
    for key, value in kwargs.items():
        _setitem(self, key, value)


def _units(self, key):
    """The units of field `key` from the dictionary, or None."""
    return _resolve(key)[1].units


def _text_bytes(self, key):
    """The stored bytes of text field `key` (up to its NUL), undecoded."""
    fid, e = _resolve(key)
    if e.type_kind != "char":
        raise TypeError("field %r is not a text" % e.name)
    return self._text_bytes(fid)


def _completions(self):
    return [k for k in _iter(self) if isinstance(k, str)]


def _range_text(x, unit):
    unit = " " + unit if unit else ""
    return "%.6g to %.6g%s" % (x[0], x[-1], unit)


def describe(obj, with_kind=True):
    """What an OBJECT is in a few words: its kind (from its vital word), its
    name, its points and its abscissa range, or its map's shape."""
    parts = []
    if not getattr(_dset, "HAVE_TOOL", False):
        return ""
    if with_kind:
        vital = obj.vital()
        parts.append(_dset.kind_detail(vital, bool(vital & _dset.VITAL["PROCESSED"])))
        name = obj.get("AID_region_name")
        if name:
            parts.append(repr(name))
    shape = _dset.map_shape(obj)
    spectrum = _dset.spectrum_axes(obj)
    if shape is not None:
        parts.append("%d x %d map" % shape)
    elif spectrum is not None:
        x = spectrum["abscissa"]
        if len(x):
            parts.append("%d points, %s" % (len(x), _range_text(x, spectrum["abscissa_units"])))
        else:
            parts.append("%d points" % len(spectrum["ordinate"]))
    return ", ".join(parts)


def _repr(self):
    what = describe(self)
    return "<dset.Object objno=%d version=%d%s, %d fields>" % (
        self.objno, self.version, ": " + what if what else "", len(self))


def _spectrum(self):
    """(abscissa, ordinate) as float64 numpy arrays, computed as the command's
    CSV export does; ValueError when the OBJECT holds no spectrum."""
    if not getattr(_dset, "HAVE_TOOL", False):
        raise NotImplementedError("this build of dset has no command library")
    result = _dset.spectrum_of(self)
    if result is None:
        raise ValueError("the OBJECT holds no spectrum")
    return result


def from_dict(mapping, encoding="latin-1"):
    """A new Object from a dict of identifier or ID to value; its texts are
    encoded with `encoding` (the codec of the dataset it is meant for)."""
    obj = Object(encoding)
    _update(obj, mapping)
    return obj


for _name, _fn in {
    "__getitem__": _getitem, "__setitem__": _setitem, "__delitem__": _delitem,
    "__contains__": _contains, "__iter__": _iter, "__repr__": _repr, "get": _get,
    "keys": _keys, "ids": _ids, "items": _items, "values": _values, "fields": _fields,
    "to_dict": _to_dict, "update": _update, "spectrum": _spectrum, "units": _units,
    "text_bytes": _text_bytes, "_ipython_key_completions_": _completions,
}.items():
    setattr(Object, _name, _fn)
Object.from_dict = staticmethod(from_dict)
collections.abc.MutableMapping.register(Object)
