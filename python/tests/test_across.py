"""Reads of one array across datasets: list and stacked forms."""

import numpy as np
import pytest

from nuvra._nuvra import Nuvra

from _pause import paused_call

METHODS = ["read_array_across", "read_array_across_stacked"]


@pytest.fixture
def store(tmp_path):
    s = Nuvra.create(tmp_path / "s")
    for i, name in enumerate(["a", "b", "c"]):
        v = s.create_dataset(name)
        v.define_array("x", "float32", ["i", "j"], [2, 3], [1, 2], -1.0)
        v.write_array("x", [0, 0], np.full((2, 3), i, dtype=np.float32))
    s.create_dataset("plain")
    return s


@pytest.mark.parametrize("method", METHODS)
def test_whole_array_reads(store, method):
    got = getattr(store, method)("x", ["c", "a"])
    if method == "read_array_across":
        assert [g.tolist() for g in got] == [[[2] * 3] * 2, [[0] * 3] * 2]
    else:
        assert got.shape == (2, 2, 3) and got.dtype == np.float32
        np.testing.assert_array_equal(got[:, 0, 0], [2, 0])
        np.testing.assert_array_equal(got, getattr(store, method)("x", ("c", "a"), [], []))


def test_results_own_their_buffers(store):
    a1, a2 = store.read_array_across("x", ["a", "a"])
    a1[:] = 9
    assert a2.tolist() == [[0] * 3] * 2
    stacked = store.read_array_across_stacked("x", ["a"])
    assert stacked.flags.writeable and stacked.flags.c_contiguous and stacked.shape == (1, 2, 3)
    stacked[:] = 5
    assert store.read_array_across_stacked("x", ["a"])[0, 0, 0] == 0


def test_regions(store):
    got = store.read_array_across_stacked("x", ["a", "b"], [1, 1], [5, 5])
    assert got.shape == (2, 1, 2)
    assert store.read_array_across_stacked("x", ["a", "b"], [2, 0], [1, 3]).shape == (2, 0, 3)


def test_list_form_gives_none_for_datasets_without_the_array(store):
    got = store.read_array_across("x", ["plain", "a", "nope"])
    assert got[0] is None and got[2] is None and got[1].shape == (2, 3)


@pytest.mark.parametrize(
    "method, names, text",
    [
        ("read_array_across", ["plain"], "array not found: x"),
        ("read_array_across_stacked", ["plain"], "array not found: x (in dataset plain)"),
        ("read_array_across_stacked", ["a", "nope", "plain"], "array not found: x (in dataset nope)"),
    ],
)
def test_array_not_found_in_listed_datasets(store, method, names, text):
    with pytest.raises(KeyError) as e:
        getattr(store, method)("x", names)
    assert e.value.args == (text,)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "args, exc, text",
    [
        (("x", []), ValueError, "dataset_names is empty"),
        (("undeclared", []), ValueError, "dataset_names is empty"),
        (("undeclared", ["a"]), KeyError, "array not found: undeclared"),
    ],
)
def test_body_refusals(store, method, args, exc, text):
    with pytest.raises(exc) as e:
        getattr(store, method)(*args)
    assert e.value.args == (text,)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "kwargs, exc, argument",
    [
        ({"dataset_names": "ab"}, TypeError, "dataset_names"),
        ({"dataset_names": {"a"}}, TypeError, "dataset_names"),
        ({"dataset_names": ["a", 1]}, TypeError, "dataset_names"),
        ({"start": [0.5, 0]}, TypeError, "start"),
        ({"shape": "12"}, TypeError, "shape"),
    ],
)
def test_argument_refusals(store, method, kwargs, exc, argument):
    args = {"array": "x", "dataset_names": ["a"]} | kwargs
    with pytest.raises(exc, match=rf"^argument '{argument}': "):
        getattr(store, method)(**args)


@pytest.mark.parametrize("method", METHODS)
def test_negative_start_overflows(store, method):
    with pytest.raises(OverflowError):
        getattr(store, method)("x", ["a"], [-1, 0])


@pytest.mark.parametrize("method", METHODS)
def test_unsupported_element_types(tmp_path, method):
    s = Nuvra.create(tmp_path / "s")
    s.create_dataset("d").define_array("y", "string", ["i"], [1])
    with pytest.raises(NotImplementedError) as e:
        getattr(s, method)("y", ["d"])
    assert e.value.args == (f"{method} does not support dtype String",)


def test_timestamps_come_back_as_views(tmp_path):
    s = Nuvra.create(tmp_path / "s")
    for name, values in [("a", [1, 2]), ("b", [-3, 4])]:
        v = s.create_dataset(name)
        v.define_array("t", "datetime64[ns]", ["i"], [2])
        v.write_array("t", [0], np.array(values, dtype=np.int64))
    s.create_dataset("none")
    listed = s.read_array_across("t", ["a", "none", "b"])
    assert listed[1] is None
    assert listed[0].dtype == np.dtype("datetime64[ns]") and listed[0].base.dtype == np.int64
    assert listed[2].view(np.int64).tolist() == [-3, 4]
    stacked = s.read_array_across_stacked("t", ["b", "a"])
    assert stacked.dtype == np.dtype("datetime64[ns]") and stacked.base.dtype == np.int64
    assert stacked.view(np.int64).tolist() == [[-3, 4], [1, 2]]


@pytest.mark.parametrize("method", ["read_array_across", "read_array_across_stacked"])
def test_dtype_mismatch_fails_the_whole_call_naming_the_dataset(tmp_path, method):
    s = Nuvra.create(tmp_path / "s")
    s.create_dataset("first").define_array("x", "float64", ["i"], [2])
    s.create_dataset("same").define_array("x", "float64", ["i"], [2])
    s.create_dataset("other").define_array("x", "float32", ["i"], [2])
    with pytest.raises(RuntimeError) as e:
        getattr(s, method)("x", ["same", "other", "first"])
    assert e.value.args[0] == (
        "array format error: dtype mismatch: expected Float32, got Float64 "
        '(dataset "other" stores array "x" as float32, not float64 '
        "as the store's first dataset declaring it does)"
    )


def test_different_extents(tmp_path):
    s = Nuvra.create(tmp_path / "s")
    for name, n in [("a", 2), ("b", 3)]:
        s.create_dataset(name).define_array("x", "int16", ["i"], [n])
    assert [a.shape for a in s.read_array_across("x", ["a", "b"])] == [(2,), (3,)]
    with pytest.raises(RuntimeError, match="^array format error: storage error: stacked output shape mismatch: "):
        s.read_array_across_stacked("x", ["a", "b"])


def test_zero_dimensional_rows(tmp_path):
    s = Nuvra.create(tmp_path / "s")
    for i, name in enumerate(["a", "b", "c"]):
        v = s.create_dataset(name)
        v.define_array("x", "int64", [], [])
        v.write_array("x", [], np.array(i * 10))
    assert s.read_array_across_stacked("x", ["c", "a", "b"]).tolist() == [20, 0, 10]
    assert [a.shape for a in s.read_array_across("x", ["a"])] == [()]


def test_stacked_result_of_33_axes_is_refused(tmp_path):
    s = Nuvra.create(tmp_path / "s")
    s.create_dataset("a").define_array("x", "uint8", [f"d{i}" for i in range(32)], [1] * 32)
    assert s.read_array_across("x", ["a"])[0].shape == (1,) * 32
    with pytest.raises(ValueError, match="at most 32"):
        s.read_array_across_stacked("x", ["a"])


def test_many_datasets_keep_list_order(tmp_path):
    s = Nuvra.create(tmp_path / "s")
    names = [f"d{i}" for i in range(40)]
    for i, name in enumerate(names):
        v = s.create_dataset(name)
        v.define_array("x", "uint32", ["i"], [3])
        v.write_array("x", [0], np.full(3, i, dtype=np.uint32))
    s.flush()
    order = names[::-1]
    stacked = s.read_array_across_stacked("x", order)
    assert stacked[:, 0].tolist() == list(range(39, -1, -1))
    assert [a[0] for a in s.read_array_across("x", order)] == list(range(39, -1, -1))


def test_flush_during_read_fails_at_once():
    out = paused_call(
        "Nuvra.read_array_across",
        setup="""
            s = Nuvra.create(root); v = s.create_dataset('a')
            v.define_array('x', 'int8', ['i'], [2])
        """,
        blocked="[a.tolist() for a in s.read_array_across('x', ['a'])]",
        probes=["s.flush()", "s.read_array_across_stacked('x', ['a']).tolist()"],
    )
    assert out["probes"] == ["RuntimeError: Already borrowed", "ok: [[0, 0]]"]
    assert out["blocked"] == "ok: [[0, 0]]"
