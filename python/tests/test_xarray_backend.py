"""xarray's own backend round-trip tests, run against a nuvra store.

xarray ships the tests every backend of it is held to (`DatasetIOBase` and
`CFEncodedBase` in `xarray/tests/test_backends.py`); a backend overrides their
`save`, `open` and `roundtrip` hooks. They run here three ways: a numpy-backed
dataset written with `add_xarray_dataset` and read with `open_as_xarray_dataset`,
the same with every variable chunked by dask before the write, and the read
through `open_as_many_xarray_dataset` of the one name.

Every test nuvra does not pass is listed in `XFAIL` below with its reason; the
marks are strict, so a test that starts passing fails until it leaves the table.
"""

from __future__ import annotations

import contextlib
import warnings

import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("dask.array")

# The tests ship inside the xarray package; failing to import them is an error, not a skip.
# Their marks are registered by xarray's own pytest configuration, not here.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", pytest.PytestUnknownMarkWarning)
    import xarray.tests.test_backends as backends

import nuvra  # noqa: E402

# Fixtures of xarray's conftest that the inherited tests take as arguments.
from xarray.tests.conftest import time_unit, use_dask  # noqa: E402,F401

_NAME = "ds"

ALL = ("TestEagerOpen", "TestDaskWrite", "TestManyOpen")
EAGER = ("TestEagerOpen", "TestDaskWrite")
MANY = ("TestManyOpen",)

# What nuvra does not do, by group: the reason, and each test with the ways
# (test classes) it fails in. A name without brackets covers every parameter.
XFAIL: dict[str, tuple[str, dict[str, tuple[str, ...]]]] = {
    "append": (
        "a dataset is written whole by add_xarray_dataset; there is no mode='a' to add "
        "variables to it or overwrite them",
        {
            "test_append_write": ALL,
            "test_append_overwrite_values": ALL,
            "test_append_with_invalid_dim_raises": ALL,
        },
    ),
    "encoding options": (
        "add_xarray_dataset takes no encoding= or unlimited_dims=, and a variable's "
        "encoding (dtype, scale_factor/add_offset, _FillValue, _Unsigned, time units, "
        "_Encoding) is neither applied nor given back: values are stored as they are",
        {
            "test_roundtrip_numpy_datetime_data": ALL,
            "test_roundtrip_string_encoded_characters": ALL,
            "test_roundtrip_mask_and_scale": ALL,
            "test_roundtrip_unsigned": ALL,
            "test_encoding_kwarg": ALL,
            "test_encoding_unlimited_dims": ALL,
            "test_encoding_kwarg_dates": ALL,
            "test_encoding_kwarg_fixed_width_string": ALL,
            "test_default_fill_value": ALL,
            "test_explicitly_omit_fill_value_via_encoding_kwarg": ALL,
            "test_explicitly_omit_fill_value_in_coord_via_encoding_kwarg": ALL,
            "test_encoding_same_dtype": ALL,
        },
    ),
    "open options": (
        "the opens take no decode_cf=, decode_coords=, decode_timedelta=, chunks= or "
        "cache= options",
        {
            "test_roundtrip_coordinates": ALL,
            "test_grid_mapping_and_bounds_are_not_coordinates_in_file": ALL,
            "test_coordinate_variables_after_dataset_roundtrip": ALL,
            "test_coordinates_encoding": ALL,
            "test_vectorized_indexing_negative_step[dask]": ALL,
        },
    ),
    "CF conventions": (
        "variables are stored as xarray holds them, not CF-encoded: no 'coordinates' or "
        "'bounds' bookkeeping and none of the CF encoder's warnings (a coordinate whose "
        "name holds a space stays a coordinate)",
        {
            "test_roundtrip_coordinates_with_space": ALL,
            "test_grid_mapping_and_bounds_are_coordinates_after_dataarray_roundtrip": ALL,
            "test_string_object_warning": ALL,
        },
    ),
    "element types nuvra lacks": (
        "timedelta64, cftime dates (non-standard calendars) and object arrays of numbers "
        "are refused at add_xarray_dataset",
        {
            "test_roundtrip_timedelta_data": ALL,
            "test_roundtrip_timedelta_data_via_dtype": ALL,
            "test_roundtrip_cftime_datetime_data": ALL,
            "test_roundtrip_object_dtype": ALL,
        },
    ),
    "missing strings": (
        "strings cannot be missing: a string variable holding None or NaN is refused "
        "(fill it first, for example with fillna(''))",
        {
            "test_roundtrip_stringdtype_nulls": ALL,
            "test_roundtrip_bytes_with_fill_value": ALL,
            "test_roundtrip_string_with_fill_value_nchar": ALL,
        },
    ),
    "names": (
        "every variable, coordinate and dimension name must be a str; None is refused "
        "too, with nuvra's own message",
        {
            "test_roundtrip_None_variable": ALL,
            "test_invalid_dataarray_names_raise": ALL,
        },
    ),
    "eager open": (
        "open_as_xarray_dataset reads every variable at open, and the many-dataset open "
        "reads coordinates at open and gives dask arrays: xarray's lazy-loading and "
        "caching checks do not hold",
        {
            "test_load": ALL,
            "test_dataset_compute": ALL,
            "test_dataset_caching": ALL,
            "test_orthogonal_indexing": EAGER,
            "test_vectorized_indexing": EAGER,
            "test_vectorized_indexing_negative_step[numpy]": EAGER,
            "test_ondisk_after_print": EAGER,
        },
    ),
    "xarray backend store": (
        "nuvra is no xarray backend: there is no data store object for dump_to_store "
        "and no load_async (the async test also needs a pytest plugin the suite lacks)",
        {
            "test_write_store": ALL,
            "test_load_async": ALL,
        },
    ),
}


def _xfail_reason(cls: str, name: str, function: str) -> str | None:
    for group, (reason, tests) in XFAIL.items():
        ways = tests.get(name, tests.get(function, ()))
        if cls in ways:
            return f"{group}: {reason}"
    return None


@pytest.fixture(autouse=True)
def _known_failures(request):
    reason = _xfail_reason(request.cls.__name__, request.node.name, request.node.originalname)
    if reason is not None:
        request.applymarker(pytest.mark.xfail(reason=reason, strict=True))


def _store_path(path: str) -> str:
    # xarray hands out a file name; a store is a directory.
    return path + ".nuvra"


class _NuvraHooks:
    """Writes with `add_xarray_dataset`, reads with `open_as_xarray_dataset`."""

    engine = None
    file_format = None

    @contextlib.contextmanager
    def create_store(self):
        raise NotImplementedError("nuvra is not an xarray backend store")

    def prepare(self, dataset):
        return dataset

    def save(self, dataset, path, **kwargs):
        with nuvra.Nuvra.create(_store_path(path)) as store:
            store.add_xarray_dataset(self.prepare(dataset), _NAME, **kwargs)

    @contextlib.contextmanager
    def open(self, path, **kwargs):
        with nuvra.Nuvra.open(_store_path(path)) as store:
            yield store.open_as_xarray_dataset(_NAME, **kwargs)


class _DaskWriteHooks(_NuvraHooks):
    """Every variable is a dask array of small chunks when written."""

    def prepare(self, dataset):
        return dataset.chunk(2)


class _ManyOpenHooks(_NuvraHooks):
    """Reads through `open_as_many_xarray_dataset` of the one name."""

    @contextlib.contextmanager
    def open(self, path, **kwargs):
        with nuvra.Nuvra.open(_store_path(path)) as store:
            many = store.open_as_many_xarray_dataset([_NAME], **kwargs)
            yield many.isel(dataset=0, drop=True)


class TestEagerOpen(_NuvraHooks, backends.CFEncodedBase):
    pass


class TestDaskWrite(_DaskWriteHooks, backends.CFEncodedBase):
    pass


class TestManyOpen(_ManyOpenHooks, backends.CFEncodedBase):
    pass
