"""The type stubs describe what the package offers: every public name of
dset and dset.dask, and every public method of its classes."""

import ast
import inspect
import os

import dset
import dset.dask

PACKAGE = os.path.dirname(dset.__file__)


def _stub(name):
    with open(os.path.join(PACKAGE, name)) as f:
        tree = ast.parse(f.read())
    top, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        elif isinstance(node, ast.Assign):
            top.update(t.id for t in node.targets if isinstance(t, ast.Name))
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name if not isinstance(n, ast.AnnAssign) else n.target.id
                                  for n in node.body
                                  if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
    return top, members


def test_stubs_name_every_public_function_class_and_method():
    top, members = _stub("__init__.pyi")
    assert set(dset.__all__) - {"Entry", "Field"} <= top  # the two named tuples are classes
    for cls in (dset.Dataset, dset.Record, dset.Object, dset.FieldInfo, type(dset.fields)):
        public = {n for n, _ in inspect.getmembers(cls)
                  if not n.startswith("_") or n == "_ipython_key_completions_"}
        assert public - members[cls.__name__] == set(), cls.__name__
    dask_top, _ = _stub("dask.pyi")
    public = {n for n, v in vars(dset.dask).items()
              if inspect.isfunction(v) and v.__module__ == "dset.dask" and not n.startswith("_")}
    assert public <= dask_top
