"""DatasetView: metadata and attributes, definitions and fill values,
statistics and deletion, NumPy reads and writes."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from nuvra._nuvra import Nuvra

from _pause import paused_call

NUMBER_TYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32", "float64"]


@pytest.fixture
def store(tmp_path):
    return Nuvra.create(tmp_path / "s")


@pytest.fixture
def view(store):
    return store.create_dataset("d")


# ---- metadata and attributes ----------------------------------------------------------


def test_name_is_read_only(view):
    assert view.name == "d"
    with pytest.raises(AttributeError):
        view.name = "e"


def test_repr_quotes_the_name(store):
    v = store.create_dataset('a"b\\c')
    v.define_array("x", "int8", ["i"], [1])
    v.define_array("y", "int8", ["i"], [1])
    assert repr(v) == '<DatasetView name="a\\"b\\\\c" arrays=2>'


def test_attributes_keep_their_first_position(view):
    view.set_attribute("a", 1)
    view.set_attribute("b", "x")
    view.set_attribute("a", 2.5)
    view.set_attribute("t", 0, dtype="datetime64[ns]")
    assert view.attributes() == {"a": 2.5, "b": "x", "t": 0}
    assert list(view.attributes()) == ["a", "b", "t"]
    assert view.get_attribute("missing") is None


def test_array_meta(view):
    view.define_array("x", "datetime64[ns]", ["row", "col"], [3, 4])
    assert view.array_meta("x") == {
        "dtype": "timestamp_nanoseconds",
        "shape": [3, 4],
        "chunk_shape": [3, 4],
        "dimension_names": ["row", "col"],
    }
    assert list(view.array_meta("x")) == ["dtype", "shape", "chunk_shape", "dimension_names"]
    assert view.array_meta("nope") is None


def test_view_of_deleted_dataset(store, view):
    view.set_attribute("k", 1)
    view.define_array("x", "int8", ["i"], [2])
    store.delete_dataset("d")
    assert view.name == "d" and view.list_arrays() == [] and view.attributes() == {}
    assert repr(view) == '<DatasetView name="d" arrays=0>'
    assert view.read_array("x") is None
    view.set_attribute("k", 2)
    assert store.list_datasets() == ["d"]


# ---- definitions and fill values -------------------------------------------------------


@pytest.mark.parametrize(
    "dtype, fill, exc, text",
    [
        ("int8", True, TypeError, "fill_value for int8 array must be an int, got bool"),
        ("float64", True, TypeError, "fill_value for float64 array must be a float or int, got bool"),
        ("uint8", 300, OverflowError, "fill_value 300 is out of range for uint8"),
        ("uint16", -1, OverflowError, "fill_value -1 is negative; uint16 is unsigned"),
        ("int8", -129, OverflowError, "fill_value -129 is out of range for int8"),
        ("uint64", 2**64, OverflowError, "fill_value 18446744073709551616 is out of range for uint64"),
        ("int32", 1.5, TypeError, "fill_value for int32 array must be an int, got float"),
        ("string", 5, TypeError, "fill_value for string array must be a str, got int"),
        ("bool", 1, TypeError, "fill_value for bool array must be a bool, got int"),
        (" Int8 ", "x", TypeError, "fill_value for int8 array must be an int, got str"),
        ("timestamp_ns", np.int64(1), TypeError, "fill_value for timestamp_nanoseconds array must be an int, got int64"),
        ("binary", 1, NotImplementedError, "fill_value for binary arrays is not yet supported"),
        ("list[int8]", 1, NotImplementedError, "fill_value for list / fixed_size_list arrays is not supported"),
        ("binary", None, NotImplementedError, "Binary arrays are not yet exposed in the Python bindings"),
        ("list[int8]", None, NotImplementedError,
         "List / FixedSizeList arrays are not yet exposed in the Python bindings"),
        ("float", 1, ValueError, 'unknown dtype string: "float"'),
    ],
)
def test_define_array_refusals(view, dtype, fill, exc, text):
    with pytest.raises(exc) as e:
        view.define_array("x", dtype, ["i"], [2], None, fill)
    assert e.value.args == (text,)
    assert view.list_arrays() == []


@pytest.mark.parametrize("dtype, fill", [("bool", True), ("bool", None)])
def test_bool_arrays_are_refused(view, dtype, fill):
    with pytest.raises(NotImplementedError, match="Bool arrays are not supported"):
        view.define_array("x", dtype, ["i"], [2], None, fill)


@pytest.mark.parametrize(
    "dtype, fill, expected",
    [
        ("uint64", 2**64 - 1, 2**64 - 1),
        ("int64", -(2**63), -(2**63)),
        ("float32", 7, 7.0),
        ("float32", 1e300, 1e300),
        ("datetime64[ns]", 0, 0),
        ("timestamp_ns", -5, -5),
        ("string", "é", "é"),
        ("uint8", 255, 255),
        ("uint16", 0, 0),
        ("uint32", 2**32 - 1, 2**32 - 1),
        ("int8", -128, -128),
        ("int16", None, None),
        ("int32", 2**31 - 1, 2**31 - 1),
        ("float64", -0.25, -0.25),
        ("f64", 3, 3.0),
    ],
)
def test_fill_values_read_back(view, dtype, fill, expected):
    view.define_array("x", dtype, ["i"], [2], None, fill)
    got = view.array_fill_value("x")
    assert got == expected and type(got) is type(expected)
    cells = view.read_array("x")
    stored = cells.view(np.int64) if cells.dtype.kind == "M" else cells
    # Unwritten cells hold the fill as the element type has it; strings hold "".
    if dtype == "string":
        want = ""
    else:
        with np.errstate(over="ignore"):
            want = np.array(0 if expected is None else expected).astype(stored.dtype).item()
    assert stored.tolist() == [want] * 2


def test_str_subclass_fill_and_int64_overflow(view):
    class S(str):
        pass

    view.define_array("s", "string", ["i"], [1], None, S("z"))
    assert view.array_fill_value("s") == "z"
    with pytest.raises(OverflowError):
        view.define_array("t", "int64", ["i"], [1], None, 2**63)
    assert view.array_fill_value("nope") is None


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"dims": "ij"}, TypeError),
        ({"shape": "12"}, TypeError),
        ({"shape": [-1]}, OverflowError),
        ({"chunk_shape": [1, 1]}, ValueError),
        ({"chunk_shape": [0]}, ValueError),
    ],
)
def test_define_array_argument_refusals(view, kwargs, exc):
    args = {"name": "x", "dtype": "int32", "dims": ["i"], "shape": [4]} | kwargs
    with pytest.raises(exc):
        view.define_array(**args)


@pytest.mark.parametrize(
    "dtype, dims, shape, chunk_shape, message",
    [
        ("int32", ["i"], [4, 5], None, "^dims has 1 names but shape has 2 axes$"),
        ("int32", ["i", "j", "k"], [4, 5], None, "^dims has 3 names but shape has 2 axes$"),
        ("int32", [], [4], None, "^dims has 0 names but shape has 1 axes$"),
        ("int32", ["i", "i"], [4, 5], None, r'^dimension name "i" is repeated \(axes 0 and 1\)$'),
        ("int32", ["i", ""], [4, 5], None, "^dimension name of axis 1 is empty$"),
        (
            "float32",
            ["y", "x"],
            [40_000, 40_000],
            None,
            r"^a chunk of shape \[40000, 40000\] holds 1600000000 float32 elements, more than the chunk "
            r"length limit of 4294967295 bytes allows: pass a smaller chunk_shape \(the default is the whole array\)$",
        ),
        (
            "uint8",
            ["i", "j"],
            [2**32 - 1, 2],
            [2**32 - 1, 2],
            r"^a chunk of shape \[4294967295, 2\] holds 8589934590 uint8",
        ),
        ("string", ["i"], [2**31], None, "holds 2147483648 string elements"),
        # One offset more than the elements: 4 * (n + 1) bytes pass the limit.
        ("string", ["i"], [(2**32 - 1) // 4], None, "holds 1073741823 string elements"),
        ("float64", ["i", "j", "k"], [2**40, 2**40, 2**40], None, "holds more than 2\\*\\*64 float64 elements"),
    ],
    ids=[
        "fewer-names",
        "more-names",
        "no-names",
        "repeated",
        "empty",
        "chunk-4gib",
        "chunk-u8",
        "text",
        "text-offsets",
        "overflow",
    ],
)
def test_define_array_refuses_names_and_chunks_xarray_cannot_use(store, view, dtype, dims, shape, chunk_shape, message):
    with pytest.raises(ValueError, match=message):
        view.define_array("x", dtype, dims, shape, chunk_shape)
    assert view.array_meta("x") is None
    store.flush()
    assert store.list_arrays() == []


def test_chunk_at_the_length_limit_is_accepted(view):
    view.define_array("x", "uint8", ["i", "j"], [2**32 - 1, 2], [2**32 - 1, 1])
    view.define_array("y", "float32", ["i"], [2**31], [2**30 - 1])
    assert view.array_meta("x")["chunk_shape"] == [2**32 - 1, 1]


def test_define_twice(view):
    view.define_array("x", "int32", ["i"], range(2, 3))
    with pytest.raises(FileExistsError, match="^array already exists: x$"):
        view.define_array("x", "float64", ("i",), (5,))
    assert view.array_meta("x")["dtype"] == "int32"


# ---- writes and reads --------------------------------------------------------------------


@pytest.mark.parametrize("dtype", NUMBER_TYPES)
def test_number_round_trip_with_fill(view, dtype):
    view.define_array("x", dtype, ["i", "j"], [4, 5], [3, 2], 7)
    data = np.arange(6).astype(dtype).reshape(2, 3)
    view.write_array("x", [1, 2], data)
    want = np.full((4, 5), 7, dtype=dtype)
    want[1:3, 2:5] = data
    got = view.read_array("x")
    assert got.dtype == np.dtype(dtype) and got.flags.c_contiguous and got.flags.writeable
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(view.read_array("x", [1, 1], [2, 2]), want[1:3, 1:3])


def test_read_regions_by_the_engine_rule(view):
    view.define_array("x", "int32", ["i", "j"], [3, 4])
    data = np.arange(12, dtype=np.int32).reshape(3, 4)
    view.write_array("x", [0, 0], data)
    np.testing.assert_array_equal(view.read_array("x", [], []), data)
    np.testing.assert_array_equal(view.read_array("x", [1, 2]), data[1:, 2:])
    np.testing.assert_array_equal(view.read_array("x", None, [2, 1]), data[:2, :1])
    assert view.read_array("x", [3, 0], [5, 5]).shape == (0, 4)


@pytest.mark.parametrize(
    "dtype, empty",
    [("float32", np.float32), ("datetime64[ns]", "datetime64[ns]"), ("string", object)],
)
def test_zero_extent_reads(view, dtype, empty):
    view.define_array("x", dtype, ["i", "j"], [2, 3])
    got = view.read_array("x", [2, 0], [1, 3])
    assert got.shape == (0, 3) and got.dtype == np.dtype(empty)


def test_zero_dimensional_arrays(view):
    view.define_array("x", "float64", [], [])
    view.write_array("x", [], np.array(2.5))
    got = view.read_array("x")
    assert got.shape == () and isinstance(got, np.ndarray) and got[()] == 2.5


def test_zero_extent_write_is_a_no_op(view):
    view.define_array("x", "int16", ["i"], [3], None, 4)
    assert view.write_array("x", [1], np.zeros(0, dtype=np.int16)) is None
    assert view.read_array("x").tolist() == [4, 4, 4]


def test_timestamps_are_views_of_int64(view):
    view.define_array("t", "datetime64[ns]", ["i"], [3], None, 0)
    stamps = np.array(["2024-01-01T00:00:00.000000001", "1969-12-31"], dtype="datetime64[ns]")
    with pytest.raises(TypeError) as e:
        view.write_array("t", [0], stamps)
    assert e.value.args == (
        'expected numpy ndarray with dtype int64 (use arr.view(np.int64) for datetime64[ns]) for array "t"',
    )
    view.write_array("t", [0], stamps.view(np.int64))
    got = view.read_array("t")
    assert got.dtype == np.dtype("datetime64[ns]")
    assert got.base.dtype == np.int64
    assert got.view(np.int64).tolist() == stamps.view(np.int64).tolist() + [0]


def test_returned_arrays_are_independent(view):
    view.define_array("x", "int64", ["i"], [3])
    view.write_array("x", [0], np.array([1, 2, 3]))
    a = view.read_array("x")
    a[:] = 0
    assert view.read_array("x").tolist() == [1, 2, 3]


def test_unaligned_c_contiguous_input(view):
    view.define_array("x", "float64", ["i"], [4])
    raw = np.zeros(4 * 8 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float64)
    assert not unaligned.flags.aligned and unaligned.flags.c_contiguous
    unaligned[:] = [1.25, -2.5, 1e300, np.nan]
    view.write_array("x", [0], unaligned)
    np.testing.assert_array_equal(view.read_array("x"), [1.25, -2.5, 1e300, np.nan])


def test_subclass_input_is_accepted(view):
    class Sub(np.ndarray):
        pass

    view.define_array("x", "int32", ["i"], [2])
    view.write_array("x", [0], np.array([5, 6], dtype=np.int32).view(Sub))
    assert view.read_array("x").tolist() == [5, 6]


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.asfortranarray(np.arange(6, dtype=np.int32).reshape(2, 3)),
        lambda: np.arange(12, dtype=np.int32).reshape(2, 6)[:, ::2],
    ],
    ids=["fortran", "strided"],
)
def test_non_contiguous_input_is_refused(view, make):
    view.define_array("x", "int32", ["i", "j"], [2, 3])
    with pytest.raises(ValueError) as e:
        view.write_array("x", [0, 0], make())
    assert e.value.args == ("input numpy array must be C-contiguous",)
    view.write_array("x", [0, 0], np.ascontiguousarray(make()))


@pytest.mark.parametrize(
    "dtype, data",
    [
        ("int64", np.array([1, 2], dtype=np.int32)),
        ("int32", np.array([1, 2], dtype=">i4")),
        ("float64", [1.0, 2.0]),
        ("uint8", np.array([1, 2], dtype=np.int8)),
    ],
)
def test_wrong_input_dtype(view, dtype, data):
    view.define_array("x", dtype, ["i"], [2])
    with pytest.raises(TypeError) as e:
        view.write_array("x", [0], data)
    assert e.value.args == (f'expected numpy ndarray with dtype {dtype} for array "x"',)


def test_write_refusals_in_order(view):
    with pytest.raises(KeyError) as e:
        view.write_array("nope", [0], "not an array")
    assert e.value.args == ("array not found: nope",)
    view.define_array("x", "int8", ["i"], [2])
    with pytest.raises(RuntimeError, match=r"^array format error: invalid footer: 'd' has 1 dimensions but offset"):
        view.write_array("x", [0, 0], np.zeros(2, dtype=np.int8))
    with pytest.raises(RuntimeError, match=r"exceeds array size 2 on axis 0"):
        view.write_array("x", [1], np.zeros(2, dtype=np.int8))


def test_too_many_dimensions_are_refused(view):
    view.define_array("x", "int8", ["i"], [1])
    with pytest.raises(ValueError, match="at most 32"):
        view.write_array("x", [0], np.zeros((1,) * 33, dtype=np.int8))


def test_strings_multibyte_and_bytes(view):
    view.define_array("s", "string", ["i"], [7])
    data = np.array(["naïve", "日本語", b"caf\xc3\xa9", b"bad\xff\xfe", bytearray(b"ba"), [104, 105], ""],
                    dtype=object)
    view.write_array("s", [0], data)
    assert view.read_array("s").tolist() == ["naïve", "日本語", "café", "bad\ufffd\ufffd", "ba", "hi", ""]


@pytest.mark.parametrize(
    "data, exc, text",
    [
        (np.array(["a", None], dtype=object), TypeError, "string array element must be str or bytes, got 'NoneType'"),
        (np.array([1, 2]), TypeError, "string array element must be str or bytes, got 'int'"),
        (np.array(["\ud800", "x"], dtype=object), TypeError, "string array element must be str or bytes, got 'str'"),
        (["a", "b"], AttributeError, None),
        (np.array(["ab", "cd", "ef", "gh"]).reshape(2, 2).T, ValueError, "input numpy array must be C-contiguous"),
    ],
)
def test_string_input_refusals(view, data, exc, text):
    view.define_array("s", "string", ["i"], [2])
    view.define_array("m", "string", ["i", "j"], [2, 2])
    with pytest.raises(exc) as e:
        view.write_array("m" if getattr(data, "ndim", 1) == 2 else "s", [0] * getattr(data, "ndim", 1), data)
    if text is not None:
        assert e.value.args == (text,)
    assert view.read_array("s").tolist() == ["", ""]


def test_unicode_and_byte_string_arrays(view):
    view.define_array("s", "string", ["i", "j"], [2, 2])
    view.write_array("s", [0, 0], np.array([["a", "ü"], ["", "x"]]))
    view.write_array("s", [1, 0], np.array([[b"q", b"r"]], dtype="S1"))
    assert view.read_array("s").tolist() == [["a", "ü"], ["q", "r"]]


def test_read_arrays(view):
    view.define_array("a", "int8", ["i"], [2])
    view.define_array("b", "string", ["i"], [2])
    got = view.read_arrays(["b", "missing", "a", "b", "n\0ul"])
    assert list(got) == ["b", "missing", "a", "n\0ul"]
    assert got["missing"] is None and got["b"].tolist() == ["", ""]
    assert view.read_arrays([]) == {}
    with pytest.raises(TypeError, match="^argument 'names': "):
        view.read_arrays("ab")


# ---- statistics and deletion ---------------------------------------------------------------


def test_statistics_after_flush(store, view):
    view.define_array("f", "float32", ["i"], [4], None, 0.0)
    view.define_array("s", "string", ["i"], [2])
    view.define_array("t", "timestamp_ns", ["i"], [3], None, 0)
    view.write_array("f", [0], np.array([0.5, -1.5, 0.0, 2.0], dtype=np.float32))
    view.write_array("s", [0], np.array(["b", "a"]))
    view.write_array("t", [0], np.zeros(3, dtype=np.int64))
    assert view.array_stats("f") is None
    store.flush()
    f = view.array_stats("f")
    assert list(f) == ["row_count", "null_count", "min", "max"]
    assert f == {"row_count": 4, "null_count": 1, "min": -1.5, "max": 2.0}
    assert view.array_stats("s") == {"row_count": 2, "null_count": 0, "min": [97], "max": [98]}
    assert view.array_stats("t") == {"row_count": 3, "null_count": 3, "min": None, "max": None}
    assert view.array_stats("nope") is None


def _two_datasets_of_x(path, extent):
    s = Nuvra.create(path)
    for name in ("d1", "d2"):
        v = s.create_dataset(name)
        v.define_array("x", "int32", ["i"], [extent], None, 0)
        v.write_array("x", [0], np.array([1, 0, 3], dtype=np.int32))
    s.flush()
    return s


def test_statistics_of_an_earlier_commit_are_never_given(tmp_path):
    # As a kill between a commit and its statistics write leaves them: the
    # statistics of the commit before read as none on every reopen, and the
    # next flush of the file rewrites them, also for datasets it did not write.
    _two_datasets_of_x(tmp_path / "s", 4)
    sidecar = tmp_path / "s" / "x" / "data.stats"
    earlier = sidecar.read_bytes()
    s = Nuvra.open(tmp_path / "s")
    s.open_dataset("d1").write_array("x", [1], np.array([9], dtype=np.int32))
    s.flush()
    want = {"row_count": 4, "null_count": 1, "min": 1, "max": 9}
    assert s.open_dataset("d1").array_stats("x") == want
    sidecar.write_bytes(earlier)
    for _ in range(2):
        assert Nuvra.open(tmp_path / "s").open_dataset("d1").array_stats("x") is None
    s = Nuvra.open(tmp_path / "s")
    assert s.open_dataset("d2").array_stats("x") == {"row_count": 4, "null_count": 2, "min": 1, "max": 3}
    s.open_dataset("d2").write_array("x", [3], np.array([7], dtype=np.int32))
    s.flush()
    fresh = Nuvra.open(tmp_path / "s")
    assert fresh.open_dataset("d1").array_stats("x") == want
    assert fresh.open_dataset("d2").array_stats("x") == {"row_count": 4, "null_count": 1, "min": 1, "max": 7}


@pytest.mark.parametrize("damage", ["missing", "of_another_shape"])
def test_damaged_statistics_sidecar_is_recomputed(tmp_path, damage):
    # A statistics sidecar missing beside committed data, or holding counts
    # that contradict the array's shape, gives no statistics (never wrong
    # ones), and the next flush of the file recomputes every array's, also
    # those of datasets it did not write.
    want = _two_datasets_of_x(tmp_path / "s", 4).open_dataset("d1").array_stats("x")
    assert want == {"row_count": 4, "null_count": 2, "min": 1, "max": 3}
    sidecar = tmp_path / "s" / "x" / "data.stats"
    if damage == "missing":
        sidecar.unlink()
    else:
        _two_datasets_of_x(tmp_path / "t", 6)
        sidecar.write_bytes((tmp_path / "t" / "x" / "data.stats").read_bytes())
    s = Nuvra.open(tmp_path / "s")
    d1, d2 = s.open_dataset("d1"), s.open_dataset("d2")
    assert d1.array_stats("x") is None
    d2.write_array("x", [3], np.array([7], dtype=np.int32))
    s.flush()
    assert d1.array_stats("x") == want
    assert d2.array_stats("x") == {"row_count": 4, "null_count": 1, "min": 1, "max": 7}
    assert Nuvra.open(tmp_path / "s").open_dataset("d1").array_stats("x") == want


STATS_AFTER_CHANGE = """
import sys
import numpy as np
from nuvra._nuvra import Nuvra
s = Nuvra.create(sys.argv[1])
v = s.create_dataset("d")
v.define_array("x", "int32", ["i"], [4])
v.write_array("x", [0], np.array([1, 2, 3, 4], dtype=np.int32))
s.flush()
print(repr(v.array_stats("x")), flush=True)
{change}
print("changed", repr(v.array_stats("x")), flush=True)
s.flush()
print(repr(v.array_stats("x")), flush=True)
"""
LAST_FLUSH = {"row_count": 4, "null_count": 0, "min": 1, "max": 4}
OTHER_STATE = "nuvra::dataset: statistics describe another state of the array than the one read"


@pytest.mark.parametrize(
    "change, withheld, flushed",
    [
        (
            """
            v.delete_array("x")
            v.define_array("x", "int32", ["i"], [4])
            """,
            True,
            {"row_count": 4, "null_count": 4, "min": None, "max": None},
        ),
        (
            """
            v.delete_array("x")
            v.define_array("x", "float64", ["i"], [6], None, 0.0)
            v.write_array("x", [1], np.array([0.5], dtype=np.float64))
            """,
            True,
            {"row_count": 6, "null_count": 5, "min": 0.5, "max": 0.5},
        ),
        (
            """
            s.delete_dataset("d")
            v = s.create_dataset("d")
            v.define_array("x", "int32", ["i"], [4])
            v.write_array("x", [0], np.array([7], dtype=np.int32))
            """,
            True,
            {"row_count": 4, "null_count": 0, "min": 0, "max": 7},
        ),
        (
            """
            v.write_array("x", [0], np.array([9], dtype=np.int32))
            """,
            False,
            {"row_count": 4, "null_count": 0, "min": 2, "max": 9},
        ),
    ],
    ids=["delete_define_same", "delete_define_other", "delete_dataset_create_define", "write_only"],
)
def test_statistics_describe_the_last_flush_never_a_replaced_array(tmp_path, change, withheld, flushed):
    # Statistics are computed at flush. Unflushed writes are not in them; a
    # pending deletion and definition replaces the array they describe, so
    # none are given, with a WARN, until the flush.
    env = {k: v for k, v in os.environ.items() if k != "NUVRA_LOG"}
    env.update(NUVRA_LOG="warn", NO_COLOR="1")
    code = STATS_AFTER_CHANGE.format(change=textwrap.dedent(change).strip())
    done = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "s")], capture_output=True, text=True, env=env, timeout=120
    )
    assert done.returncode == 0, done.stderr
    first, changed, after = done.stdout.splitlines()
    assert first == repr(LAST_FLUSH)
    assert changed == "changed " + repr(None if withheld else LAST_FLUSH)
    assert after == repr(flushed)
    warns = [line for line in done.stderr.splitlines() if " WARN " in line]
    assert len(warns) == (1 if withheld else 0), done.stderr
    assert all(OTHER_STATE in line for line in warns), done.stderr


def test_delete_array(store, view):
    other = store.create_dataset("e")
    for v in (view, other):
        for n in ("a", "b", "c"):
            v.define_array(n, "int32", ["i"], [2])
    other.write_array("b", [0], np.array([4, 5], dtype=np.int32))
    view.delete_array("b")
    assert view.list_arrays() == ["a", "c"] and view.array_meta("b") is None
    with pytest.raises(KeyError):
        view.delete_array("b")
    assert other.read_array("b").tolist() == [4, 5]
    view.define_array("b", "float64", ["i"], [1])


# ---- borrow clashes -------------------------------------------------------------------------


def test_write_holds_the_exclusive_borrow():
    out = paused_call(
        "DatasetView.write_array",
        setup="""
            s = Nuvra.create(root); v = s.create_dataset('d')
            v.define_array('x', 'int32', ['i'], [3])
            data = np.array([1, 2, 3], dtype=np.int32)
        """,
        blocked="v.write_array('x', [0], data)",
        probes=["v.read_array('x')", "v.list_arrays()", "s.list_datasets()",
                "s.open_dataset('d').read_array('x') is not None"],
    )
    assert out["probes"] == [
        "RuntimeError: Already mutably borrowed",
        "RuntimeError: Already mutably borrowed",
        "ok: ['d']",
        "ok: True",
    ]
    assert out["blocked"] == "ok: None"


def test_read_holds_a_shared_borrow():
    out = paused_call(
        "DatasetView.array_fill_value",
        setup="s = Nuvra.create(root); v = s.create_dataset('d'); v.define_array('x', 'int32', ['i'], [3], None, 9)",
        blocked="v.array_fill_value('x')",
        probes=["v.write_array('x', [0], np.zeros(3, dtype=np.int32))", "v.define_array('y', 'int8', ['i'], [1])",
                "v.delete_array('x')", "v.array_meta('x')['dtype']"],
    )
    assert out["probes"] == [
        "RuntimeError: Already borrowed",
        "RuntimeError: Already borrowed",
        "RuntimeError: Already borrowed",
        "ok: 'int32'",
    ]
    assert out["blocked"] == "ok: 9"


def test_results_keep_their_buffer_through_the_base(view):
    view.define_array("x", "float32", ["i"], [3])
    view.define_array("s", "string", ["i"], [2])
    for name in ("x", "s"):
        got = view.read_array(name)
        assert not got.flags.owndata and type(got.base).__name__ == "PyCapsule"
    views = [view.read_array("x")[1:] for _ in range(3)]
    import gc

    gc.collect()
    assert [v.tolist() for v in views] == [[0.0, 0.0]] * 3


def test_result_of_33_axes_is_refused(view):
    view.define_array("x", "int8", [f"d{i}" for i in range(33)], [1] * 33)
    with pytest.raises(ValueError, match="at most 32"):
        view.read_array("x")
    with pytest.raises(ValueError, match="at most 32"):
        view.read_arrays(["x"])
