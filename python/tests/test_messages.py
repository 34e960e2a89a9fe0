"""The library's own messages from Python: written to sys.stdout or
sys.stderr as each call returns (so captures and notebooks see them), or
handed to the function set with dset.set_message_handler."""

import struct

import pytest

import dset
from dset import _dset

ALIAS, SUBSTITUTE = 0x2050CE1, 0x20500CE1
SUBSTITUTING = "Substituting field ID 0x0020500ce1 for 0x0002050ce1\n"


@pytest.fixture(scope="module")
def alias_file(tmp_path_factory):
    """A record whose field has the misspelt ALIAS ID on the wire, which the
    decoder substitutes, saying so on standard output."""
    path = tmp_path_factory.mktemp("alias") / "alias.dset"
    with dset.open(path, "create") as ds:
        ds.append({SUBSTITUTE: 1.5, "AID_region_name": "alias"})
    data = bytearray(path.read_bytes())
    at = data.find(struct.pack(">I", SUBSTITUTE))
    assert at > 0
    data[at:at + 4] = struct.pack(">I", ALIAS)
    path.write_bytes(bytes(data))
    return path


def test_decoder_remarks_reach_python_stdout(alias_file, capsys):
    # capsys replaces sys.stdout only: a text written to descriptor 1 by
    # the library would not be in it.
    with dset.open(alias_file) as ds:
        obj = ds[1].raw
    assert obj[SUBSTITUTE] == 1.5
    assert capsys.readouterr().out == SUBSTITUTING


def test_a_handler_receives_kind_stream_and_text(alias_file, capsys):
    got = []
    assert dset.set_message_handler(lambda *m: got.append(m)) is None
    try:
        with dset.open(alias_file) as ds:
            ds[1].raw
    finally:
        handler = dset.set_message_handler(None)
    assert callable(handler)
    assert got == [("decode", 1, SUBSTITUTING)]
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        dset.set_message_handler("print")


@pytest.mark.skipif(not _dset.HAVE_TOOL, reason="built without the command library")
def test_the_command_code_keeps_its_own_messages(demo_path):
    # A check reads the storage report the library prints: with the
    # package's message function in place it must still get it.
    got = []
    dset.set_message_handler(lambda *m: got.append(m))
    try:
        result = dset.check(demo_path)
    finally:
        dset.set_message_handler(None)
    assert result.ok and "storage consistent" in result.report, result.report
    assert got == []
