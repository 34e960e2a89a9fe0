# Type hints of dset.dask.
import os
from typing import Any, Iterable, Optional, Sequence, Union

import dask.bag
import dask.dataframe

PathLike = Union[str, os.PathLike[str]]

def records_of(path: PathLike, fields: Optional[Sequence[str]] = None,
               processed: bool = False) -> list[dict[str, Any]]: ...
def read_records(paths: Iterable[PathLike], fields: Optional[Sequence[str]] = None,
                 processed: bool = False) -> dask.bag.Bag: ...
def to_dataframe(paths: Iterable[PathLike], fields: Sequence[str],
                 processed: bool = False) -> dask.dataframe.DataFrame: ...
