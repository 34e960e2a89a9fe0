"""h5py writing what `dset export -f hdf5` wrote: h5py_peer.py EXPORT OUT

Reads each record's entry of EXPORT (untimed) into memory: its groups,
attributes and datasets, hard links included; then writes the same into OUT
the way an h5py user writes it, with h5py's defaults (attributes from
Python values, texts as str, datasets from numpy arrays, a hard link where
the export has one). Only the writing is timed, the file's creation and
closing included. Prints the seconds and EXPORT's bytes of metadata (the
file's size less its array elements)."""
import os
import sys
import time

import h5py


def value(v):
    # A user writes texts as str.
    if isinstance(v, bytes):
        return v.decode("utf-8")
    if hasattr(v, "dtype") and v.dtype.kind == "S" and v.ndim == 1:
        return [x.decode("utf-8") for x in v]
    return v


def read(group, seen, raw):
    """A group as (attrs, [(name, kind, payload)]): kind "group", "data"
    (array, attrs) or "link" (the path of the first name of that object,
    when the record named it before). raw: [bytes of array elements, the
    addresses of the datasets counted]."""
    attrs = {k: value(v) for k, v in group.attrs.items()}
    members = []
    for name, obj in group.items():
        addr = h5py.h5o.get_info(obj.id).addr
        if addr in seen:
            members.append((name, "link", seen[addr]))
            continue
        seen[addr] = obj.name
        if isinstance(obj, h5py.Group):
            members.append((name, "group", read(obj, seen, raw)))
        else:
            if addr not in raw[1]:  # an axis shared by many records counts once
                raw[1].add(addr)
                raw[0] += obj.id.get_storage_size()
            members.append((name, "data", (obj[()], {k: value(v) for k, v in obj.attrs.items()})))
    return attrs, members


def write(f, group, tree):
    attrs, members = tree
    for k, v in attrs.items():
        group.attrs[k] = v
    for name, kind, payload in members:
        if kind == "group":
            write(f, group.create_group(name), payload)
        elif kind == "data":
            data, dattrs = payload
            ds = group.create_dataset(name, data=data)
            for k, v in dattrs.items():
                ds.attrs[k] = v
        else:
            group[name] = f[payload]


def main():
    source, target = sys.argv[1], sys.argv[2]
    raw = [0, set()]
    spent = 0.0
    with h5py.File(source, "r") as src:
        start = time.perf_counter()
        out = h5py.File(target, "w")
        for k, v in src.attrs.items():
            out.attrs[k] = value(v)
        spent += time.perf_counter() - start
        for name in src:
            tree = read(src[name], {}, raw)
            start = time.perf_counter()
            write(out, out.create_group(name), tree)
            spent += time.perf_counter() - start
        start = time.perf_counter()
        out.close()
        spent += time.perf_counter() - start
    print(f"{spent:.6f} {os.path.getsize(source) - raw[0]}")


if __name__ == "__main__":
    main()
