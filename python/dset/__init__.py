"""Read and write ".dset" dataset files from Python.

    import dset
    with dset.open("examples/demo.dset") as ds:
        for record in ds:
            print(record.number, record.name, record.kind)
        energy, counts = ds[1].spectrum()
        counts_view = ds[1].raw["FID_ordinate_values"]   # numpy float32, no copy
        ds[-1], ds[2:5], 3 in ds                         # as a sequence of records
        ds[1].to_xarray()                                # labelled, with units
    dset.fields.search("dwell")                          # the field dictionary

A dataset holds records numbered from 1; each record has a raw version and,
after processing, a processed one, both OBJECTs: typed fields named by the
field dictionary. Texts are read and written in the dataset's encoding,
Latin-1 unless `encoding=` says otherwise (doc/text.md). Failures raise
dset.Error (or a subclass) carrying the library's code and text. Calls into
the library are serialised across threads and release the GIL during file
I/O.
"""

import contextlib as _contextlib
import logging as _logging
import os as _os
import threading as _threading
import time as _time

from . import _dset
from ._errors import (AccessError, AlreadyOpenError, BadMagicError, CommandError,
                      DamageError, Error, LockError, MissingFileError, RecordNumberError)
from ._object import (Entry, Field, Object, describe, entry, from_dict, type_name,
                      units)
from ._enums import EnumValue, enum_class
from ._fields import FieldInfo, fields
from ._labelled import object_to_pandas, object_to_xarray, stack_to_xarray
from ._messages import set_message_handler

__all__ = [
    "open", "Dataset", "Record", "Object", "Field", "Entry", "EnumValue", "entry",
    "enum_class", "from_dict", "type_name", "units", "fields", "FieldInfo", "check",
    "set_message_handler",
    "export", "CheckResult", "Error", "MissingFileError", "BadMagicError", "LockError",
    "DamageError", "AccessError", "RecordNumberError", "AlreadyOpenError", "CommandError",
]

_MODES = {"r": _dset.MODE_READ, "w": _dset.MODE_WRITE, "create": _dset.MODE_CREATE}
_BATCH = 200  # index entries listed per library call
_TEXT_LIMIT = 79  # bytes of the identity and of the comment
DEFAULT_ENCODING = "latin-1"
DEFAULT_TIMEOUT = 10.0  # seconds an open waits for another process's lock
_log = _logging.getLogger("dset")


def _need_tool(what):
    if not _dset.HAVE_TOOL:
        raise NotImplementedError("%s needs the command library, absent from this build" % what)


def _encoding(name):
    """The codec name used throughout: "latin-1" for every spelling of it."""
    if not isinstance(name, str):
        raise ValueError("unknown text encoding %r" % (name,))
    return _dset.codec_name(name)


def _file_name(path):
    """The file the store opens for `path`, as bytes: ".dset" appended when
    missing. ValueError for a NUL, which would name another file."""
    raw = _os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("a path cannot hold a NUL character: %r" % (path,))
    return raw if raw.endswith(b".dset") else raw + b".dset"


class _Handle:
    """One library handle, shared by every read-only Dataset of one file in
    this process: the store allows one handle per file, and the open lock
    belongs to the process, so sharing keeps it held until the last closes."""

    __slots__ = ("ds", "users", "key")

    def __init__(self, ds, key):
        self.ds, self.users, self.key = ds, 1, key


_shared = {}  # (st_dev, st_ino) -> _Handle of a read-only open
_open_files = {}  # (st_dev, st_ino) -> mode of every open through this package
_opening = set()  # (st_dev, st_ino) of opens under way
_registry = _threading.Condition()  # guards the three


def _file_key(file):
    try:
        st = _os.stat(file)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def _wait_for_lock(file, write, timeout):
    """Waits while another process holds the lock an open would wait for
    (said once on the logger "dset", as the command says it); LockError
    naming that process once `timeout` seconds have passed."""
    if not _dset.HAVE_TOOL:
        return
    timeout = max(0.0, float(timeout))
    deadline = _time.monotonic() + timeout
    said = False
    while True:
        holder = _dset.lock_holder(file, write)
        if holder == 0:
            return
        if not said and timeout > 0:
            _log.warning("%s: waiting for the lock held by process %d (up to %g s)",
                         _os.fsdecode(file), holder, timeout)
            said = True
        if _time.monotonic() >= deadline:
            raise LockError(_dset.LOCKED, "%s: locked by process %d (waited %g s)"
                            % (_os.fsdecode(file), holder, timeout))
        _time.sleep(0.05)


def _open_handle(file, mode, timeout):
    want = _os.R_OK | (0 if mode == "r" else _os.W_OK)
    _wait_for_lock(file, mode != "r", timeout)
    try:
        return _dset.Dataset(file, _MODES[mode])
    except AccessError as error:
        # EACCES from an open is a lock kept by another process when the
        # file's permissions allow the access.
        if _os.access(file, want):
            raise LockError(error.code, error.text) from None
        raise


class Record:
    """One record of a dataset: its index entry and its versions.

    ``raw`` and ``processed`` read the versions as new Objects on each access
    (``processed`` is the raw version again when the record has only one).
    ``record[key]`` reads a field of the raw version.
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
        return self.dataset._read(self.number, False)

    @property
    def processed(self):
        return self.dataset._read(self.number, True)

    def version(self, processed=False):
        """The processed version when `processed` is set, else the raw one."""
        return self.processed if processed else self.raw

    def spectrum(self, processed=False):
        """(abscissa, ordinate) numpy arrays of the chosen version, computed
        as the command's CSV export does. ValueError when it holds none."""
        try:
            return self.version(processed).spectrum()
        except ValueError:
            raise ValueError("record %d holds no spectrum" % self.number) from None

    def to_xarray(self, processed=False):
        """The spectrum (or map) as an xarray DataArray: the abscissa as a
        named coordinate, units in ``attrs``, the record's scalar fields as
        attributes; a map with its y and x coordinates. Needs xarray."""
        return object_to_xarray(self.version(processed), name=self.name, number=self.number)

    def to_pandas(self, processed=False):
        """The spectrum as a pandas Series indexed by its abscissa."""
        return object_to_pandas(self.version(processed), name=self.name)

    def __getitem__(self, key):
        return self.raw[key]

    def _ipython_key_completions_(self):
        return [k for k in self.raw.keys() if isinstance(k, str)]

    def _file_id(self):
        # The file itself (device and inode) when known, else its name.
        return self.dataset._key or self.dataset._file

    def __eq__(self, other):
        return (isinstance(other, Record) and other.number == self.number and
                other._file_id() == self._file_id())

    def __hash__(self):
        return hash((self._file_id(), self.number))

    def __repr__(self):
        kind = _dset.kind_detail(self.vital, self.has_processed) if _dset.HAVE_TOOL else \
            "vital=0x%x" % self.vital
        try:
            detail = describe(self.raw, with_kind=False)
        except (Error, ValueError):
            detail = "unreadable"
        return "<dset.Record %d %r: %s%s>" % (self.number, self.name, kind,
                                            ", " + detail if detail else "")


class Dataset:
    """An open dataset file; see dset.open()."""

    def __init__(self, path, mode="r", encoding=DEFAULT_ENCODING, timeout=DEFAULT_TIMEOUT):
        if mode not in _MODES:
            raise ValueError("mode must be 'r', 'w' or 'create', not %r" % (mode,))
        self._encoding = _encoding(encoding)
        self._file = _file_name(path)
        self._ds = None
        self._key = None
        with _registry:
            key = _file_key(self._file)
            # Another thread opening the same file: wait for its outcome, so
            # that a second reader shares the handle instead of failing.
            while key is not None and key in _opening:
                _registry.wait()
            if key is not None and key in _open_files:
                held = _open_files[key]
                if mode != "r" or held != "r":
                    raise AlreadyOpenError(_dset.ALREADY_OPEN, "%s: %s (mode %r here)" % (
                        _os.fsdecode(self._file), _dset.store_message(_dset.ALREADY_OPEN),
                        held))
                handle = _shared[key]
                handle.users += 1
                self._ds, self._key, self._shared = handle.ds, key, handle
                return
            if key is not None:
                _opening.add(key)
        try:
            ds = _open_handle(self._file, mode, timeout)
        except BaseException:
            with _registry:
                _opening.discard(key)
                _registry.notify_all()
            raise
        with _registry:  # registered in the same hold that ends the wait
            _opening.discard(key)
            _registry.notify_all()
            key = _file_key(self._file)
            self._ds, self._key, self._shared = ds, key, None
            if key is not None:
                _open_files[key] = mode
                if mode == "r":
                    self._shared = _shared[key] = _Handle(ds, key)

    def _handle(self):
        if self._ds is None:
            raise ValueError("I/O operation on a closed dataset")
        return self._ds

    def _read(self, number, processed):
        return self._handle().read(number, processed, self._encoding)

    def _text(self, raw):
        return raw.decode(self._encoding, "surrogateescape")

    def _stored(self, text, what):
        """A text as stored: encoded, NUL refused."""
        if isinstance(text, (bytes, bytearray)):
            raw = bytes(text)
        elif isinstance(text, str):
            try:
                raw = text.encode(self._encoding, "surrogateescape")
            except UnicodeEncodeError as error:
                raise TypeError("%s: %r cannot be stored in %s" % (
                    what, text[error.start:error.end], self._encoding)) from None
        else:
            raise TypeError("%s is a str or bytes, not %r" % (what, type(text).__name__))
        if b"\0" in raw:
            raise ValueError("%s cannot hold a NUL character" % what)
        return raw

    # ---- handle ----
    def close(self):
        """Closes the file (the shared handle when the last reader closes);
        Objects read from it stay usable."""
        if self._ds is None:
            return
        ds, self._ds = self._ds, None
        with _registry:
            if self._shared is not None:
                self._shared.users -= 1
                if self._shared.users > 0:
                    return
                _shared.pop(self._key, None)
            _open_files.pop(self._key, None)
            ds.close()

    @property
    def closed(self):
        return self._ds is None

    @property
    def path(self):
        """The file's absolute name (undecodable bytes as surrogate escapes,
        as os.fsdecode gives them)."""
        return _os.fsdecode(self._handle().name if self._ds is not None else self._file)

    @property
    def mode(self):
        return {v: k for k, v in _MODES.items()}[self._handle().mode]

    @property
    def encoding(self):
        """The Python codec of every text and name of this dataset."""
        return self._encoding

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:  # noqa: BLE001 - interpreter shutdown
            pass

    # ---- reading ----
    def __len__(self):
        """The records the index holds (a damaged header's count is not
        believed beyond the readable index)."""
        return self._handle().count()

    def _entries(self):
        """(number, name, vital) of every record the index holds."""
        for number, name, vital in self._entries_stored():
            yield number, self._text(name), vital

    def __iter__(self):
        for number, name, vital in self._entries():
            yield Record(self, number, name, vital)

    def _record(self, number):
        found = self._handle().entries(number, 1) if number >= 1 else []
        if not found:
            raise RecordNumberError(_dset.RANGE, "%s: record %d: %s" % (
                self.path, number, _dset.store_message(_dset.RANGE)))
        number, name, vital = found[0]
        return Record(self, number, self._text(name), vital)

    def __getitem__(self, number):
        """ds[n] is record n (1 to len(ds)); ds[-1] the last, ds[-2] the one
        before. A slice takes record numbers the same way, its stop left
        out: ds[2:5] is records 2, 3 and 4, ds[-3:] the last three."""
        if isinstance(number, slice):
            return [self._record(n) for n in range(len(self) + 1)[number] if n >= 1]
        if isinstance(number, bool) or not hasattr(number, "__index__"):
            raise TypeError("records are numbered by int, not %r" % type(number).__name__)
        number = number.__index__()
        if number < 0:
            number += len(self) + 1
        return self._record(number)

    def __contains__(self, item):
        """A record number, a Record of this file or a record name."""
        if isinstance(item, Record):
            return item._file_id() == (self._key or self._file) and item.number in self
        if isinstance(item, str):
            return any(name == item for _, name, _ in self._entries())
        if isinstance(item, bool) or not hasattr(item, "__index__"):
            return False
        return 1 <= item.__index__() <= len(self)

    def records(self, kind=None, name=None, numbers=None):
        """The records selected as the command selects them: `kind` one of
        "acquisition", "state", "config", "spec"; `name` a shell-style pattern
        on the record name; `numbers` a list such as "3-10" or "7,9,12-"."""
        _need_tool("Dataset.records")
        pattern = self._stored(name or "", "a name pattern")
        message = _dset.validate_selection(numbers or "", "", kind or "")
        if message:
            raise ValueError(message.strip())
        out = []
        for number, stored, vital in self._entries_stored():
            if _dset.selected(numbers or "", pattern, kind or "", number, stored, vital):
                out.append(Record(self, number, self._text(stored), vital))
        return out

    def _entries_stored(self):
        """(number, name as stored, vital), listed in batches up to len()."""
        first, last = 1, len(self)
        while first <= last:
            batch = self._handle().entries(first, min(_BATCH, last - first + 1))
            if not batch:
                return
            yield from batch
            first += len(batch)

    def to_xarray(self, kind="acquisition", where=None, name=None, numbers=None,
                  processed=False):
        """The selected records' spectra stacked along a ``record``
        dimension (records whose spectra have another number of points than
        the first are left out, and listed in ``attrs["skipped"]``).
        `where` is a callable taking a Record, or a dict of field identifier
        to value that the record's version must hold. Needs xarray."""
        chosen = []
        for record in self.records(kind=kind, name=name, numbers=numbers):
            obj = record.version(processed)
            if _holds(obj, record, where):
                chosen.append((record, obj))
        return stack_to_xarray(chosen, source=self.path)

    @property
    def identity(self):
        return self._text(self._handle().identity()[0])

    @property
    def comment(self):
        return self._text(self._handle().identity()[1])

    def check(self, json=False, quiet=False, *, all=False, report=False):
        """dset.check() of this dataset's file, with the same options."""
        return check(self._file, json=json, quiet=quiet, all=all, report=report)

    # ---- writing ----
    def _object(self, value):
        if isinstance(value, Object):
            if value.encoding != self._encoding:  # both spelt by codec_name
                raise ValueError("the Object's texts are %s, this dataset's %s"
                                 % (value.encoding, self._encoding))
            return value
        if isinstance(value, dict):
            return from_dict(value, encoding=self._encoding)
        raise TypeError("a record is an Object or a dict, not %r" % type(value).__name__)

    def new_object(self, mapping=()):
        """A new Object whose texts use this dataset's encoding."""
        return from_dict(mapping, encoding=self._encoding)

    def append(self, value):
        """Adds an Object (or a dict, converted by the dictionary's types) as a
        new record; returns its number. An Object given gets that objno."""
        return self._handle().append(self._object(value))

    def write_raw(self, number, value):
        """Writes a new raw version of record `number`."""
        obj = self._object(value)
        self._handle().write_version(number, obj, False)
        return obj

    def write_processed(self, number, value):
        """Writes a new processed version of record `number` (mode "w")."""
        obj = self._object(value)
        self._handle().write_version(number, obj, True)
        return obj

    def reset(self, number):
        """Drops record `number`'s processed version (mode "w")."""
        self._handle().reset(number)

    def set_identity(self, identity=None, comment=None):
        """Sets the identity and the comment, each at most 79 bytes in the
        dataset's encoding (ValueError beyond, or for a NUL; TypeError for a
        character it cannot store). None or "" leaves a text as it was."""
        texts = []
        for what, text in (("the identity", identity), ("the comment", comment)):
            if text is None or len(text) == 0:
                texts.append(None)
                continue
            raw = self._stored(text, what)
            if len(raw) > _TEXT_LIMIT:
                raise ValueError("%s holds at most %d bytes, not %d" % (what, _TEXT_LIMIT,
                                                                       len(raw)))
            texts.append(raw)
        self._handle().set_identity(*texts)

    @_contextlib.contextmanager
    def batch(self):
        """Groups the writes of the with-block into one commit: all of them
        reach the file at the block's end, or, when the block raises, none
        (the file and this handle are then as before the block). Reads
        through this handle inside the block see its writes. A batch larger
        than its memory limit raises Error with code BATCH_TOO_LARGE."""
        handle = self._handle()
        handle.begin_batch()
        try:
            yield self
        except BaseException:
            handle.end_batch(False)
            raise
        handle.end_batch(True)

    def __repr__(self):
        if self.closed:
            return "<dset.Dataset %r closed>" % _os.fsdecode(self._file)
        try:
            count = "%d records" % len(self)
        except Error:
            count = "index unreadable"
        return "<dset.Dataset %r mode %r, %s, identity %r>" % (
            self.path, self.mode, count, self.identity)


def _holds(obj, record, where):
    if where is None:
        return True
    if callable(where):
        return bool(where(record))
    for key, want in where.items():
        if key not in obj:
            return False
        have = obj[key]
        if isinstance(have, EnumValue) and isinstance(want, str):
            if have.name != want:
                return False
        elif have != want:
            return False
    return True


def open(path, mode="r", encoding=DEFAULT_ENCODING, timeout=DEFAULT_TIMEOUT):  # noqa: A001
    """Opens a dataset file: mode "r" (read-only), "w" (an existing file,
    read-write) or "create" (created when missing). Also a context manager.

    `encoding` is the Python codec of the file's texts and names (Latin-1,
    which reads every byte, unless the file was written as another;
    doc/text.md). `timeout` is how many seconds to wait while another
    process holds the file's lock before LockError names that process.
    Several read-only opens of one file in a process share one handle; an
    open that would need a second handle raises AlreadyOpenError."""
    return Dataset(path, mode, encoding=encoding, timeout=timeout)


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


def _command_text(raw):
    return raw.decode("utf-8", "surrogateescape")


def _check_here(file, flags):
    status, report, messages = _dset.check(file, *flags)
    return CheckResult(status, _command_text(report), _command_text(messages))


def check(path, json=False, quiet=False, *, all=False, report=False):
    """Checks a dataset file as `dset check` does; returns a CheckResult.

    The options are the command's: `json` the report as one JSON object
    (every line; `dset check --json`), `quiet` the verdict line (or the
    JSON counts) only (`--quiet`), `all` every detail line instead of a
    screenful (`--all`), `report` the storage report's own lines after the
    details (`--report`).

    A file this process has open read-only is checked by a fresh interpreter
    (the store allows one handle per file and process), which runs nothing
    but the check; one open for
    writing here cannot be checked until it is closed, which the result's
    messages say (status 2)."""
    _need_tool("dset.check")
    file = _file_name(path)
    flags = tuple(bool(f) for f in (json, quiet, all, report))
    with _registry:
        held = _open_files.get(_file_key(file))
    if held is None:
        return _check_here(file, flags)
    if held != "r":
        return CheckResult(2, "", "dset: %s: open for writing (mode %r) in this process; "
                           "close it before checking it\n" % (_os.fsdecode(file), held))
    return _check_elsewhere(file, flags)


_CHILD = """\
import pickle, sys
sys.path.insert(0, sys.argv[1])
import dset._dset as b
sys.stdout.buffer.write(pickle.dumps(b.check(sys.argv[2].encode("utf-8", "surrogateescape"),
                                             *(flag == "1" for flag in sys.argv[3:7]))))
"""


def _check_elsewhere(file, flags):
    """The check run by a fresh interpreter (its own handle and locks); the
    caller's program is not run again there, whatever its main module."""
    import pickle
    import subprocess
    import sys

    package_root = _os.path.dirname(_os.path.dirname(_os.path.abspath(__file__)))
    child = subprocess.run(
        [sys.executable, "-c", _CHILD, package_root, file.decode("utf-8", "surrogateescape")]
        + ["1" if flag else "0" for flag in flags], capture_output=True)
    if child.returncode != 0:
        return CheckResult(2, "", "dset: %s: the check could not run: %s\n" % (
            _os.fsdecode(file), _command_text(child.stderr).strip()))
    status, report, messages = pickle.loads(child.stdout)
    return CheckResult(status, _command_text(report), _command_text(messages))


def export(path, fmt, out, kind=None, name=None, numbers=None, processed=False, field="",
           encoding=DEFAULT_ENCODING):
    """Exports records as `dset export` does: `fmt` "jsonl", "csv", "hdf5" or
    "vamas", `out` a file name; `name` a pattern on record names, matched
    against the names as stored in `encoding`. Raises CommandError (its
    code the exit status) when the command would fail."""
    _need_tool("dset.export")
    if isinstance(name, str):
        try:
            pattern = name.encode(_encoding(encoding), "surrogateescape")
        except UnicodeEncodeError:
            raise TypeError("the name pattern %r cannot be stored in %s" % (name, encoding)) \
                from None
    else:
        pattern = name or b""
    status, _, messages = _dset.export(_file_name(path), fmt, _os.fsencode(out), numbers or "",
                                       pattern, kind or "", processed, field or "")
    if status != 0:
        raise CommandError(status, _command_text(messages).strip())
