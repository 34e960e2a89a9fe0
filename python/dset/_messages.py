"""Where the library's own messages go from Python.

The library has a few texts of its own: the decoder's remarks about a
record it reads ("Substituting field ID ..."), recoverable-fault warnings,
"LIB ..." diagnostics of the store. From Python they are written to
``sys.stdout`` or ``sys.stderr`` (where the library prints them), so that a
notebook or a test's capture shows them, each as its call returns; or they
go to the function given to ``dset.set_message_handler``.
"""

import sys

KINDS = {1: "report", 2: "detail", 3: "warning", 4: "decode", 5: "diagnostic", 6: "fatal"}

_handler = None


def set_message_handler(handler):
    """Sends the library's messages to ``handler(kind, stream, text)``
    instead: kind one of "report", "detail", "warning", "decode",
    "diagnostic"; stream 1 (standard output) or 2 (standard error), where
    they would be printed; text the message with its line end (stored bytes
    read as Latin-1). None prints them again. Returns the handler that was
    in use (None for printing)."""
    global _handler
    if handler is not None and not callable(handler):
        raise TypeError("the message handler is a callable or None")
    previous, _handler = _handler, handler
    return previous


def deliver(kind, stream, raw):
    """Called by the binding with each message of a call, as it returns."""
    text = raw.decode("latin-1")
    handler = _handler
    if handler is not None:
        handler(KINDS.get(kind, str(kind)), stream, text)
        return
    out = sys.stdout if stream == 1 else sys.stderr
    if out is not None:
        out.write(text)
        if stream != 1:
            out.flush()
