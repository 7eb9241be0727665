"""The calling convention shared by every member: text signatures, calls of
the wrong shape, argument conversions, the type test of the object and the
borrow flag."""

import numpy as np
import pytest

from nuvra._nuvra import DatasetView, Nuvra

from _pause import paused_call


@pytest.fixture
def store(tmp_path):
    return Nuvra.create(str(tmp_path / "s"))


@pytest.fixture
def view(store):
    return store.create_dataset("d")


SIGNATURES = [
    (Nuvra.create, '(source, codec="zstd", meta_format="json", meta_compression="none")'),
    (Nuvra.open, "(source)"),
    (Nuvra.create_dataset, "($self, name)"),
    (Nuvra.open_dataset, "($self, name)"),
    (Nuvra.list_datasets, "($self)"),
    (Nuvra.__exit__, "($self, _exc_type, _exc_val, _exc_tb)"),
    (Nuvra.add_xarray_dataset, "($self, ds, name, chunks=None, fill_value=None)"),
    (Nuvra.open_as_many_xarray_dataset, '($self, names, concat_dim="dataset", parallel=True)'),
    (Nuvra.read_array_across, "($self, array, dataset_names, start=None, shape=None)"),
    (DatasetView.set_attribute, "($self, key, value, dtype=None)"),
    (DatasetView.define_array, "($self, name, dtype, dims, shape, chunk_shape=None, fill_value=None)"),
    (DatasetView.read_arrays, "($self, names, start=None, shape=None)"),
]


@pytest.mark.parametrize("member, text", SIGNATURES, ids=[m.__qualname__ for m, _ in SIGNATURES])
def test_text_signatures(member, text):
    assert member.__text_signature__ == text


# (call, exception text)
WRONG_SHAPE = [
    (lambda s, v: s.open_dataset(), "Nuvra.open_dataset() missing 1 required positional argument: 'name'"),
    (lambda s, v: v.define_array("a"),
     "DatasetView.define_array() missing 3 required positional arguments: 'dtype', 'dims', and 'shape'"),
    (lambda s, v: v.define_array("a", "int8"),
     "DatasetView.define_array() missing 2 required positional arguments: 'dims' and 'shape'"),
    (lambda s, v: s.__exit__(None),
     "Nuvra.__exit__() missing 2 required positional arguments: '_exc_val' and '_exc_tb'"),
    (lambda s, v: s.open_dataset(nam="x"), "Nuvra.open_dataset() got an unexpected keyword argument 'nam'"),
    (lambda s, v: s.open_dataset("x", name="x"), "Nuvra.open_dataset() got multiple values for argument 'name'"),
    (lambda s, v: s.list_datasets(1), "Nuvra.list_datasets() takes 0 positional arguments but 1 was given"),
    (lambda s, v: s.open_dataset("a", "b"), "Nuvra.open_dataset() takes 1 positional arguments but 2 were given"),
    (lambda s, v: v.read_array("a", None, None, None),
     "DatasetView.read_array() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda s, v: Nuvra.open(), "Nuvra.open() missing 1 required positional argument: 'source'"),
    (lambda s, v: Nuvra.create("p", "zstd", "json", "none", "x"),
     "Nuvra.create() takes from 1 to 4 positional arguments but 5 were given"),
]


@pytest.mark.parametrize("call, text", WRONG_SHAPE)
def test_wrong_shape_texts(store, view, call, text):
    with pytest.raises(TypeError) as e:
        call(store, view)
    assert e.value.args == (text,)


def test_wrong_shape_is_reported_before_conversion(store):
    # A surplus argument wins over an unconvertible one; nothing is created.
    with pytest.raises(TypeError, match="positional arguments"):
        store.create_dataset(1, 2)
    assert store.list_datasets() == []


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s, v: s.open_dataset(name=1), TypeError, "argument 'name': "),
        (lambda s, v: s.open_dataset(None), TypeError, "argument 'name': "),
        (lambda s, v: s.read_array_across("a", "d"), TypeError, "argument 'dataset_names': a str is not taken as a list"),
        (lambda s, v: s.read_array_across("a", {"d": 1}), TypeError, "argument 'dataset_names': "),
        (lambda s, v: s.read_array_across("a", {"d"}), TypeError, "argument 'dataset_names': "),
        (lambda s, v: s.read_array_across("a", ["d", 1]), TypeError, "argument 'dataset_names': "),
        (lambda s, v: s.read_array_across("a", ["d"], [-1]), OverflowError, ""),
        (lambda s, v: s.read_array_across("a", ["d"], [2**64]), OverflowError, ""),
        (lambda s, v: s.read_array_across("a", ["d"], [1.0]), TypeError, "argument 'start': "),
        (lambda s, v: s.read_array_across("a", ["d"], "0"), TypeError, "argument 'start': a str is not taken"),
        (lambda s, v: s.open_as_many_xarray_dataset(["d"], parallel=1), TypeError, "argument 'parallel': "),
        (lambda s, v: v.read_array("a", 5), TypeError, "argument 'start': "),
        (lambda s, v: v.get_attribute(b"k"), TypeError, "argument 'key': "),
    ],
)
def test_conversion_refusals(store, view, call, exc, text):
    with pytest.raises(exc) as e:
        call(store, view)
    assert type(e.value) is exc
    assert str(e.value).startswith(text)


@pytest.mark.parametrize(
    "seq",
    [(0,), [np.uint64(0)], np.array([0], dtype=np.int64), range(1)],
    ids=["tuple", "numpy scalar", "numpy array", "range"],
)
def test_unsigned_lists_take_any_sequence_of_index_objects(view, seq):
    view.define_array("a", "int32", ["x"], [3])
    view.write_array("a", [0], np.arange(3, dtype=np.int32))
    assert view.read_array("a", seq, [2]).tolist() == [0, 1]


def test_numpy_bool_is_a_flag(store):
    # The flag conversion takes NumPy booleans; the member then refuses the
    # unknown dataset, after the conversion.
    with pytest.raises(Exception) as e:
        store.open_as_many_xarray_dataset(["nope"], parallel=np.bool_(False))
    assert "argument 'parallel'" not in str(e.value)


@pytest.mark.parametrize(
    "call",
    [
        lambda s, v: s.create_dataset("a\ud800"),
        lambda s, v: s.dataset_exists("\udcff"),
        lambda s, v: v.set_attribute("k", "v\ud800"),
        lambda s, v: v.set_attribute("k\ud800", 1),
        lambda s, v: s.read_array_across("a", ["\ud800"]),
    ],
)
def test_lone_surrogates_never_reach_the_engine(store, view, call):
    with pytest.raises(UnicodeEncodeError):
        call(store, view)
    assert store.list_datasets() == ["d"]
    assert view.attributes() == {}


@pytest.mark.parametrize(
    "call",
    [
        lambda s, v: Nuvra.list_datasets(v),
        lambda s, v: DatasetView.list_arrays(s),
        lambda s, v: Nuvra.flush(5),
        lambda s, v: Nuvra.__repr__(v),
        lambda s, v: DatasetView.name.__get__(s),
    ],
)
def test_member_on_an_object_of_another_class(store, view, call):
    with pytest.raises(TypeError):
        call(store, view)


def test_shared_borrows_run_together():
    out = paused_call(
        "Nuvra.open_dataset",
        setup="s = Nuvra.create(root); s.create_dataset('x')",
        blocked="s.open_dataset('x').name",
        probes=["s.list_datasets()", "s.dataset_exists('x')", "s.flush()", "s.__enter__() is s"],
    )
    assert out["probes"] == ["ok: ['x']", "ok: True", "RuntimeError: Already borrowed", "ok: True"]
    assert out["blocked"] == "ok: 'x'"


def test_borrow_is_per_object():
    # While one view writes, another view of the same dataset and the store
    # itself are free.
    out = paused_call(
        "DatasetView.write_array",
        setup="""
            s = Nuvra.create(root); v = s.create_dataset('x'); u = s.open_dataset('x')
            v.define_array('a', 'int8', ['i'], [2])
        """,
        blocked="v.write_array('a', [0], np.ones(2, dtype=np.int8))",
        probes=["v.list_arrays()", "u.list_arrays()", "s.list_datasets()"],
    )
    assert out["probes"] == ["RuntimeError: Already mutably borrowed", "ok: ['a']", "ok: ['x']"]
    assert out["blocked"] == "ok: None"


def test_borrow_is_released_after_a_failed_call(store):
    with pytest.raises(KeyError):
        store.delete_dataset("missing")
    with pytest.raises(TypeError):
        store.create_dataset(5)
    store.create_dataset("ok")
    assert store.list_datasets() == ["ok"]
