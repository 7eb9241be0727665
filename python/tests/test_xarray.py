"""xarray round trips through a store, eager and lazy, numpy- and dask-backed."""

from __future__ import annotations

import re

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
da = pytest.importorskip("dask.array")
pd = pytest.importorskip("pandas")

import nuvra  # noqa: E402


@pytest.fixture
def root(tmp_path):
    return str(tmp_path / "store")


@pytest.fixture
def store(root):
    s = nuvra.Nuvra.create(root)
    yield s
    s.close()


def sample_dataset() -> "xr.Dataset":
    t = np.array(["2024-01-01", "NaT", "2024-01-03"], dtype="datetime64[ns]")
    return xr.Dataset(
        {
            "temp": (("time", "x"), np.array([[1.5, np.nan], [2.5, 3.5], [np.nan, 0.0]])),
            "count": (("time", "x"), np.arange(6, dtype=np.int32).reshape(3, 2), {"units": "1"}),
            "when": (("time",), t),
            "label": (("x",), np.array(["α", ""], dtype=object)),
            "flag": (("x",), np.array([True, False])),
        },
        coords={"x": np.array([10.0, 20.0]), "station": ("x", np.array(["a", "bb"]))},
        attrs={"title": "demo", "version": 3, "scale": 0.5, "ok": True, "levels": [1, 2]},
    )


def test_round_trip_is_identical(store, root):
    ds = sample_dataset()
    store.add_xarray_dataset(ds, "d")
    xr.testing.assert_identical(store.open_as_xarray_dataset("d"), ds)
    store.close()
    xr.testing.assert_identical(nuvra.Nuvra.open(root).open_as_xarray_dataset("d"), ds)


@pytest.mark.parametrize("fill_value", [1.5, {"i": 2.5}, {"i": float("nan")}])
def test_fractional_fill_for_an_integer_variable_is_refused(store, fill_value):
    ds = xr.Dataset({"i": (("n",), np.zeros(2, dtype=np.int32))})
    with pytest.raises(ValueError, match="fill value"):
        store.add_xarray_dataset(ds, "f", fill_value=fill_value)
    assert not store.dataset_exists("f")


def test_plain_index_and_dims_restored(store):
    ds = xr.Dataset({"v": (("i",), np.array([1.0, 2.0, 3.0]))}, coords={"i": np.arange(3)})
    store.add_xarray_dataset(ds, "p")
    view = store.open_dataset("p")
    assert view.list_arrays() == ["v"]  # the plain index is not stored
    xr.testing.assert_identical(store.open_as_xarray_dataset("p"), ds)


@pytest.mark.parametrize(
    "fill_value, expected",
    [
        (None, {"f": "nan", "i": None, "t": np.iinfo(np.int64).min, "s": ""}),
        (7, {"f": 7.0, "i": 7, "t": np.iinfo(np.int64).min, "s": ""}),
        ({"f": None, "i": 3}, {"f": None, "i": 3, "t": np.iinfo(np.int64).min, "s": ""}),
        (-9999.0, {"f": -9999.0, "i": -9999, "t": np.iinfo(np.int64).min, "s": ""}),
        (np.nan, {"f": "nan", "i": None, "t": np.iinfo(np.int64).min, "s": ""}),
    ],
)
def test_fill_value_rules(store, fill_value, expected):
    ds = xr.Dataset(
        {
            "f": (("n",), np.zeros(2)),
            "i": (("n",), np.zeros(2, dtype=np.int64)),
            "t": (("n",), np.zeros(2, dtype="datetime64[ns]")),
            "s": (("n",), np.array(["a", "b"], dtype=object)),
        }
    )
    store.add_xarray_dataset(ds, "f", fill_value=fill_value)
    view = store.open_dataset("f")
    for name, want in expected.items():
        got = view.array_fill_value(name)
        if want == "nan":
            assert isinstance(got, float) and np.isnan(got), name
        else:
            assert got == want, name


def test_dask_variable_is_streamed_chunk_by_chunk(store, monkeypatch):
    values = np.random.default_rng(0).random((10, 6)).astype(np.float32)
    ds = xr.Dataset({"v": (("a", "b"), da.from_array(values, chunks=(4, 3)))})
    events = []
    monkeypatch.setattr(
        nuvra._nuvra, "log_chunk_event", lambda *a, **k: events.append((a, k)), raising=False
    )
    writes = []

    class SpyStore:
        """Passes everything to the store and records the region of every write."""

        def create_dataset(self, name):
            view = store.create_dataset(name)

            class SpyView:
                def __getattr__(self, attr):
                    return getattr(view, attr)

                def write_array(self, name, start, data):
                    writes.append((tuple(start), data.shape))
                    return view.write_array(name, start, data)

            return SpyView()

        def __getattr__(self, attr):
            return getattr(store, attr)

    from nuvra.xarray import _write_xarray_new_dataset

    _write_xarray_new_dataset(SpyStore(), ds, "s", None, None)
    assert sorted(writes) == sorted(
        (tuple(s), tuple(sh))
        for s, sh in [
            ((0, 0), (4, 3)), ((0, 3), (4, 3)), ((4, 0), (4, 3)),
            ((4, 3), (4, 3)), ((8, 0), (2, 3)), ((8, 3), (2, 3)),
        ]
    )
    assert len(events) == 6 and all(a[1] == "v" for a, _ in events)
    meta = store.open_dataset("s").array_meta("v")
    assert meta["chunk_shape"] == [4, 3]
    np.testing.assert_array_equal(store.open_dataset("s").read_array("v"), values)


@pytest.mark.parametrize(
    "chunks, want",
    [
        ({"a": 2}, [2, 4]),
        ({"a": -1}, [8, 4]),
        ({"a": -1, "b": 3}, [8, 3]),
        ({"a": -1, "b": -1}, [8, 8]),
        ({"b": 100}, [4, 8]),
        ((-1, 3), [8, 3]),
        (-1, [8, 8]),
        (2, [2, 2]),
    ],
)
def test_chunks_override(store, chunks, want):
    ds = xr.Dataset({"v": (("a", "b"), da.zeros((8, 8), chunks=(4, 4)))})
    store.add_xarray_dataset(ds, "c", chunks=chunks)
    assert store.open_dataset("c").array_meta("v")["chunk_shape"] == want
    np.testing.assert_array_equal(store.open_dataset("c").read_array("v"), np.zeros((8, 8)))


@pytest.mark.parametrize(
    "chunks, error, pattern",
    [
        (0, ValueError, r"^chunks\['a'\] is 0: a chunk length along dimension 'a' is at least 1"),
        ((4, 0), ValueError, r"^chunks\['axis 1'\] is 0: a chunk length along dimension 'axis 1' is at least 1"),
        ("4", TypeError, r"^chunks is a mapping from dimension name to chunk length, .* not str '4'$"),
        ({4}, TypeError, r"^chunks is a mapping from dimension name to chunk length, .* not set \{4\}$"),
        ({"a": 0}, ValueError, r"^chunks\['a'\] is 0: a chunk length along dimension 'a' is at least 1"),
        ({"a": 2, "b": -2}, ValueError, r"^chunks\['b'\] is -2: a chunk length along dimension 'b' is at least 1"),
        ({"a": 2, "z": 3}, ValueError, r"^chunks names dimension 'z', which no variable of the dataset has"),
        ({"a": 2.5}, TypeError, r"^chunks\['a'\] is 2.5 \(float\): a chunk length is an int"),
        ({"a": True}, TypeError, r"^chunks\['a'\] is True \(bool\): a chunk length is an int"),
    ],
    ids=["int", "minus-one", "tuple", "list", "zero", "negative", "unknown-dim", "float", "bool"],
)
@pytest.mark.parametrize("use_dask", [False, True], ids=["numpy", "dask"])
def test_chunks_other_than_lengths_by_dimension_are_refused_before_the_store_is_touched(
    store, root, chunks, error, pattern, use_dask
):
    ds = chunked(xr.Dataset({"v": (("a", "b"), np.zeros((8, 8)))}, coords={"b": np.arange(8)}), use_dask)
    store.add_xarray_dataset(xr.Dataset({"v": (("x",), np.arange(2.0))}), "taken")
    for name in ("taken", "new"):
        with pytest.raises(error, match=pattern):
            store.add_xarray_dataset(ds, name, chunks=chunks)
    np.testing.assert_array_equal(store.open_as_xarray_dataset("taken")["v"].values, [0.0, 1.0])
    assert_nothing_written(store, root, "new")


def test_chunks_may_name_a_dimension_of_a_plain_index_only(store):
    ds = xr.Dataset({"v": (("a",), np.zeros(8)), "w": (("b",), np.zeros(4))}, coords={"b": np.arange(4)})
    store.add_xarray_dataset(ds, "c", chunks={"a": 3, "b": 2})
    view = store.open_dataset("c")
    assert view.list_arrays() == ["v", "w"]
    assert view.array_meta("v")["chunk_shape"] == [3] and view.array_meta("w")["chunk_shape"] == [2]


@pytest.mark.parametrize(
    "concat_dim, what",
    [
        ("p", "dimension"),
        ("q", "dimension"),
        ("n", "dimension"),
        ("v", "data variable"),
        ("station", "coordinate variable"),
        ("level", "coordinate variable"),
        ("dataset", "dimension"),
    ],
    ids=["index-coordinate", "plain-index", "dimension-only", "data-variable", "coordinate", "scalar-coordinate",
         "default"],
)
def test_many_refuses_a_concat_dim_the_datasets_already_use(store, concat_dim, what):
    ds = xr.Dataset(
        {
            "v": (("p", "q"), np.zeros((2, 3))),
            "u": (("n",), np.zeros(4)),
            "s": (("dataset",), np.zeros(2)),
        },
        coords={"p": [1.0, 2.0], "q": np.arange(3), "station": ("p", ["a", "b"]), "level": 5.0},
    )
    for name in ("a", "b"):
        store.add_xarray_dataset(ds, name)
    pattern = rf"^concat_dim '{concat_dim}' is already a {what} of the datasets: .*choose a name they do not use"
    with pytest.raises(ValueError, match=pattern):
        if concat_dim == "dataset":
            store.open_as_many_xarray_dataset(["a", "b"])
        else:
            store.open_as_many_xarray_dataset(["a", "b"], concat_dim=concat_dim)
    many = store.open_as_many_xarray_dataset(["a", "b"], concat_dim="run")
    assert many["v"].dims == ("run", "p", "q") and list(many["run"].values) == ["a", "b"]


def test_many_datasets_stack_lazily(store):
    for k in range(5):
        ds = xr.Dataset(
            {"v": (("x",), np.full(4, float(k)))},
            coords={"x": np.array([0.5, 1.5, 2.5, 3.5])},
            attrs={"src": "sim"},
        )
        store.add_xarray_dataset(ds, f"d{k}")
    names = [f"d{k}" for k in range(5)]
    for parallel in (True, False):
        many = store.open_as_many_xarray_dataset(names, concat_dim="run", parallel=parallel)
        assert many["v"].dims == ("run", "x")
        assert hasattr(many["v"].data, "dask")
        np.testing.assert_array_equal(many["v"].values, np.repeat(np.arange(5.0), 4).reshape(5, 4))
        assert float(many["v"].mean().compute()) == 2.0
        assert list(many["run"].values) == names
        np.testing.assert_array_equal(many["x"].values, [0.5, 1.5, 2.5, 3.5])
        assert many.attrs["src"] == "sim"


def run(steps: int = 5, step_values=None, **extra) -> "xr.Dataset":
    """One run of a many-dataset open: `v` over `step`, with the step values as a coordinate."""
    step = np.arange(steps) * 10.0 if step_values is None else np.asarray(step_values)
    data = {"v": (("step",), np.arange(float(steps)))}
    data.update(extra)
    return xr.Dataset(data, coords={"step": step})


@pytest.mark.parametrize(
    "other, message",
    [
        (
            run(steps=7),
            "dataset 'b' cannot be stacked with 'a': data variable 'v' has shape (7,), the first dataset has (5,)",
        ),
        (
            run(step_values=[0.0, 1, 2, 3, 4]),
            "dataset 'b' cannot be stacked with 'a': coordinate 'step' has other values",
        ),
        (run(w=(("step",), np.zeros(5))), "dataset 'b' cannot be stacked with 'a': it has extra data variable ['w']"),
        (run().rename({"v": "u"}), "it lacks data variable ['v'] and it has extra data variable ['u']"),
        (run().astype({"v": np.float32}), "data variable 'v' has element type float32, the first dataset has float64"),
        (
            run().rename_dims({"step": "time"}),
            "data variable 'v' has dimensions ('time',), the first dataset has ('step',)",
        ),
        (run().drop_vars("step"), "it lacks coordinate ['step']"),
        (
            run().assign(v=run().v.astype(bool)),
            "data variable 'v' has element type uint8, the first dataset has float64",
        ),
    ],
    ids=["longer", "other-steps", "extra-var", "renamed", "dtype", "dims", "no-coord", "bool"],
)
def test_many_refuses_datasets_unlike_the_first(store, other, message):
    store.add_xarray_dataset(run(), "a")
    store.add_xarray_dataset(run(), "c")
    store.add_xarray_dataset(other, "b")
    for names in (["a", "c", "b"], ["a", "b"]):
        with pytest.raises(ValueError, match=re.escape(message)):
            store.open_as_many_xarray_dataset(names)


def test_many_refuses_a_missing_name_at_open(store):
    store.add_xarray_dataset(run(), "a")
    with pytest.raises(KeyError, match="dataset not found: nope"):
        store.open_as_many_xarray_dataset(["a", "nope"])


@pytest.mark.parametrize(
    "coord",
    [
        np.array([0.0, np.nan, 2.0, 3.0, 4.0]),
        np.array(["2024-01-01", "NaT", "2024-01-03", "2024-01-04", "2024-01-05"], dtype="datetime64[ns]"),
        np.array(["a", "b", "c", "d", "é"], dtype=object),
    ],
    ids=["float-nan", "datetime-nat", "text"],
)
def test_many_accepts_equal_coordinates_with_missing_values(store, coord):
    for name in ("a", "b"):
        store.add_xarray_dataset(run(step_values=coord), name)
    many = store.open_as_many_xarray_dataset(["a", "b"])
    np.testing.assert_array_equal(many["v"].values, [np.arange(5.0)] * 2)


def test_many_compares_text_coordinates_by_value(store):
    store.add_xarray_dataset(run(step_values=np.array(list("abcde"), dtype=object)), "a")
    store.add_xarray_dataset(run(step_values=np.array(list("abcdf"), dtype=object)), "b")
    with pytest.raises(ValueError, match="coordinate 'step' has other values"):
        store.open_as_many_xarray_dataset(["a", "b"])


@pytest.mark.parametrize(
    "ds",
    [
        xr.Dataset({"v": (("x",), np.arange(3, dtype=">f8")), "i": (("x",), np.arange(3, dtype=">i4"))}),
        xr.Dataset({"v": (("x",), da.from_array(np.arange(4, dtype=">f4"), chunks=2))}),
    ],
    ids=["numpy", "dask"],
)
def test_big_endian_variables_are_stored_in_native_order(store, ds):
    store.add_xarray_dataset(ds, "b")
    back = store.open_as_xarray_dataset("b")
    for name, var in ds.data_vars.items():
        assert back[name].dtype == var.dtype.newbyteorder("=")
        np.testing.assert_array_equal(back[name].values, var.values)


def test_zero_dimensional_variables_round_trip(store):
    ds = xr.Dataset(
        {"v": ((), np.float64(3.5)), "w": (("x",), np.zeros(2))},
        coords={"c": np.int64(5), "t": np.datetime64("2024-01-01", "ns")},
    )
    store.add_xarray_dataset(ds, "z")
    xr.testing.assert_identical(store.open_as_xarray_dataset("z"), ds)


def test_non_ascii_byte_strings_read_back(store):
    ds = xr.Dataset({"v": (("x",), np.array(["é".encode(), b"c"]))})
    store.add_xarray_dataset(ds, "s")
    xr.testing.assert_identical(store.open_as_xarray_dataset("s"), ds)


def test_non_finite_float_attributes_round_trip(store, root):
    ds = xr.Dataset({"v": (("x",), np.zeros(2))}, attrs={"missing": float("nan"), "top": float("inf")})
    store.add_xarray_dataset(ds, "n")
    store.flush()
    back = nuvra.Nuvra.open(root).open_as_xarray_dataset("n")
    assert np.isnan(back.attrs["missing"]) and back.attrs["top"] == float("inf")


@pytest.mark.parametrize(
    "ds",
    [
        xr.Dataset({"a": (("x",), np.zeros(2)), "s": (("x",), np.array(["a", 1], dtype=object))}),
        xr.Dataset({"a": (("x",), np.zeros(2)), "_bad": (("x",), np.zeros(2))}),
        xr.Dataset({"a": (("x",), np.zeros(2))}, attrs={"b": b"bytes"}),
    ],
    ids=["element", "name", "attribute"],
)
def test_failed_write_leaves_no_dataset(store, root, ds):
    with pytest.raises((TypeError, ValueError)):
        store.add_xarray_dataset(ds, "f")
    assert not store.dataset_exists("f")
    store.flush()
    assert nuvra.Nuvra.open(root).list_datasets() == []
    store.add_xarray_dataset(xr.Dataset({"a": (("x",), np.ones(2))}), "f")


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns", "D"])
def test_datetimes_of_any_unit_round_trip_in_their_unit(store, unit):
    times = pd.date_range("2024-01-01", periods=3, freq="D", unit="s" if unit == "D" else unit)
    values = np.array(["2000-01-01", "NaT", "2100-12-31"], dtype=f"datetime64[{unit}]")
    ds = xr.Dataset({"when": (("time",), values)}, coords={"time": times.values.astype(f"datetime64[{unit}]")})
    for name in ("a", "b"):
        store.add_xarray_dataset(ds, name)
    xr.testing.assert_identical(store.open_as_xarray_dataset("a"), ds)
    many = store.open_as_many_xarray_dataset(["a", "b"])
    assert many["when"].dtype == ds["when"].dtype  # xarray makes days seconds
    xr.testing.assert_identical(many.isel(dataset=0, drop=True).compute(), ds)


@pytest.mark.parametrize(
    "values",
    [
        np.array(["2500-01-01"], dtype="datetime64[s]"),
        np.array(["1600-01-01"], dtype="datetime64[us]"),
        np.array(["2262-04-12"], dtype="datetime64[D]"),
    ],
    ids=["after-2262", "before-1678", "days"],
)
@pytest.mark.parametrize("chunked", [False, True], ids=["numpy", "dask"])
def test_datetimes_without_an_exact_nanosecond_form_are_refused(store, values, chunked):
    data = da.from_array(values, chunks=1) if chunked else values
    with pytest.raises(ValueError, match=r"variable 'when': datetime64\[\w+\] values that are not exact nanoseconds"):
        store.add_xarray_dataset(xr.Dataset({"when": (("t",), data)}), "f")
    assert not store.dataset_exists("f")


def test_timezone_aware_times_are_refused_naming_the_variable(store):
    ds = xr.Dataset({"v": (("t",), np.zeros(2))}, coords={"t": pd.date_range("2024-01-01", periods=2, tz="UTC")})
    with pytest.raises(TypeError, match=r"variable 't' holds timezone-aware times \(datetime64\[\w+, UTC\]\)"):
        store.add_xarray_dataset(ds, "z")
    assert not store.dataset_exists("z")


def test_a_data_array_is_refused_with_the_way_to_a_dataset(store):
    with pytest.raises(TypeError, match=r"not a DataArray: pass a Dataset, e\.g\. da\.to_dataset\(\)"):
        store.add_xarray_dataset(xr.DataArray(np.zeros(2), dims="x", name="v"), "d")
    assert not store.dataset_exists("d")


@pytest.mark.parametrize(
    "bad, error",
    [
        (xr.DataArray(np.zeros(2), dims="x", name="v"), r"not a DataArray"),
        (xr.Dataset({"v": (("x",), np.zeros(2), {"when": np.datetime64("2024-01-01")})}), r"attribute 'when'"),
        (xr.Dataset(coords={"t": pd.date_range("2024-01-01", periods=2, tz="UTC")}), r"timezone-aware"),
        (xr.Dataset({"d": (("x",), np.zeros(2, dtype="timedelta64[s]"))}), r"variable 'd': dtype timedelta64"),
        (xr.Dataset({"h": (("x",), np.zeros(2, dtype=np.float16))}), r"variable 'h': dtype float16"),
    ],
    ids=["DataArray", "attribute", "timezone", "timedelta", "float16"],
)
def test_input_is_refused_before_the_store_is_touched(store, bad, error):
    store.add_xarray_dataset(xr.Dataset({"v": (("x",), np.arange(2.0))}), "taken")
    with pytest.raises(TypeError, match=error):
        store.add_xarray_dataset(bad, "taken")
    np.testing.assert_array_equal(store.open_as_xarray_dataset("taken")["v"].values, [0.0, 1.0])


@pytest.mark.parametrize("use_dask", [False, True], ids=["numpy", "dask"])
@pytest.mark.parametrize("role", ["data", "coordinate"])
@pytest.mark.parametrize("dtype", ["timedelta64[us]", "timedelta64[ns]", "float16", "complex64"])
def test_element_types_nuvra_lacks_are_refused_naming_the_variable(store, root, dtype, role, use_dask):
    values = np.zeros(2, dtype=dtype)
    if role == "data":
        ds = xr.Dataset({"ok": (("x",), np.zeros(2)), "odd": (("x",), values)})
    else:
        ds = xr.Dataset({"ok": (("x",), np.zeros(2))}, coords={"odd": (("x",), values)})
    shown = re.escape(str(ds["odd"].dtype))
    with pytest.raises(TypeError, match=rf"^variable 'odd': dtype {shown} cannot be stored in nuvra$"):
        store.add_xarray_dataset(chunked(ds, use_dask), "t")
    assert_nothing_written(store, root, "t")


def assert_nothing_written(store, root, name):
    assert not store.dataset_exists(name)
    store.flush()
    assert name not in nuvra.Nuvra.open(root).list_datasets()


def chunked(ds, use_dask):
    return ds.chunk(1) if use_dask else ds


@pytest.mark.parametrize("use_dask", [False, True], ids=["numpy", "dask"])
@pytest.mark.parametrize(
    "values",
    [np.array([b"ok", b"\xff\xfe"]), np.array([b"ok", b"\xff\xfe"], dtype=object)],
    ids=["S", "object"],
)
def test_bytes_that_are_not_utf8_are_refused(store, root, values, use_dask):
    ds = chunked(xr.Dataset({"a": (("x",), np.zeros(2)), "raw": (("x",), values)}), use_dask)
    with pytest.raises(ValueError, match=r"variable 'raw' holds bytes that are not UTF-8 .*xff"):
        store.add_xarray_dataset(ds, "b")
    assert_nothing_written(store, root, "b")


@pytest.mark.parametrize("use_dask", [False, True], ids=["numpy", "dask"])
def test_utf8_bytes_keep_their_dtype(store, use_dask):
    ds = xr.Dataset(
        {"v": (("x",), np.array(["é".encode(), b"c", b""]))},
        coords={"c": np.array([b"ab", b"c", b"d"])},
    )
    store.add_xarray_dataset(chunked(ds, use_dask), "s")
    back = store.open_as_xarray_dataset("s")
    xr.testing.assert_identical(back, ds)
    assert back["v"].dtype == np.dtype("S2") and back["c"].dtype == np.dtype("S2")


@pytest.mark.parametrize("bad", [0, None, True, (1, 2)], ids=repr)
@pytest.mark.parametrize("role", ["variable", "coordinate", "dimension"])
def test_names_that_are_not_str_are_refused(store, root, bad, role):
    if role == "variable":
        ds = xr.Dataset({bad: (("x",), np.zeros(2))})
    elif role == "coordinate":
        ds = xr.Dataset({"v": (("x",), np.zeros(2))}, coords={bad: (("x",), np.ones(2))})
    else:
        ds = xr.Dataset({"v": ((bad,), np.zeros(2))})
    kind = "dimension" if role == "dimension" else "variable"
    pattern = rf"^{kind} name {re.escape(repr(bad))} \(.*\) is not a str"
    with pytest.raises(TypeError, match=pattern):
        store.add_xarray_dataset(ds, "n")
    assert_nothing_written(store, root, "n")


def string_run(k: int) -> "xr.Dataset":
    return xr.Dataset(
        {
            "u": (("x",), np.array([f"u{k}", "é", ""])),
            "s": (("x",), np.array([f"s{k}".encode(), "ü".encode(), b""])),
            "o": (("x", "y"), np.array([[f"o{k}", "a"], ["bb", "ccc"], ["", "z"]], dtype=object)),
            "z": ((), f"zero{k}"),
            "f": (("x",), np.arange(3.0) + k),
        },
        coords={"x": np.array([0.5, 1.5, 2.5])},
    )


class CountingView:
    """A dataset view that counts the metadata and value reads made through it."""

    def __init__(self, view, counts):
        self._view, self._counts = view, counts

    def __getattr__(self, name):
        method = getattr(self._view, name)
        if name in ("get_attribute", "array_meta", "read_array"):
            self._counts[name] = self._counts.get(name, 0) + 1
        return method


class CountingStore:
    def __init__(self, store):
        self._store, self.counts = store, {}

    def __getattr__(self, name):
        return getattr(self._store, name)

    def open_dataset(self, name):
        return CountingView(self._store.open_dataset(name), self.counts.setdefault(name, {}))


def test_many_open_reads_each_dataset_once(store):
    from nuvra.xarray import _nuvra_to_xarray_many

    names = ["r0", "r1"]
    for k, name in enumerate(names):
        store.add_xarray_dataset(string_run(k), name)
    counting = CountingStore(store)
    many = _nuvra_to_xarray_many(counting, names, "run", parallel=False)
    arrays = len(store.open_dataset("r0").list_arrays())
    # One metadata parse and one array_meta per array each; the compared 1-D coordinate is not read again.
    assert counting.counts == {name: {"get_attribute": 1, "array_meta": arrays} for name in names}
    np.testing.assert_array_equal(many["x"].values, [0.5, 1.5, 2.5])


@pytest.mark.parametrize("parallel", [True, False])
def test_many_open_reads_string_variables_as_the_eager_open(store, parallel):
    names = [f"r{k}" for k in range(5)]
    for k, name in enumerate(names):
        store.add_xarray_dataset(string_run(k), name)
    many = store.open_as_many_xarray_dataset(names, concat_dim="run", parallel=parallel)
    eager = xr.concat([store.open_as_xarray_dataset(n) for n in names], dim="run")
    eager = eager.assign_coords(run=np.array(names, dtype=object))
    for var in ("u", "s", "o", "z", "f"):
        assert many[var].dtype == eager[var].dtype, var
    xr.testing.assert_identical(many.compute(), eager)


def test_string_read_across_datasets_names_a_dataset_without_the_array(store):
    from nuvra.xarray import _GraphHandle, _StackedRead

    store.add_xarray_dataset(xr.Dataset({"s": (("x",), np.array(["a", "b"]))}), "a")
    store.add_xarray_dataset(xr.Dataset({"t": (("x",), np.array(["a", "b"]))}), "b")
    read = _StackedRead(_GraphHandle(store), "s", "<U1", strings=True)
    np.testing.assert_array_equal(read(["a", "a"], [1], [1]), np.array([["b"], ["b"]]))
    with pytest.raises(KeyError, match=r"array not found: s \(in dataset b\)"):
        read(["a", "b"], [0], [2])


@pytest.mark.parametrize("use_dask", [False, True], ids=["numpy", "dask"])
@pytest.mark.parametrize(
    "values",
    [
        np.array(["a", None], dtype=object),
        np.array(["a", np.nan], dtype=object),
        np.array([b"a", None], dtype=object),
        np.array(["a", None], dtype=np.dtypes.StringDType(na_object=None)),
        pd.Series(["a", None]).to_numpy(),
        pd.Series(["a", None], dtype="string").to_numpy(),
    ],
    ids=["None", "NaN", "bytes-None", "StringDType", "pandas-object", "pandas-NA"],
)
def test_missing_strings_are_refused_with_a_way_out(store, root, values, use_dask):
    ds = xr.Dataset({"f": (("x",), np.zeros(2)), "text": (("x",), values)})
    pattern = r"variable 'text' holds missing strings .*cannot be stored.*ds\['text'\]\.fillna\(\"\"\)"
    with pytest.raises(ValueError, match=pattern):
        store.add_xarray_dataset(chunked(ds, use_dask), "m")
    assert_nothing_written(store, root, "m")
    store.add_xarray_dataset(chunked(ds.fillna({"text": ""}), use_dask), "m")
    assert list(store.open_as_xarray_dataset("m")["text"].values) == ["a", ""]


def test_text_column_of_a_dataframe_with_gaps_is_refused(store):
    ds = pd.DataFrame({"name": ["a", None, "c"], "v": [1.0, 2.0, 3.0]}).to_xarray()
    with pytest.raises(ValueError, match=r"variable 'name' holds missing strings"):
        store.add_xarray_dataset(ds, "p")
    store.add_xarray_dataset(ds.fillna({"name": ""}), "p")
    assert list(store.open_as_xarray_dataset("p")["name"].values) == ["a", "", "c"]


@pytest.mark.parametrize("role", ["data", "coordinate"])
def test_cftime_dates_are_refused(store, root, role):
    pytest.importorskip("cftime")
    times = xr.date_range("2000-01-01", periods=3, calendar="noleap", use_cftime=True)
    if role == "data":
        ds = xr.Dataset({"when": (("t",), np.asarray(times))})
    else:
        ds = xr.Dataset({"v": (("time",), np.zeros(3))}, coords={"time": times})
    name = "when" if role == "data" else "time"
    pattern = rf"variable '{name}' holds cftime dates \(calendar 'noleap'\); cftime calendars are not supported"
    with pytest.raises(TypeError, match=pattern):
        store.add_xarray_dataset(ds, "c")
    assert_nothing_written(store, root, "c")


def test_multiindex_is_refused_and_reset_index_round_trips(store, root):
    ds = xr.Dataset(
        {"v": (("x",), np.array([1.0, 2.0, 3.0]))},
        coords={"y": ("x", [1, 2, 3]), "z": ("x", ["a", "b", "c"])},
    ).set_index(x=["y", "z"])
    pattern = r"coordinate 'x' is a MultiIndex.*ds\.reset_index\('x'\)"
    with pytest.raises(NotImplementedError, match=pattern):
        store.add_xarray_dataset(ds, "m")
    assert_nothing_written(store, root, "m")
    flat = ds.reset_index("x")
    store.add_xarray_dataset(flat, "m")
    xr.testing.assert_identical(store.open_as_xarray_dataset("m"), flat)


@pytest.mark.parametrize(
    "value, shown",
    [
        (b"raw", "bytes"),
        (np.datetime64("2024-01-01", "ns"), "numpy.datetime64"),
        ([1, b"raw"], "bytes"),
        ({"k": np.timedelta64(1, "s")}, "numpy.timedelta64"),
        (np.array(["2024-01-01"], dtype="datetime64[ns]"), r"numpy.ndarray of datetime64\[ns\]"),
        (1 + 2j, "complex"),
        (np.complex64(1j), "numpy.complex64"),
    ],
    ids=[
        "bytes", "datetime64", "list-of-bytes", "dict-of-timedelta", "datetime-array",
        "complex", "numpy-complex",
    ],
)
@pytest.mark.parametrize("owner", ["dataset", "variable"])
def test_attributes_of_types_not_stored_are_refused(store, root, value, shown, owner):
    attrs = {"ok": 1, "bad": value}
    if owner == "dataset":
        ds = xr.Dataset({"v": (("x",), np.zeros(2))}, attrs=attrs)
        where = "the dataset"
    else:
        ds = xr.Dataset({"v": (("x",), np.zeros(2), attrs)})
        where = "variable 'v'"
    pattern = rf"attribute 'bad' of {where} holds a value of type {shown}, .* attributes may be str, int"
    with pytest.raises(TypeError, match=pattern):
        store.add_xarray_dataset(ds, "a")
    assert_nothing_written(store, root, "a")


def test_attributes_of_stored_types_round_trip(store, root):
    attrs = {
        "nested": {"a": np.int64(1), "b": [1.5, "x", np.float32(2)]},
        "array": np.arange(3),
        "texts": np.array(["a", "bc"]),
        "pair": (1, "a"),
        "none": None,
        "single": np.float32(1.5),
    }
    ds = xr.Dataset({"v": (("x",), np.zeros(2), attrs)}, attrs=attrs)
    store.add_xarray_dataset(ds, "a")
    store.close()
    xr.testing.assert_identical(nuvra.Nuvra.open(root).open_as_xarray_dataset("a"), ds)


@pytest.mark.parametrize("use_dask", [False, True], ids=["numpy", "dask"])
@pytest.mark.parametrize(
    "values",
    [
        np.array(["ab", "é", ""], dtype=np.dtypes.StringDType()),
        np.array([b"ab", "é".encode(), b""], dtype=object),
        np.array([b"ab", "é", ""], dtype=object),
    ],
    ids=["StringDType", "object-bytes", "object-mixed"],
)
def test_string_dtype_and_bytes_objects_are_stored_as_strings(store, values, use_dask):
    store.add_xarray_dataset(chunked(xr.Dataset({"v": (("x",), values)}), use_dask), "s")
    back = store.open_as_xarray_dataset("s")["v"]
    assert back.dtype == object
    assert list(back.values) == ["ab", "é", ""]
