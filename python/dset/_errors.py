"""Exceptions of the dset package: the store's error code and text.

The store reports a failure as a code: a system error number or one of its
own codes (bad magic number, lock, inconsistent structure, record number out
of range, dataset already open). error_for() picks the exception class for a
code; every class carries ``code`` and ``text``.
"""

import errno as _errno

from . import _dset


class Error(Exception):
    """A failure reported by the dataset library.

    ``code`` is the library's error code (a system error number or one of
    the store's own codes, 0 when the library gave none) and ``text`` its
    message.
    """

    def __init__(self, code, text):
        super().__init__(code, text)
        self.code = code
        self.text = text

    def __str__(self):
        return self.text


class MissingFileError(Error, FileNotFoundError):
    """The dataset file does not exist (ENOENT)."""


class BadMagicError(Error):
    """The file does not begin with the dataset magic number."""


class LockError(Error):
    """Another process holds the file's lock."""


class DamageError(Error):
    """The file's structure or a record is damaged."""


class AccessError(Error, PermissionError):
    """The operation is not allowed: a read-only handle or file permissions."""


class RecordNumberError(Error, IndexError):
    """A record number outside 1 to the number of records."""


class AlreadyOpenError(Error):
    """The process has the file open already."""


class CommandError(Error):
    """A check or export call ended with a non-zero exit status.

    ``code`` is the exit status (1 damaged or missing data, 2 usage or a
    file that cannot be opened) and ``text`` the messages it printed.
    """


for _cls in (Error, MissingFileError, BadMagicError, LockError, DamageError, AccessError,
             RecordNumberError, AlreadyOpenError, CommandError):
    _cls.__module__ = "dset"

_BY_CODE = {
    _errno.ENOENT: MissingFileError,
    _dset.BAD_MAGIC: BadMagicError,
    _dset.LOCKED: LockError,
    _errno.EAGAIN: LockError,
    _dset.INCONSISTENT: DamageError,
    _errno.EACCES: AccessError,
    _dset.RANGE: RecordNumberError,
    _dset.ALREADY_OPEN: AlreadyOpenError,
}


def error_for(code, text):
    """The exception instance for a library code and message."""
    cls = _BY_CODE.get(code, Error)
    return cls(code, text)
