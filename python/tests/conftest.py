"""Fixtures of the Python module's tests: the build tree's programs, the
example dataset and a parser of recprint's dump for checking values against
the library's own text."""

import os
import re
import subprocess

import pytest

import dset

BINARY_DIR = os.environ.get("DSET_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("DSET_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(__file__))))


def program(name):
    path = os.path.join(BINARY_DIR, name)
    if not os.access(path, os.X_OK):
        pytest.fail("%s not built: set DSET_BINARY_DIR to the build tree (ctest does)" % name)
    return path


@pytest.fixture(scope="session")
def demo_path(tmp_path_factory):
    """examples/demo.dset as make_demo writes it."""
    path = tmp_path_factory.mktemp("demo") / "demo.dset"
    subprocess.run([program("make_demo"), str(path)], check=True)
    return path


def recprint(path, datatype="ALL"):
    """recprint's standard output for the file."""
    done = subprocess.run([program("recprint"), str(path), datatype],
                          capture_output=True, text=True, check=True)
    return done.stdout


_FIELD_LINE = re.compile(r"^ *(-?\d+) (.*)$")


def _parse_block(lines, i):
    """Field lines from lines[i] up to the closing brace or the next heading:
    a list of (id, value text or list of nested blocks / nested block)."""
    fields = []
    while i < len(lines):
        m = _FIELD_LINE.match(lines[i])
        if not m:
            return fields, i
        fid = int(m.group(1))
        description = dset.entry(fid).description
        rest = m.group(2)
        assert rest.startswith(description), lines[i]
        rest = rest[len(description):].lstrip(" ")
        assert rest.startswith("= "), lines[i]
        value = rest[2:]
        i += 1
        if dset.entry(fid).type_kind == "OBJECT":
            assert value == "{", lines[i - 1]
            if dset.entry(fid).is_array:
                elements = []
                while lines[i].strip() == "{":
                    block, i = _parse_block(lines, i + 1)
                    assert lines[i].strip() == "}", lines[i]
                    elements.append(block)
                    i += 1
                assert lines[i].strip() == "}", lines[i]
                i += 1
                value = elements
            else:
                value, i = _parse_block(lines, i)
                assert lines[i].strip() == "}", lines[i]
                i += 1
        fields.append((fid, value))
    return fields, i


def parse_dump(text):
    """recprint's output as {record number: (name, fields)}; fields as
    _parse_block gives them."""
    lines = text.split("\n")
    records = {}
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if line.startswith("Object name               = "):
            name, number = line[len("Object name               = "):].rsplit("/", 1)
            fields, i = _parse_block(lines, i)
            records[int(number)] = (name, fields)
    return records


def _element_text(e, value):
    kind = e.type_kind
    if kind in ("float", "double"):
        return "%g" % value
    if kind == "unsigned char":
        return "\\%.3o" % value
    if kind == "void":
        return "True"
    if kind == "enum":
        return value.name if isinstance(value, dset.EnumValue) else "%d" % value
    return "%d" % value


def assert_matches_dump(obj, fields):
    """Every field of the Object agrees with the dump's lines for it: same
    IDs in the same order, each value printed as the dump prints it."""
    assert obj.ids() == [fid for fid, _ in fields]
    for fid, text in fields:
        e = dset.entry(fid)
        value = obj[fid]
        where = "field %d (%s)" % (fid, e.name)
        if e.type_kind == "OBJECT":
            nested = value if e.is_array else [value]
            blocks = text if e.is_array else [text]
            assert len(nested) == len(blocks), where
            for n, b in zip(nested, blocks):
                assert_matches_dump(n, b)
        elif e.type_kind == "char":
            assert value == text, where
        elif e.is_array:
            flat = value.ravel() if hasattr(value, "ravel") else value  # maps are 2-D
            assert text == "{%s}" % ", ".join(_element_text(e, v) for v in flat), where
        else:
            expected = _element_text(e, value)
            if e.units:
                expected += " " + e.units
            assert text == expected, where
