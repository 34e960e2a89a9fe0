# Type hints of dset.dask.
import os
from typing import Any, Iterable, Literal, Optional, Sequence, Union

import dask.bag
import dask.dataframe
import xarray

PathLike = Union[str, bytes, os.PathLike[str]]
# One path, a glob pattern ("archive/*.dset") or paths.
Paths = Union[PathLike, Iterable[PathLike]]
OnError = Literal["raise", "skip", "report"]

def paths_of(paths: Paths) -> list[str]: ...
def records_of(path: PathLike, fields: Optional[Sequence[str]] = None,
               processed: bool = False, on_error: OnError = "raise",
               encoding: str = "latin-1") -> list[dict[str, Any]]: ...
def read_records(paths: Paths, fields: Optional[Sequence[str]] = None,
                 processed: bool = False, on_error: OnError = "raise",
                 encoding: str = "latin-1") -> dask.bag.Bag: ...
def to_dataframe(paths: Paths, fields: Sequence[str], processed: bool = False,
                 on_error: OnError = "raise",
                 encoding: str = "latin-1") -> dask.dataframe.DataFrame: ...
def to_xarray(paths: Paths, kind: Optional[str] = "acquisition", processed: bool = False,
              on_error: OnError = "raise", points: Optional[int] = None, chunk: int = 256,
              encoding: str = "latin-1") -> xarray.Dataset: ...
