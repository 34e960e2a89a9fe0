"""Enum values as IntEnum members that show their symbolic names.

One IntEnum class per enum type of the field dictionary, built on first use
and named after the first field that has the type. A stored value that is
not among the type's names stays a plain int.
"""

import enum

from . import _dset


class EnumValue(enum.IntEnum):
    """An enum field value: an int that shows its symbolic name."""

    def __str__(self):
        return self.name

    def __format__(self, spec):
        return format(self.name, spec) if not spec or spec[-1] == "s" else int.__format__(self, spec)


_classes = {}


def _type_names():
    names = {}
    for row in _dset.field_rows():  # (id, name, description, position, type name, ...)
        if row[4] == "enum":
            names.setdefault(row[3], row[1])
    return names


_names = None


def enum_class(position):
    """The IntEnum class of the enum type at `position` of the type table."""
    global _names
    cls = _classes.get(position)
    if cls is None:
        if _names is None:
            _names = _type_names()
        members = _dset.enum_values(position)
        cls = EnumValue(_names.get(position, "enum_%d" % position), members,
                        module=__name__, qualname="enum_%d" % position)
        _classes[position] = cls
    return cls


def __getattr__(name):
    # Pickled members name their class "enum_<position>" in this module.
    if name.startswith("enum_") and name[5:].isdigit():
        return enum_class(int(name[5:]))
    raise AttributeError(name)


def wrap(position, value):
    """`value` as a member of its enum type, or the int when it has no name."""
    try:
        return enum_class(position)(value)
    except ValueError:
        return value
