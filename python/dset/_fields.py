"""The field dictionary, to list and search: ``dset.fields``.

    dset.fields["AID_dwell_time"]        # FieldInfo: id, identifier, type, units, ...
    dset.fields[3]                       # by field ID
    dset.fields.search("dwell")          # by a word of the identifier or description
    "FID_history" in dset.fields

An unknown identifier raises KeyError naming the closest ones ("AID_history"
suggests FID_history). Rows come from the library's dictionary calls.
"""

import difflib

from . import _dset, _enums
from ._object import Entry, type_name


class FieldInfo:
    """One row of the dictionary: ``id``, ``identifier``, ``description``,
    ``type`` ("double", "float[]", "enum AID_technique"), ``units`` (or
    None), ``is_array`` and, for an enum type, ``enum`` (its IntEnum class;
    ``values`` the names)."""

    __slots__ = ("entry",)

    def __init__(self, entry):
        self.entry = entry

    id = property(lambda self: self.entry.id)
    identifier = property(lambda self: self.entry.name)
    description = property(lambda self: self.entry.description)
    units = property(lambda self: self.entry.units)
    is_array = property(lambda self: self.entry.is_array)
    type = property(lambda self: type_name(self.entry))

    @property
    def enum(self):
        if self.entry.type_kind != "enum":
            return None
        return _enums.enum_class(self.entry.type_position)

    @property
    def values(self):
        """The enum names of the field's type, or () for another type."""
        cls = self.enum
        return tuple(cls.__members__) if cls is not None else ()

    def __eq__(self, other):
        return isinstance(other, FieldInfo) and other.entry == self.entry

    def __hash__(self):
        return hash(self.entry)

    def __repr__(self):
        units = " [%s]" % self.units if self.units else ""
        return "<dset.FieldInfo %d %s: %r, %s%s>" % (self.id, self.identifier,
                                                     self.description, self.type, units)


class Fields:
    """The field dictionary as a read-only mapping of identifier to
    FieldInfo (the two ALIAS rows, which share a name, only by ID)."""

    def __init__(self):
        self._rows = None
        self._by_name = None

    def _load(self):
        if self._rows is None:
            rows = [FieldInfo(Entry(*row)) for row in _dset.field_rows()]
            by_name = {}
            for info in rows:
                by_name.setdefault(info.identifier, []).append(info)
            self._by_name = {k: v[0] for k, v in by_name.items() if len(v) == 1}
            self._rows = rows
        return self._rows

    def __iter__(self):
        return iter(self._load())

    def __len__(self):
        return len(self._load())

    def __contains__(self, key):
        try:
            self[key]
        except (KeyError, TypeError):
            return False
        return True

    def __getitem__(self, key):
        self._load()
        if isinstance(key, str):
            info = self._by_name.get(key)
            if info is None:
                raise KeyError(self._unknown_message(key))
            return info
        if isinstance(key, bool) or not hasattr(key, "__index__"):
            raise TypeError("a field is named by its identifier (str) or its ID (int), not %r"
                            % type(key).__name__)
        row = _dset.field_entry(key.__index__()) if -2**31 <= key.__index__() < 2**31 else None
        if row is None or row[0] == 0:
            raise KeyError("no field with ID %d in the dictionary" % key.__index__())
        return FieldInfo(Entry(*row))

    def keys(self):
        self._load()
        return list(self._by_name)

    def _ipython_key_completions_(self):
        return self.keys()

    def search(self, word):
        """The rows whose identifier or description holds `word` (any case;
        spaces and underscores alike), in ID order."""
        needle = word.lower().replace("_", " ").strip()
        return [info for info in self._load()
                if needle in info.identifier.lower().replace("_", " ") or
                needle in info.description.lower().replace("_", " ")]

    def suggest(self, key, n=3):
        """The identifiers closest to `key`, best first, as the command
        suggests them (AID_history -> FID_history)."""
        if getattr(_dset, "HAVE_TOOL", False):
            return _dset.closest_fields(key, n)
        return difflib.get_close_matches(key, self.keys(), n=n, cutoff=0.6)

    def _unknown_message(self, key):
        near = self.suggest(key)
        hint = "; closest: %s" % ", ".join(near) if near else ""
        return "no field named %r in the dictionary%s" % (key, hint)

    def __repr__(self):
        return "<dset.fields: %d fields; search(word), [identifier], [id]>" % len(self)


fields = Fields()
