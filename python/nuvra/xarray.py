"""Conversions between nuvra datasets and :class:`xarray.Dataset`.

The three functions here are reached through ``Nuvra.add_xarray_dataset``,
``Nuvra.open_as_xarray_dataset`` and ``Nuvra.open_as_many_xarray_dataset``.

A dataset written from xarray holds one array per data variable and per
coordinate, except coordinates that are a plain ``0..n-1`` index along their
own dimension, which are restored from their length. Dimension names are the
arrays' dimension names; global attributes of plain types become dataset
attributes, and everything else xarray needs back (which arrays are
coordinates, variable attributes, original dtypes) is kept as JSON in the
dataset attribute ``_xarray``.
"""

from __future__ import annotations

import collections
import json
import math
import os
import pickle
import threading
import time
import uuid
import warnings
import weakref
from typing import Any, Iterable, Mapping, NamedTuple, Sequence

import numpy as np

from . import _nuvra

__all__: list[str] = []

_META_KEY = "_xarray"
_NAT = np.iinfo(np.int64).min
_TARGET_BLOCK_BYTES = 64 << 20


def _dtype_text(dtype: np.dtype, name: str) -> str:
    """The element type variable `name` of `dtype` is stored as."""
    if dtype.kind == "M":
        return "datetime64[ns]"  # any unit, converted by _datetime_ns
    if dtype.kind in "UOS":
        return "string"
    if dtype.kind == "b":
        return "uint8"  # bool arrays are stored as 0/1 bytes
    if dtype.kind in "iuf" and dtype.itemsize in (1, 2, 4, 8) and dtype != np.float16:
        return dtype.name
    raise TypeError(f"variable {name!r}: dtype {dtype} cannot be stored in nuvra")


def _default_fill(dtype: np.dtype) -> Any:
    if dtype.kind == "f":
        return float("nan")
    if dtype.kind == "M":
        return int(_NAT)
    if dtype.kind in "UOS":
        return ""
    return None


def _fill_for(var_name: str, dtype: np.dtype, fill_value: Any) -> Any:
    """The fill value of one variable under the rules of `add_xarray_dataset`."""
    if isinstance(fill_value, Mapping):
        if var_name in fill_value:
            value = fill_value[var_name]
            if value is None:
                return None
            return _to_fill(value, dtype)
        return _default_fill(dtype)
    if fill_value is not None and dtype.kind in "iuf":
        if dtype.kind in "iu" and _is_nan(fill_value):
            return _default_fill(dtype)  # a NaN fill speaks for float variables only
        return _to_fill(fill_value, dtype)
    return _default_fill(dtype)


def _is_nan(value: Any) -> bool:
    return isinstance(value, (float, np.floating)) and math.isnan(value)


def _to_fill(value: Any, dtype: np.dtype) -> Any:
    if dtype.kind == "M":
        if isinstance(value, np.datetime64):
            return int(value.astype("datetime64[ns]").view(np.int64))
        return int(value)
    if dtype.kind in "UOS":
        return str(value)
    if dtype.kind == "f":
        return float(value)
    if dtype.kind in "iu":
        if isinstance(value, (float, np.floating)) and not float(value).is_integer():
            raise ValueError(f"fill value {value!r} is not a whole number, as the {dtype} variable needs")
        return int(value)
    if dtype.kind == "b":
        return int(bool(value))
    return value


def _contiguous(values: np.ndarray, dtype: Any = None) -> np.ndarray:
    """C-contiguous `values`, keeping 0-d arrays 0-d (ascontiguousarray makes them 1-d)."""
    return np.ascontiguousarray(values, dtype=dtype).reshape(values.shape)


def _datetime_ns(values: np.ndarray, name: str) -> np.ndarray:
    """`values` of any datetime64 unit as datetime64[ns]; ValueError when a
    value has no exact nanosecond form (out of range, or finer than ns)."""
    ns = values.astype("datetime64[ns]")
    if values.dtype != ns.dtype:
        # astype wraps on overflow and truncates finer units: the way back tells.
        back = ns.astype(values.dtype)
        if not np.array_equal(back.view(np.int64), values.view(np.int64)):
            raise ValueError(
                f"variable {name!r}: {values.dtype} values that are not exact nanoseconds within "
                "1678-2262 cannot be stored (they are stored as datetime64[ns])"
            )
    return ns


def _storable(values: np.ndarray, name: str = "") -> np.ndarray:
    """`values` in the form `write_array` takes for its element type."""
    if values.dtype.kind == "M":
        return _contiguous(_datetime_ns(values, name)).view(np.int64)
    if values.dtype.kind in "US":
        return values.astype(object)
    if values.dtype.kind == "b":
        return _contiguous(values, dtype=np.uint8)
    if values.dtype.byteorder not in "=|":
        # write_array takes native byte order only (netCDF data is often big-endian).
        values = values.astype(values.dtype.newbyteorder("="))
    return _contiguous(values)


def _plain_attr(value: Any) -> Any:
    """A Python value nuvra can store as an attribute, or None."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)) and -(2**63) <= int(value) < 2**63:
        return int(value)
    if isinstance(value, (float, np.floating)):
        # NaN and infinities go to the JSON metadata: a JSON store file cannot hold them.
        return float(value) if math.isfinite(value) else None
    if isinstance(value, str):
        return value
    return None


def _json_attr(value: Any) -> Any:
    if isinstance(value, np.ndarray):
        return {"__ndarray__": value.tolist(), "dtype": value.dtype.str}
    if isinstance(value, np.generic):
        return {"__scalar__": value.item(), "dtype": value.dtype.str}
    if isinstance(value, tuple):
        return {"__tuple__": [_json_attr(v) for v in value]}
    if isinstance(value, list):
        return [_json_attr(v) for v in value]
    if isinstance(value, dict):
        return {k: _json_attr(v) for k, v in value.items()}
    if isinstance(value, float) and not math.isfinite(value):
        return {"__float__": repr(value)}
    return value


def _from_json_attr(value: Any) -> Any:
    if isinstance(value, dict):
        if "__ndarray__" in value:
            return np.array(value["__ndarray__"], dtype=np.dtype(value["dtype"]))
        if "__scalar__" in value:
            return np.dtype(value["dtype"]).type(value["__scalar__"])
        if "__tuple__" in value:
            return tuple(_from_json_attr(v) for v in value["__tuple__"])
        if "__float__" in value:
            return float(value["__float__"])
        return {k: _from_json_attr(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_from_json_attr(v) for v in value]
    return value


_ATTR_TYPES = (
    "str, int, float, bool and None, NumPy numbers and arrays of numbers or str, "
    "and lists, tuples and dicts of these"
)


def _check_attrs(owner: str, attrs: Mapping[Any, Any]) -> None:
    """Every attribute value must be one `_json_attr` keeps and `_from_json_attr` restores."""
    for key, value in attrs.items():
        bad = _unstorable_attr(value)
        if bad is not None:
            raise TypeError(
                f"attribute {key!r} of {owner} holds a value of type {bad}, "
                f"which nuvra does not store; attributes may be {_ATTR_TYPES}"
            )


def _unstorable_attr(value: Any) -> str | None:
    """The name of the first type in `value` that attributes cannot hold, or None."""
    if isinstance(value, (np.datetime64, np.timedelta64)):
        return f"numpy.{type(value).__name__}"  # timedelta64 counts as an integer
    if value is None or isinstance(value, (bool, int, float, str)):
        return None
    if isinstance(value, (np.bool_, np.integer, np.floating, np.str_)):
        return None
    if isinstance(value, np.ndarray):
        return None if value.dtype.kind in "biufU" else f"numpy.ndarray of {value.dtype}"
    if isinstance(value, (list, tuple)):
        return next(filter(None, map(_unstorable_attr, value)), None)
    if isinstance(value, dict):
        if not all(isinstance(k, str) for k in value):
            return "dict with keys that are not str"
        return next(filter(None, map(_unstorable_attr, value.values())), None)
    if isinstance(value, np.generic):
        return f"numpy.{type(value).__name__}"
    return type(value).__name__


def _is_plain_index(name: Any, var: Any) -> bool:
    data = var.values if var.ndim == 1 else None
    return (
        var.dims == (name,)
        and not var.attrs
        and data is not None
        and data.dtype == np.int64
        and np.array_equal(data, np.arange(data.shape[0], dtype=np.int64))
    )


def _check_dataset(ds: Any, chunks: Any) -> None:
    """Refuses what cannot be stored before anything is written."""
    _check_names(ds)
    _check_multiindex(ds)
    _check_attrs("the dataset", ds.attrs)
    for var_name, var in ds.variables.items():
        _check_attrs(f"variable {var_name!r}", var.attrs)
    for var_name, var in (*ds.coords.items(), *ds.data_vars.items()):
        _refuse_timezone(str(var_name), var.variable)
        if var.dtype.kind not in "SOT":  # text is checked value by value as written
            _dtype_text(np.dtype(var.dtype), str(var_name))
    _check_chunks(ds, chunks)


def _check_chunks(ds: Any, chunks: Any) -> None:
    """`chunks` is None, one length for every axis, a length per axis, or a
    mapping from dimensions of `ds` to lengths; a length is at least 1, or
    -1 for the whole dimension."""
    if chunks is None:
        return
    if isinstance(chunks, Mapping):
        items = list(chunks.items())
        for dim, _ in items:
            if dim not in ds.dims:
                raise ValueError(
                    f"chunks names dimension {dim!r}, which no variable of the dataset has "
                    f"(its dimensions are {sorted(map(str, ds.dims))})"
                )
    elif _is_length(chunks):
        items = [(dim, chunks) for dim in ds.dims] or [("", chunks)]
    elif isinstance(chunks, (tuple, list)):
        items = [(f"axis {i}", c) for i, c in enumerate(chunks)]
    else:
        raise TypeError(
            "chunks is a mapping from dimension name to chunk length, such as {'time': 24}, "
            f"one length or a length per axis (-1: the whole dimension), not {type(chunks).__name__} {chunks!r}"
        )
    for dim, length in items:
        if not _is_length(length):
            raise TypeError(
                f"chunks[{dim!r}] is {length!r} ({type(length).__name__}): "
                "a chunk length is an int, or -1 for the whole dimension"
            )
        if length < 1 and length != -1:
            raise ValueError(
                f"chunks[{dim!r}] is {length}: a chunk length along dimension {dim!r} "
                "is at least 1, or -1 for the whole dimension"
            )


def _is_length(value: Any) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _check_names(ds: Any) -> None:
    """Names are stored as text: a name that is no str would come back as one."""
    for kind, names in (("dimension", ds.dims), ("variable", ds.variables)):
        for name in names:
            if not isinstance(name, str):
                raise TypeError(
                    f"{kind} name {name!r} ({type(name).__name__}) is not a str: "
                    "nuvra stores variable, coordinate and dimension names as text"
                )


def _check_multiindex(ds: Any) -> None:
    import pandas as pd

    for name, index in ds.indexes.items():
        if isinstance(index, pd.MultiIndex) and ds.variables[name].dims == (name,):
            raise NotImplementedError(
                f"coordinate {name!r} is a MultiIndex, which nuvra cannot store; "
                f"ds.reset_index({name!r}) turns its levels into plain coordinates that it can"
            )


def _chunk_shape(var: Any, chunks: Any) -> list[int] | None:
    """The chunk shape of one variable: `chunks` (checked by `_check_chunks`;
    -1: the whole axis) over the dask chunk shape or the whole variable;
    None when neither says anything."""
    if chunks is None:
        return _dask_chunk_shape(var)
    shape = list(var.shape)
    if isinstance(chunks, Mapping):
        base = _dask_chunk_shape(var) or shape
        out = [int(chunks.get(d, b)) for d, b in zip(var.dims, base)]
    elif _is_length(chunks):
        out = [int(chunks)] * len(shape)
    else:
        out = [int(c) for c in chunks]
        if len(out) != len(shape):
            raise ValueError(f"chunks {tuple(out)} does not match the {len(shape)} dimensions of {var.dims}")
    # -1 is the whole axis, as in dask and xarray.
    out = [s if c == -1 else c for c, s in zip(out, shape)]
    return [max(1, min(c, s)) if s else max(1, c) for c, s in zip(out, shape)]


def _dask_chunk_shape(var: Any) -> list[int] | None:
    chunks = getattr(var, "chunks", None)
    if not chunks:
        return None
    return [max(1, int(c[0])) if c else 1 for c in chunks]


def _check_string_values(var_name: str, var: Any) -> Any:
    """`var` with string values in a form the store keeps as they are.

    Bytes must be UTF-8 text; object and NumPy `StringDType` arrays become
    object arrays of str. Missing values, cftime dates and other objects are
    refused. Dask-backed variables are checked one block at a time as written.
    """
    if var.dtype.kind not in "SOT":
        return var
    if hasattr(var.data, "dask"):
        dtype = var.dtype if var.dtype.kind == "S" else np.dtype(object)
        return var.copy(data=var.data.map_blocks(_string_block, var_name, dtype=dtype))
    return var.copy(data=_string_block(np.asarray(var.values), var_name))


def _string_block(values: np.ndarray, var_name: str) -> np.ndarray:
    if values.dtype.kind == "S":
        try:
            np.char.decode(values, "utf-8")
        except UnicodeDecodeError:
            for value in values.flat:
                _utf8_text(var_name, value)
        return values
    texts = values.astype(object)
    flat = texts.reshape(-1)
    missing = []
    for i, value in enumerate(flat):
        if isinstance(value, str):
            continue
        if isinstance(value, (bytes, np.bytes_)):
            flat[i] = _utf8_text(var_name, value)
        elif _is_missing(value):
            missing.append(value)
        elif type(value).__module__.split(".")[0] == "cftime":
            raise TypeError(
                f"variable {var_name!r} holds cftime dates (calendar "
                f"{getattr(value, 'calendar', '?')!r}); cftime calendars are not supported: "
                "nuvra stores times as datetime64"
            )
        else:
            raise TypeError(
                f"variable {var_name!r} is an object array holding {type(value).__name__} "
                "values; object arrays must hold str or bytes"
            )
    if missing:
        raise ValueError(
            f"variable {var_name!r} holds missing strings ({missing[0]!r}), "
            "which cannot be stored; "
            f'fill them first, for example with ds[{var_name!r}].fillna("")'
        )
    return texts


def _utf8_text(var_name: str, value: bytes) -> str:
    try:
        return bytes(value).decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(
            f"variable {var_name!r} holds bytes that are not UTF-8 text ({bytes(value)!r}); "
            "nuvra stores strings as UTF-8 text, so such bytes cannot be stored"
        ) from None


def _is_missing(value: Any) -> bool:
    import pandas as pd

    return value is None or value is pd.NA or _is_nan(value)


def _write_variable(view: Any, name: str, var: Any) -> None:
    data = var.data
    if hasattr(data, "dask") and hasattr(data, "blocks"):
        # One dask chunk at a time; the whole variable is never in memory.
        offsets = [np.concatenate(([0], np.cumsum(c)[:-1])).astype(int) for c in data.chunks]
        for index in np.ndindex(*data.numblocks):
            began = time.perf_counter_ns()
            block = np.asarray(data.blocks[index].compute())
            start = [int(offsets[axis][i]) for axis, i in enumerate(index)]
            view.write_array(name, start, _storable(block, name))
            _nuvra.log_chunk_event(
                "write_chunk",
                name,
                (time.perf_counter_ns() - began) // 1000,
                chunks=1,
                bytes=int(block.nbytes),
            )
        return
    values = np.asarray(var.values)
    began = time.perf_counter_ns()
    view.write_array(name, [0] * values.ndim, _storable(values, name))
    _nuvra.log_chunk_event(
        "write_chunk",
        name,
        (time.perf_counter_ns() - began) // 1000,
        chunks=1,
        bytes=int(values.nbytes),
    )


def _write_xarray_new_dataset(store: Any, ds: Any, name: str, chunks: Any, fill_value: Any) -> None:
    """Writes `ds` as a new dataset `name` of `store`, then flushes once.

    On any failure the dataset is deleted again: no partial dataset is left
    for a later flush to keep.
    """
    _check_is_dataset(ds)
    _check_dataset(ds, chunks)
    view = store.create_dataset(name)
    try:
        _write_dataset(view, ds, chunks, fill_value)
        store.flush()
    except BaseException:
        try:
            store.delete_dataset(name)
        except Exception:
            pass  # the write's own error is the one reported
        raise


def _check_is_dataset(ds: Any) -> None:
    import xarray as xr

    if isinstance(ds, xr.DataArray):
        raise TypeError(
            "add_xarray_dataset takes an xarray.Dataset, not a DataArray: pass a Dataset, "
            "e.g. da.to_dataset() or da.to_dataset(name=...)"
        )
    if not isinstance(ds, xr.Dataset):
        raise TypeError(f"add_xarray_dataset takes an xarray.Dataset, not {type(ds).__name__}")


def _refuse_timezone(var_name: str, var: Any) -> None:
    """TypeError for a timezone-aware time variable: values are stored as naive datetime64."""
    if getattr(var.dtype, "tz", None) is not None:
        raise TypeError(
            f"variable {var_name!r} holds timezone-aware times ({var.dtype}), which cannot be stored: "
            "convert them to naive datetime64 first (e.g. index.tz_convert(None))"
        )


def _write_dataset(view: Any, ds: Any, chunks: Any, fill_value: Any) -> None:
    """Defines and writes every variable of `ds`, checked by `_check_dataset`,
    and its attributes into `view`."""
    meta: dict[str, Any] = {
        "coords": [],
        "data_vars": [],
        "plain_index": {},
        "var_attrs": {},
        "dtypes": {},
        "attrs": {},
    }
    variables: list[tuple[str, Any, bool]] = []
    for coord_name, coord in ds.coords.items():
        if _is_plain_index(coord_name, coord.variable):
            meta["plain_index"][str(coord_name)] = int(coord.shape[0])
            continue
        variables.append((str(coord_name), coord.variable, True))
    for var_name, var in ds.data_vars.items():
        variables.append((str(var_name), var.variable, False))

    for var_name, var, is_coord in variables:
        var = _check_string_values(var_name, var)
        dtype = np.dtype(var.dtype)
        dims = [str(d) for d in var.dims]
        chunk_shape = _chunk_shape(var, chunks)
        view.define_array(
            var_name,
            _dtype_text(dtype, var_name),
            dims,
            list(var.shape),
            chunk_shape,
            _fill_for(var_name, dtype, fill_value),
        )
        (meta["coords"] if is_coord else meta["data_vars"]).append(var_name)
        meta["dtypes"][var_name] = dtype.newbyteorder("=").str  # as stored and read back
        if var.attrs:
            meta["var_attrs"][var_name] = {str(k): _json_attr(v) for k, v in var.attrs.items()}
        _write_variable(view, var_name, var)

    for key, value in ds.attrs.items():
        plain = _plain_attr(value)
        if plain is not None and type(plain) is type(value) and not str(key).startswith("_xarray"):
            view.set_attribute(str(key), plain)
        else:
            meta["attrs"][str(key)] = _json_attr(value)
    view.set_attribute(_META_KEY, json.dumps(meta))


def _meta_of(view: Any) -> dict[str, Any]:
    text = view.get_attribute(_META_KEY)
    if isinstance(text, str):
        return json.loads(text)
    return {"coords": [], "data_vars": [], "plain_index": {}, "var_attrs": {}, "dtypes": {}, "attrs": {}}


def _restore(values: np.ndarray, dtype_str: str | None) -> np.ndarray:
    if dtype_str is None:
        return values
    dtype = np.dtype(dtype_str)
    if dtype.kind == "b":
        return values.astype(bool)
    if dtype.kind == "S" and values.dtype != dtype:
        # The stored text is the bytes decoded as UTF-8; astype("S") would encode as ASCII.
        encoded = np.array([v.encode("utf-8") for v in values.flat], dtype=bytes).reshape(values.shape)
        return encoded.astype(dtype) if encoded.dtype.itemsize <= dtype.itemsize else encoded
    if dtype.kind == "U" and values.dtype != dtype:
        return values.astype(dtype)
    if dtype.kind == "M" and values.dtype != dtype:
        return values.astype(dtype)  # back to the written unit; exact, as checked at the write
    return values


def _global_attrs(view: Any, meta: Mapping[str, Any]) -> dict[str, Any]:
    attrs = {k: v for k, v in view.attributes().items() if not k.startswith("_xarray")}
    for key, value in meta.get("attrs", {}).items():
        attrs[key] = _from_json_attr(value)
    return attrs


def _numpy_dtype(info: Mapping[str, Any], dtype_str: str | None) -> np.dtype:
    """The dtype a read of an array gives after `_restore`."""
    if dtype_str is not None and np.dtype(dtype_str).kind != "O":
        return np.dtype(dtype_str)
    text = info["dtype"]
    if text == "timestamp_nanoseconds":
        return np.dtype("datetime64[ns]")
    if text == "string":
        return np.dtype(object)
    return np.dtype(text)


def _array_infos(view: Any) -> dict[str, Any]:
    """`array_meta` of every array of `view`, in list order."""
    return {array: view.array_meta(array) for array in view.list_arrays()}


def _variable(view: Any, array: str, info: Mapping[str, Any], meta: Mapping[str, Any],
              values: np.ndarray | None = None) -> Any:
    """The variable of `array`, read from `view` unless its stored `values` are given."""
    import xarray as xr

    if values is None:
        values = view.read_array(array)
    values = _restore(values, meta.get("dtypes", {}).get(array))
    attrs = {k: _from_json_attr(v) for k, v in meta.get("var_attrs", {}).get(array, {}).items()}
    return xr.Variable(tuple(info["dimension_names"]), values, attrs)


def _coords(view: Any, meta: Mapping[str, Any], infos: Mapping[str, Any],
            read: Mapping[str, np.ndarray] | None = None) -> dict[str, Any]:
    """The coordinates of `view`; those in `read` are not read again."""
    read = read or {}
    coords: dict[str, Any] = {}
    for array, info in infos.items():
        if array in meta.get("coords", []):
            coords[array] = _variable(view, array, info, meta, read.get(array))
    for dim, length in meta.get("plain_index", {}).items():
        coords[dim] = np.arange(length, dtype=np.int64)
    return coords


def _view_to_xarray(view: Any) -> Any:
    """Reads every array of `view` into an eager :class:`xarray.Dataset`."""
    import xarray as xr

    meta = _meta_of(view)
    infos = _array_infos(view)
    coords_names = set(meta.get("coords", []))
    data_vars = {
        array: _variable(view, array, info, meta)
        for array, info in infos.items()
        if array not in coords_names
    }
    return xr.Dataset(data_vars, _coords(view, meta, infos), _global_attrs(view, meta))


def _read_stacked(store: Any, array: str, names: list[str], start: list[int] | None = None,
                  shape: list[int] | None = None, strings: bool = False) -> np.ndarray:
    """`array` of every dataset of `names`, stacked along a new first axis: one
    read across the datasets, or, for text (`strings`) and the other element
    types the cross-dataset reads do not take, one read per dataset stacked here."""
    if not strings:
        try:
            return store.read_array_across_stacked(array, names, start, shape)
        except NotImplementedError:
            pass
    values = []
    for name in names:
        value = store.open_dataset(name).read_array(array, start, shape)
        if value is None:
            raise KeyError(f"array not found: {array} (in dataset {name})")
        values.append(value)
    return np.stack(values)


class _GraphHandle:
    """The store handle behind one many-dataset graph, with what another
    process needs to open the store itself: its source and a token that finds
    this handle again when the graph's tasks come back to this process."""

    __slots__ = ("store", "source", "token", "_pickle_error", "__weakref__")

    def __init__(self, store: Any) -> None:
        self.store = store
        self.source = store.source
        self.token = f"{os.getpid()}:{uuid.uuid4().hex}"
        self._pickle_error: Any = _UNCHECKED
        _GRAPH_HANDLES[self.token] = self

    def pickle_error(self) -> Exception | None:
        """Why the source cannot be pickled, or None; tried once per handle, not once per task."""
        if self._pickle_error is _UNCHECKED:
            self._pickle_error = _pickle_error(self.source)
        return self._pickle_error


_UNCHECKED = object()


def _pickle_error(source: Any) -> Exception | None:
    try:
        pickle.dumps(source)
    except Exception as e:
        return e
    return None


# token -> handle, for the graphs this process built and still holds.
_GRAPH_HANDLES: "weakref.WeakValueDictionary[str, _GraphHandle]" = weakref.WeakValueDictionary()
# token -> store opened by this (worker) process, the most recent last.
_WORKER_STORES: "collections.OrderedDict[str, Any]" = collections.OrderedDict()
_WORKER_STORES_KEPT = 8
_WORKER_LOCK = threading.Lock()


class _StackedRead:
    """One dask task's read of `array` across a run of datasets.

    In the process that built the graph it reads through the store handle.
    Pickled (dask.distributed sends tasks to other processes) it carries only
    the store's source, so a worker process opens the store itself, once per
    graph, and reads what storage holds: changes the handle has not flushed
    are not seen there."""

    def __init__(self, handle: _GraphHandle | None, array: str, dtype_str: str | None,
                 source: Any = None, token: str = "", strings: bool = False) -> None:
        self._handle = handle
        self._strings = strings
        self._array = array
        self._dtype_str = dtype_str
        self._source = handle.source if handle is not None else source
        self._token = handle.token if handle is not None else token

    def __call__(self, block_names: Sequence[str], start: Sequence[int], shape: Sequence[int]) -> np.ndarray:
        names = list(block_names)
        if self._handle is not None:
            values = _read_stacked(self._handle.store, self._array, names, list(start), list(shape), self._strings)
        else:
            store = _worker_store(self._token, self._source)
            try:
                values = _read_stacked(store, self._array, names, list(start), list(shape), self._strings)
            except BaseException as e:
                _forget_worker_store(self._token)  # a later compute reopens what storage holds then
                if not isinstance(e, KeyError):
                    raise
                raise KeyError(
                    f"{e.args[0] if e.args else e} (in worker process {os.getpid()}, which reads the nuvra store "
                    f"{self._source!r} as last flushed: flush the store before computing on other processes)"
                ) from e
        return _restore(values, self._dtype_str)

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        e = self._handle.pickle_error() if self._handle is not None else _pickle_error(self._source)
        if e is not None:
            raise TypeError(
                f"the nuvra store {self._source!r} cannot be read from another process: "
                f"its source cannot be pickled ({e})"
            ) from e
        return (_unpickle_stacked_read, (self._token, self._source, self._array, self._dtype_str, self._strings))

    def __dask_tokenize__(self) -> tuple[Any, ...]:
        return ("nuvra-stacked-read", self._token, self._array, self._dtype_str, self._strings)


def _unpickle_stacked_read(token: str, source: Any, array: str, dtype_str: str | None,
                           strings: bool = False) -> _StackedRead:
    """A task's read as it arrives in a process: the handle's own read in the
    process that built the graph, a read through a store opened here elsewhere."""
    handle = _GRAPH_HANDLES.get(token) if token.startswith(f"{os.getpid()}:") else None
    return _StackedRead(handle, array, dtype_str, source, token, strings)


def _forget_worker_store(token: str) -> None:
    with _WORKER_LOCK:
        _WORKER_STORES.pop(token, None)


def _worker_store(token: str, source: Any) -> Any:
    """The store of graph `token` opened by this process from `source`, opened on first need."""
    with _WORKER_LOCK:
        store = _WORKER_STORES.get(token)
        if store is not None:
            _WORKER_STORES.move_to_end(token)
            return store
        try:
            with warnings.catch_warnings():
                # obstore's note that a store object is rebuilt here: expected in every worker.
                warnings.filterwarnings("ignore", "Successfully reconstructed", RuntimeWarning)
                store = _nuvra.Nuvra.open(source)
        except Exception as e:
            raise RuntimeError(
                f"worker process {os.getpid()} cannot open the nuvra store {source!r} "
                f"to read a lazy many-dataset open: {e}"
            ) from e
        _WORKER_STORES[token] = store
        while len(_WORKER_STORES) > _WORKER_STORES_KEPT:
            _WORKER_STORES.popitem(last=False)
        return store


def _nuvra_to_xarray_many(store: Any, names: list[str], concat_dim: str, parallel: bool) -> Any:
    """Stacks `names` along `concat_dim` as one lazy :class:`xarray.Dataset`.

    Coordinates and attributes come from the first dataset. Each data variable
    is a dask array whose blocks are filled by one `read_array_across_stacked`
    call for a run of datasets. With `parallel`, the datasets are split into
    runs that dask can read concurrently; otherwise one call reads them all.

    The graph runs on any dask scheduler. Tasks computed in this process read
    through `store`; tasks sent to other processes (dask.distributed) open the
    store from `store.source` once per graph and process, and see only what
    was flushed before they open it.
    """
    import dask.array as da
    import xarray as xr

    names = list(names)
    if not names:
        raise ValueError("open_as_many_xarray_dataset needs at least one dataset name")
    first = _check_many_compatible(store, names, concat_dim)
    handle = _GraphHandle(store)
    meta = first.meta
    coords_names = set(meta.get("coords", []))

    data_vars: dict[str, Any] = {}
    for array, info in first.infos.items():
        if array in coords_names:
            continue
        shape = [int(s) for s in info["shape"]]
        dtype_str = meta.get("dtypes", {}).get(array)
        dtype = _numpy_dtype(info, dtype_str)
        item_bytes = max(1, dtype.itemsize) * max(1, math.prod(shape))
        per_block = max(1, _TARGET_BLOCK_BYTES // item_bytes)
        if parallel:
            per_block = min(per_block, max(1, math.ceil(len(names) / (os.cpu_count() or 1))))
        else:
            per_block = len(names)
        runs = [names[i : i + per_block] for i in range(0, len(names), per_block)]
        read = _StackedRead(handle, array, dtype_str, strings=info["dtype"] == "string")
        blocks = [
            da.from_delayed(
                _delayed(read, run, [0] * len(shape), shape),
                shape=(len(run), *shape),
                dtype=dtype,
                meta=np.empty((0,) * (len(shape) + 1), dtype=dtype),
            )
            for run in runs
        ]
        stacked = da.concatenate(blocks, axis=0) if len(blocks) > 1 else blocks[0]
        attrs = {k: _from_json_attr(v) for k, v in meta.get("var_attrs", {}).get(array, {}).items()}
        dims = (concat_dim, *info["dimension_names"])
        data_vars[array] = xr.Variable(dims, stacked, attrs)

    coords = _coords(first.view, meta, first.infos, first.coords)
    coords[concat_dim] = np.array(names, dtype=object)
    return xr.Dataset(data_vars, coords, _global_attrs(first.view, meta))


class _FirstDataset(NamedTuple):
    """What the check of a many-dataset open read of the first dataset."""

    view: Any
    meta: dict[str, Any]
    infos: dict[str, Any]  # array -> array_meta, in list order
    coords: dict[str, np.ndarray]  # stored values of the 1-D coordinates compared across datasets


def _layout(meta: Mapping[str, Any], infos: Mapping[str, Any]) -> tuple[dict[str, Any], dict[str, Any], dict[str, int]]:
    """What must agree across the datasets of a many-dataset open: the data
    variables and coordinate arrays, each as (element type, original dtype,
    dimension names, shape), and the lengths of the plain index coordinates."""
    coord_names = set(meta.get("coords", []))
    dtypes = meta.get("dtypes", {})
    data_vars: dict[str, Any] = {}
    coords: dict[str, Any] = {}
    for array, info in infos.items():
        original = dtypes.get(array)
        if original is not None and np.dtype(original).kind in "US":
            original = np.dtype(original).kind  # text widths may differ
        entry = (info["dtype"], original, tuple(info["dimension_names"]), tuple(int(n) for n in info["shape"]))
        (coords if array in coord_names else data_vars)[array] = entry
    return data_vars, coords, dict(meta.get("plain_index", {}))


def _describe_difference(kind: str, mine: Mapping[str, Any], first: Mapping[str, Any]) -> str | None:
    """How the `kind` arrays of a dataset differ from the first dataset's, or None."""
    if set(mine) != set(first):
        missing = sorted(set(first) - set(mine))
        extra = sorted(set(mine) - set(first))
        parts = [f"it lacks {kind} {missing}"] if missing else []
        parts += [f"it has extra {kind} {extra}"] if extra else []
        return " and ".join(parts)
    fields = ("element type", "element type", "dimensions", "shape")
    for array, entry in first.items():
        for field, value, wanted in zip(fields, mine[array], entry):
            if value != wanted:
                return f"{kind} {array!r} has {field} {value}, the first dataset has {wanted}"
    return None


def _same_rows(stacked: np.ndarray, ref: np.ndarray) -> np.ndarray:
    """Per dataset (first axis of `stacked`): whether its values equal `ref`, NaN and NaT equal to themselves."""
    same = stacked == ref
    if stacked.dtype.kind in "fcmM":
        same |= np.isnan(stacked) & np.isnan(ref)
    return same.reshape(stacked.shape[0], -1).all(axis=1)


def _check_many_compatible(store: Any, names: list[str], concat_dim: str) -> _FirstDataset:
    """Refuses datasets that cannot be stacked onto the first one: KeyError
    for a missing name, ValueError for a `concat_dim` the datasets already use
    and naming the first dataset that differs and how. Returns what it read of
    the first dataset."""
    for name in names:
        if not store.dataset_exists(name):
            raise KeyError(f"dataset not found: {name}")
    view = store.open_dataset(names[0])
    first = _FirstDataset(view, _meta_of(view), _array_infos(view), {})
    _check_concat_dim(concat_dim, first.meta, first.infos)
    first_vars, first_coords, first_index = _layout(first.meta, first.infos)
    for name in names[1:]:
        other = store.open_dataset(name)
        data_vars, coords, index = _layout(_meta_of(other), _array_infos(other))
        why = _describe_difference("data variable", data_vars, first_vars) or _describe_difference(
            "coordinate", coords, first_coords
        )
        if why is None and index != first_index:
            why = f"its index coordinates have lengths {index}, the first dataset's {first_index}"
        if why is not None:
            raise ValueError(f"dataset {name!r} cannot be stacked with {names[0]!r}: {why}")
    for array, (element_type, *_, shape) in first_coords.items():
        if len(shape) != 1 or len(names) < 2:
            continue
        rows = _read_stacked(store, array, names, strings=element_type == "string")
        for name, ok in zip(names, _same_rows(rows, rows[0])):
            if not ok:
                raise ValueError(
                    f"dataset {name!r} cannot be stacked with {names[0]!r}: coordinate {array!r} has "
                    "other values than in the first dataset"
                )
        first.coords[array] = rows[0].copy()  # not the whole stack
    return first


def _check_concat_dim(concat_dim: str, meta: Mapping[str, Any], infos: Mapping[str, Any]) -> None:
    """ValueError when `concat_dim` is a dimension or a variable of the first
    dataset (the others have the same ones): stacking needs a new dimension."""
    coord_names = set(meta.get("coords", []))
    dims = set(meta.get("plain_index", {}))
    for info in infos.values():
        dims.update(info["dimension_names"])
    if concat_dim in dims:
        what = "dimension"
    elif concat_dim in infos:
        what = "coordinate variable" if concat_dim in coord_names else "data variable"
    else:
        return
    raise ValueError(
        f"concat_dim {concat_dim!r} is already a {what} of the datasets: "
        "the datasets are stacked along a new dimension, so choose a name they do not use"
    )


def _delayed(read: Any, run: Iterable[str], start: list[int], shape: list[int]) -> Any:
    import dask

    return dask.delayed(read, pure=True)(list(run), start, shape)
