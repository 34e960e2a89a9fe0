"""Read and write ".dset" dataset files from Python.

    import dset
    with dset.open("examples/demo.dset") as ds:
        for record in ds:
            print(record.number, record.name, record.kind)
        energy, counts = ds[1].spectrum()
        counts_view = ds[1].raw["FID_ordinate_values"]   # numpy float32, no copy

A dataset holds records numbered from 1; each record has a raw version and,
after processing, a processed one, both OBJECTs: typed fields named by the
field dictionary. Failures raise dset.Error (or a subclass) carrying the
library's code and text. Calls into the library are serialised across
threads and release the GIL during file I/O.
"""

import contextlib as _contextlib
import errno as _errno
import os as _os

from . import _dset
from ._errors import (AccessError, AlreadyOpenError, BadMagicError, CommandError,
                      DamageError, Error, LockError, MissingFileError, RecordNumberError)
from ._object import Entry, Field, Object, entry, from_dict, type_name
from ._enums import EnumValue, enum_class

__all__ = [
    "open", "Dataset", "Record", "Object", "Field", "Entry", "EnumValue", "entry",
    "enum_class", "from_dict", "type_name", "check", "export", "CheckResult",
    "Error", "MissingFileError", "BadMagicError", "LockError", "DamageError",
    "AccessError", "RecordNumberError", "AlreadyOpenError", "CommandError",
]

_MODES = {"r": _dset.MODE_READ, "w": _dset.MODE_WRITE, "create": _dset.MODE_CREATE}
_BATCH = 200  # index entries listed per library call


def _need_tool(what):
    if not _dset.HAVE_TOOL:
        raise NotImplementedError("%s needs the command library, absent from this build" % what)


class Record:
    """One record of a dataset: its index entry and its versions.

    ``raw`` and ``processed`` read the versions as new Objects on each access
    (``processed`` is the raw version again when the record has only one).
    """

    __slots__ = ("dataset", "number", "name", "vital")

    def __init__(self, dataset, number, name, vital):
        self.dataset = dataset
        self.number = number
        self.name = name
        self.vital = vital

    @property
    def kind(self):
        """"acquisition", "state", "config", "spec" or "unknown", as the
        command names it."""
        _need_tool("Record.kind")
        return _dset.kind_name(self.vital)

    @property
    def has_processed(self):
        """True when the index's vital word marks the record processed. The
        word is written with each version; a reset leaves it as it was."""
        return bool(self.vital & _dset.VITAL["PROCESSED"])

    @property
    def raw(self):
        return self.dataset._handle().read(self.number, False)

    @property
    def processed(self):
        return self.dataset._handle().read(self.number, True)

    def spectrum(self, processed=False):
        """(abscissa, ordinate) numpy arrays of the chosen version, computed
        as the command's CSV export does. ValueError when it holds none."""
        obj = self.processed if processed else self.raw
        try:
            return obj.spectrum()
        except ValueError:
            raise ValueError("record %d holds no spectrum" % self.number) from None

    def __repr__(self):
        return "<dset.Record %d %r vital=0x%x>" % (self.number, self.name, self.vital)


class Dataset:
    """An open dataset file; see dset.open()."""

    def __init__(self, path, mode="r"):
        if mode not in _MODES:
            raise ValueError("mode must be 'r', 'w' or 'create', not %r" % (mode,))
        path = _os.fspath(path)
        try:
            self._ds = _dset.Dataset(path, _MODES[mode])
        except AccessError as error:
            # EACCES from an open is a lock kept by another process when the
            # file's permissions allow the access.
            want = _os.R_OK | (0 if mode == "r" else _os.W_OK)
            target = path if path.endswith(".dset") else path + ".dset"
            if _os.access(target, want):
                raise LockError(error.code, error.text) from None
            raise

    def _handle(self):
        return self._ds

    # ---- handle ----
    def close(self):
        """Closes the file; Objects read from it stay usable."""
        self._ds.close()

    @property
    def closed(self):
        return self._ds.closed

    @property
    def path(self):
        """The file's absolute name."""
        return self._ds.name

    @property
    def mode(self):
        return {v: k for k, v in _MODES.items()}[self._ds.mode]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # ---- reading ----
    def __len__(self):
        return self._ds.count()

    def _entries(self, first=1):
        while True:
            batch = self._ds.entries(first, _BATCH)
            if not batch:
                return
            yield from batch
            first += len(batch)

    def __iter__(self):
        for number, name, vital in self._entries():
            yield Record(self, number, name, vital)

    def __getitem__(self, number):
        if not isinstance(number, int) or isinstance(number, bool):
            raise TypeError("records are numbered by int, not %r" % type(number).__name__)
        found = self._ds.entries(number, 1) if number >= 1 else []
        if not found:
            raise RecordNumberError(_dset.RANGE, "%s: record %d: %s" % (
                self.path, number, _dset.store_message(_dset.RANGE)))
        return Record(self, *found[0])

    def records(self, kind=None, name=None, numbers=None):
        """The records selected as the command selects them: `kind` one of
        "acquisition", "state", "config", "spec"; `name` a shell-style pattern
        on the record name; `numbers` a list such as "3-10" or "7,9,12-"."""
        _need_tool("Dataset.records")
        sel = (numbers or "", name or "", kind or "")
        message = _dset.validate_selection(*sel)
        if message:
            raise ValueError(message.strip())
        return [Record(self, n, nm, v) for n, nm, v in self._entries()
                if _dset.selected(*sel, n, nm, v)]

    @property
    def identity(self):
        return self._ds.identity()[0]

    @property
    def comment(self):
        return self._ds.identity()[1]

    # ---- writing ----
    @staticmethod
    def _object(value):
        if isinstance(value, Object):
            return value
        if isinstance(value, dict):
            return from_dict(value)
        raise TypeError("a record is an Object or a dict, not %r" % type(value).__name__)

    def append(self, value):
        """Adds an Object (or a dict, converted by the dictionary's types) as a
        new record; returns its number. An Object given gets that objno."""
        return self._ds.append(self._object(value))

    def write_raw(self, number, value):
        """Writes a new raw version of record `number`."""
        obj = self._object(value)
        self._ds.write_version(number, obj, False)
        return obj

    def write_processed(self, number, value):
        """Writes a new processed version of record `number` (mode "w")."""
        obj = self._object(value)
        self._ds.write_version(number, obj, True)
        return obj

    def reset(self, number):
        """Drops record `number`'s processed version (mode "w")."""
        self._ds.reset(number)

    def set_identity(self, identity=None, comment=None):
        """Sets the identity (cut to 79 characters) and the comment (1 to 79
        characters; a longer one is ignored); None leaves a text as it was."""
        self._ds.set_identity(identity or "", comment or "")

    @_contextlib.contextmanager
    def batch(self):
        """Groups the writes of the with-block into one commit: all of them
        reach the file at the block's end, or, when the block raises, none
        (the file and this handle are then as before the block). Reads
        through this handle inside the block see its writes. A batch larger
        than its memory limit raises Error with code BATCH_TOO_LARGE."""
        self._ds.begin_batch()
        try:
            yield self
        except BaseException:
            self._ds.end_batch(False)
            raise
        self._ds.end_batch(True)

    def __repr__(self):
        state = "closed" if self.closed else "mode %r" % self.mode
        return "<dset.Dataset %r %s>" % (self._ds.name, state)


def open(path, mode="r"):  # noqa: A001 - the package's entry point
    """Opens a dataset file: mode "r" (read-only), "w" (an existing file,
    read-write) or "create" (created when missing). Also a context manager."""
    return Dataset(path, mode)


class CheckResult:
    """The outcome of dset.check(): ``status`` 0 sound, 1 damaged or lost
    data, 2 cannot open; ``report`` the printed report; ``messages`` what
    went to standard error."""

    __slots__ = ("status", "report", "messages")

    def __init__(self, status, report, messages):
        self.status, self.report, self.messages = status, report, messages

    @property
    def ok(self):
        return self.status == 0

    def __bool__(self):
        return self.ok

    def __repr__(self):
        return "<dset.CheckResult status=%d>" % self.status


def check(path, json=False, quiet=False):
    """Checks a dataset file as `dset check` does; returns a CheckResult."""
    _need_tool("dset.check")
    return CheckResult(*_dset.check(_os.fspath(path), json, quiet))


def export(path, fmt, out, kind=None, name=None, numbers=None, processed=False, field=""):
    """Exports records as `dset export` does: `fmt` "jsonl", "csv", "hdf5" or
    "vamas", `out` a file name. Raises CommandError (its code the exit
    status) when the command would fail."""
    _need_tool("dset.export")
    status, _, messages = _dset.export(_os.fspath(path), fmt, _os.fspath(out), numbers or "",
                                       name or "", kind or "", processed, field or "")
    if status != 0:
        raise CommandError(status, messages.strip())
