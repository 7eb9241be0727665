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

import json
import math
import os
import time
from typing import Any, Iterable, Mapping, Sequence

import numpy as np

from . import _nuvra

__all__: list[str] = []

_META_KEY = "_xarray"
_NAT = np.iinfo(np.int64).min
_TARGET_BLOCK_BYTES = 64 << 20


def _dtype_text(dtype: np.dtype) -> str:
    """The element type a variable of `dtype` is stored as."""
    if dtype.kind == "M":
        if dtype != np.dtype("datetime64[ns]"):
            raise TypeError(f"only datetime64[ns] is supported, got {dtype}")
        return "datetime64[ns]"
    if dtype.kind in "UOS":
        return "string"
    if dtype.kind == "b":
        return "uint8"  # bool arrays are stored as 0/1 bytes
    if dtype.kind in "iuf" and dtype.itemsize in (1, 2, 4, 8) and dtype != np.float16:
        return dtype.name
    raise TypeError(f"dtype {dtype} cannot be stored in nuvra")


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


def _storable(values: np.ndarray) -> np.ndarray:
    """`values` in the form `write_array` takes for its element type."""
    if values.dtype.kind == "M":
        return _contiguous(values.astype("datetime64[ns]")).view(np.int64)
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


def _check_dataset(ds: Any) -> None:
    """Refuses what cannot be stored before anything is written."""
    _check_names(ds)
    _check_multiindex(ds)
    _check_attrs("the dataset", ds.attrs)
    for var_name, var in ds.variables.items():
        _check_attrs(f"variable {var_name!r}", var.attrs)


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
    """The chunk shape of one variable: `chunks` when given (-1: the whole
    axis), else the dask chunk shape."""
    shape = list(var.shape)
    if chunks is not None:
        if isinstance(chunks, Mapping):
            base = _dask_chunk_shape(var) or shape
            out = [int(chunks.get(d, b)) for d, b in zip(var.dims, base)]
        elif isinstance(chunks, int):
            out = [int(chunks)] * len(shape)
        else:
            out = [int(c) for c in chunks]
            if len(out) != len(shape):
                raise ValueError(
                    f"chunks {tuple(out)} does not match the {len(shape)} dimensions of {var.dims}"
                )
        # -1 is the whole axis, as in dask and xarray.
        out = [s if c == -1 else c for c, s in zip(out, shape)]
        return [max(1, min(c, s)) if s else max(1, c) for c, s in zip(out, shape)]
    return _dask_chunk_shape(var)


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
            view.write_array(name, start, _storable(block))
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
    view.write_array(name, [0] * values.ndim, _storable(values))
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


def _write_dataset(view: Any, ds: Any, chunks: Any, fill_value: Any) -> None:
    """Defines and writes every variable of `ds` and its attributes into `view`."""
    _check_dataset(ds)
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
            _dtype_text(dtype),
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


def _variable(view: Any, array: str, meta: Mapping[str, Any]) -> Any:
    import xarray as xr

    info = view.array_meta(array)
    values = _restore(view.read_array(array), meta.get("dtypes", {}).get(array))
    attrs = {k: _from_json_attr(v) for k, v in meta.get("var_attrs", {}).get(array, {}).items()}
    return xr.Variable(tuple(info["dimension_names"]), values, attrs)


def _coords(view: Any, meta: Mapping[str, Any]) -> dict[str, Any]:
    coords: dict[str, Any] = {}
    for array in view.list_arrays():
        if array in meta.get("coords", []):
            coords[array] = _variable(view, array, meta)
    for dim, length in meta.get("plain_index", {}).items():
        coords[dim] = np.arange(length, dtype=np.int64)
    return coords


def _view_to_xarray(view: Any) -> Any:
    """Reads every array of `view` into an eager :class:`xarray.Dataset`."""
    import xarray as xr

    meta = _meta_of(view)
    coords_names = set(meta.get("coords", []))
    data_vars = {
        array: _variable(view, array, meta)
        for array in view.list_arrays()
        if array not in coords_names
    }
    return xr.Dataset(data_vars, _coords(view, meta), _global_attrs(view, meta))


def _string_reader(store: Any, array: str, dtype_str: str | None):
    """The stacked read of a string array, which the cross-dataset reads do not
    take: one read per dataset, stacked here."""

    def read(block_names: Sequence[str], start: Sequence[int], shape: Sequence[int]) -> np.ndarray:
        values = []
        for name in block_names:
            value = store.open_dataset(name).read_array(array, list(start), list(shape))
            if value is None:
                raise KeyError(f"array not found: {array} (in dataset {name})")
            values.append(value)
        return _restore(np.stack(values), dtype_str)

    return read


def _stacked_reader(store: Any, array: str, dtype_str: str | None):
    def read(block_names: Sequence[str], start: Sequence[int], shape: Sequence[int]) -> np.ndarray:
        values = store.read_array_across_stacked(array, list(block_names), list(start), list(shape))
        return _restore(values, dtype_str)

    return read


def _nuvra_to_xarray_many(store: Any, names: list[str], concat_dim: str, parallel: bool) -> Any:
    """Stacks `names` along `concat_dim` as one lazy :class:`xarray.Dataset`.

    Coordinates and attributes come from the first dataset. Each data variable
    is a dask array whose blocks are filled by one `read_array_across_stacked`
    call for a run of datasets. With `parallel`, the datasets are split into
    runs that dask can read concurrently; otherwise one call reads them all.
    """
    import dask.array as da
    import xarray as xr

    names = list(names)
    if not names:
        raise ValueError("open_as_many_xarray_dataset needs at least one dataset name")
    first = store.open_dataset(names[0])
    meta = _meta_of(first)
    coords_names = set(meta.get("coords", []))

    data_vars: dict[str, Any] = {}
    for array in first.list_arrays():
        if array in coords_names:
            continue
        info = first.array_meta(array)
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
        reader = _string_reader if info["dtype"] == "string" else _stacked_reader
        read = reader(store, array, dtype_str)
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

    coords = _coords(first, meta)
    coords[concat_dim] = np.array(names, dtype=object)
    return xr.Dataset(data_vars, coords, _global_attrs(first, meta))


def _delayed(read: Any, run: Iterable[str], start: list[int], shape: list[int]) -> Any:
    import dask

    return dask.delayed(read, pure=True)(list(run), start, shape)
