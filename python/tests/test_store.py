"""Nuvra: creating and opening stores, datasets, flush, context manager,
store objects, labelled-array entry points."""

import json
import os
import pathlib
import sys
import types
import warnings

import numpy as np
import pytest

import nuvra._nuvra as _nuvra
from nuvra._nuvra import DatasetView, Nuvra

from _pause import paused_call


@pytest.fixture
def store(tmp_path):
    return Nuvra.create(str(tmp_path / "s"))


# ---- create and open ----------------------------------------------------------------


def test_create_defaults_write_uncompressed_json(tmp_path):
    Nuvra.create(tmp_path / "s")
    assert sorted(os.listdir(tmp_path / "s")) == ["nuvra.json"]


@pytest.mark.parametrize(
    "kwargs, filename",
    [
        ({"codec": "ZSTD"}, "nuvra.json"),
        ({"codec": "Lz4", "meta_compression": "UNCOMPRESSED"}, "nuvra.json"),
        ({"meta_format": "MP"}, "nuvra.msgpack"),
        ({"meta_format": "msgpack", "meta_compression": "zstd"}, "nuvra.msgpack.zst"),
        ({"meta_compression": "lz4"}, "nuvra.json.lz4"),
    ],
)
def test_create_option_texts(tmp_path, kwargs, filename):
    Nuvra.create(tmp_path / "s", **kwargs)
    assert os.listdir(tmp_path / "s") == [filename]


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"codec": " zstd"}, ValueError, "unknown codec: \" zstd\" (expected 'zstd', 'lz4', or 'none')"),
        ({"codec": "Brotli", "meta_format": "xml"}, ValueError,
         "unknown codec: \"brotli\" (expected 'zstd', 'lz4', or 'none')"),
        ({"meta_format": "XML"}, ValueError, "unknown meta_format: \"xml\" (expected 'json' or 'msgpack')"),
        ({"meta_compression": "gzip"}, ValueError, "unknown codec: \"gzip\" (expected 'zstd', 'lz4', or 'none')"),
    ],
)
def test_create_refuses_options_before_touching_storage(tmp_path, kwargs, exc, text):
    with pytest.raises(exc) as e:
        Nuvra.create(tmp_path / "s", **kwargs)
    assert e.value.args == (text,)
    assert not (tmp_path / "s").exists()


def test_create_none_codec_names_the_argument(tmp_path):
    with pytest.raises(TypeError, match=r"^argument 'codec': "):
        Nuvra.create(tmp_path / "s", codec=None)


def test_pathlike_and_str_are_the_same_store(tmp_path):
    s = Nuvra.create(pathlib.Path(tmp_path / "s"))
    s.create_dataset("a")
    s.flush()
    assert Nuvra.open(str(tmp_path / "s")).list_datasets() == ["a"]


@pytest.mark.parametrize("source", [b"/tmp/x", 5, None])
def test_source_neither_store_nor_path(source):
    with pytest.raises(TypeError) as e:
        Nuvra.open(source)
    text = str(e.value)
    assert text.startswith("argument 'source': failed to extract enum NuvraSource ('ObjectStore | Path')\n")
    lines = text.split("\n")
    assert lines[1].startswith("- variant ObjectStore (ObjectStore): ")
    assert lines[2].startswith("- variant Path (Path): ")


def test_source_error_with_a_cyclic_cause_chain_is_reported_once():
    # Run apart, with a memory cap: walking the cycle without end would exhaust memory.
    script = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
from nuvra._nuvra import Nuvra

class Source:
    def __fspath__(self):
        a, b = ValueError("a"), ValueError("b")
        a.__cause__, b.__cause__ = b, a
        raise a

try:
    Nuvra.open(Source())
except TypeError as e:
    print(str(e).split("\\n")[2])
"""
    import subprocess

    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "- variant Path (Path): ValueError: a, caused by ValueError: b"


def test_open_empty_directory_is_an_empty_store(tmp_path):
    s = Nuvra.open(tmp_path)
    assert s.list_datasets() == []
    assert repr(s) == "<Nuvra datasets=0>"


def test_open_missing_directory_is_an_object_store_error(tmp_path):
    with pytest.raises(RuntimeError, match=r"^object store error: "):
        Nuvra.open(tmp_path / "missing")


@pytest.mark.parametrize(
    "make, kind",
    [
        (lambda p: os.mkfifo(p), "a named pipe"),
        (lambda p: os.mkdir(p), "a directory"),
        (lambda p: os.symlink(p.parent / "gone", p), "a symbolic link to nothing"),
    ],
    ids=["fifo", "directory", "dangling-link"],
)
def test_open_refuses_a_metadata_name_that_is_no_file(tmp_path, make, kind):
    # Opened as an empty store, the next flush would write new metadata over
    # the datasets the old one held.
    s = Nuvra.create(tmp_path / "s")
    s.create_dataset("d")
    s.flush()
    os.rename(tmp_path / "s" / "nuvra.json", tmp_path / "old.json")
    make(tmp_path / "s" / "nuvra.json")
    with pytest.raises(RuntimeError, match=r"^object store error: metadata file nuvra.json of .* is " + kind):
        Nuvra.open(tmp_path / "s")


def test_names_outside_the_name_rule_open(tmp_path):
    # A store whose metadata lists names that new datasets and arrays may
    # not take (written elsewhere) opens, reads, flushes and reopens.
    s = Nuvra.create(tmp_path / "s")
    s.create_dataset("d").define_array("a", "int32", ["i"], [2])
    s.open_dataset("d").write_array("a", [0], np.array([4, 5], dtype=np.int32))
    s.flush()
    meta_path = tmp_path / "s" / "nuvra.json"
    meta = json.loads(meta_path.read_text())
    meta["datasets"] = {"d": {"arrays": {"_a": meta["datasets"]["d"]["arrays"]["a"]}}, "_e": {}}
    meta_path.write_text(json.dumps(meta))
    os.rename(tmp_path / "s" / "a", tmp_path / "s" / "_a")

    store = Nuvra.open(tmp_path / "s")
    assert store.list_datasets() == ["d", "_e"]
    assert store.open_dataset("d").read_array("_a").tolist() == [4, 5]
    store.open_dataset("_e").define_array("b", "int8", ["i"], [1])
    store.flush()
    again = Nuvra.open(tmp_path / "s")
    assert again.open_dataset("_e").list_arrays() == ["b"]
    assert again.open_dataset("d").read_array("_a").tolist() == [4, 5]
    with pytest.raises(ValueError, match="invalid name"):
        again.create_dataset("_f")


def test_create_where_no_directory_can_be_made(tmp_path):
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(OSError) as e:
        Nuvra.create(tmp_path / "file" / "s")
    assert type(e.value) is OSError
    assert e.value.errno is None


# ---- datasets -----------------------------------------------------------------------


def test_datasets_listing_and_representation(store):
    assert repr(store) == "<Nuvra datasets=0>"
    assert isinstance(store.create_dataset("b"), DatasetView)
    store.create_dataset("a")
    assert repr(store) == "<Nuvra datasets=2>"
    assert store.list_datasets() == ["b", "a"]
    assert store.dataset_exists("a") and not store.dataset_exists("c")


def test_list_arrays_sorted_by_bytes_each_once(store):
    for ds, names in [("x", ["b", "a"]), ("y", ["B", "a"])]:
        v = store.create_dataset(ds)
        for n in names:
            v.define_array(n, "int32", ["i"], [2])
    assert store.list_arrays() == ["B", "a", "b"]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s.open_dataset("nope"), KeyError, "dataset not found: nope"),
        (lambda s: s.open_dataset("_x"), KeyError, "dataset not found: _x"),
        (lambda s: s.delete_dataset("nope"), KeyError, "dataset not found: nope"),
        (lambda s: s.create_dataset("_x"), ValueError, "invalid name: _x"),
        (lambda s: s.create_dataset("a/b"), ValueError, "invalid name: a/b"),
    ],
)
def test_dataset_errors(store, call, exc, text):
    with pytest.raises(exc) as e:
        call(store)
    assert type(e.value) is exc
    assert e.value.args == (text,)


def test_create_dataset_twice(store):
    store.create_dataset("d")
    with pytest.raises(FileExistsError) as e:
        store.create_dataset("d")
    assert e.value.args == ("dataset already exists: d",)
    assert e.value.errno is None


def test_open_dataset_gives_a_new_object_each_time(store):
    store.create_dataset("d")
    a, b = store.open_dataset("d"), store.open_dataset("d")
    assert a is not b and a.name == b.name == "d"


def test_view_outlives_store_object(tmp_path):
    s = Nuvra.create(tmp_path / "s")
    v = s.create_dataset("d")
    del s
    v.define_array("x", "float64", ["i"], [3])
    assert v.list_arrays() == ["x"]


def test_delete_dataset_then_flush(tmp_path):
    s = Nuvra.create(tmp_path / "s")
    s.create_dataset("a").define_array("x", "int8", ["i"], [2])
    s.create_dataset("b")
    s.flush()
    s.delete_dataset("a")
    s.flush()
    assert Nuvra.open(tmp_path / "s").list_datasets() == ["b"]


# ---- flush, close, context manager ------------------------------------------------------


def test_unflushed_changes_are_dropped_with_a_resource_warning_naming_the_store(tmp_path):
    s = Nuvra.create(tmp_path / "s")
    s.create_dataset("a")
    with pytest.warns(ResourceWarning) as caught:
        del s
    assert [str(w.message) for w in caught] == [
        f"nuvra store {str(tmp_path / 's')!r} dropped with unflushed changes; they are lost "
        "(call flush() or close(), or use the store in a with block)"
    ]
    assert Nuvra.open(tmp_path / "s").list_datasets() == []


def _write(s):
    v = s.open_dataset("d")
    v.write_array("x", [0], np.ones(2))


@pytest.mark.parametrize(
    "act, warns",
    [
        (lambda s: None, False),
        (lambda s: s.open_dataset("d").read_array("x"), False),
        (lambda s: s.flush(), False),
        (lambda s: s.open_dataset("d").set_attribute("k", 1), True),
        (_write, True),
        (lambda s: s.create_dataset("e"), True),
        (lambda s: s.delete_dataset("d"), True),
        (lambda s: (s.create_dataset("e"), s.close()), False),
    ],
    ids=["nothing", "read", "flush", "attribute", "write", "dataset", "delete", "closed"],
)
def test_dropped_store_warns_only_with_unflushed_changes(tmp_path, act, warns):
    with Nuvra.create(tmp_path / "s") as s:
        s.create_dataset("d").define_array("x", "float64", ["i"], [2])
    s = Nuvra.open(tmp_path / "s")
    act(s)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del s
    assert [w.category for w in caught] == ([ResourceWarning] if warns else [])


def test_a_warning_turned_into_an_error_is_reported_as_unraisable(tmp_path):
    s = Nuvra.create(tmp_path / "s")
    s.create_dataset("a")
    seen = []
    hook, sys.unraisablehook = sys.unraisablehook, seen.append
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", ResourceWarning)
            del s
    finally:
        sys.unraisablehook = hook
    assert [type(u.exc_value) for u in seen] == [ResourceWarning]


@pytest.mark.parametrize("relative", [False, True])
def test_source_is_the_absolute_path_or_the_store_object(tmp_path, monkeypatch, relative):
    monkeypatch.chdir(tmp_path)
    s = Nuvra.create(pathlib.Path("s") if relative else tmp_path / "s")
    assert s.source == str(tmp_path / "s")
    assert Nuvra.open(s.source).source == s.source


def test_close_flushes_and_keeps_the_store_usable(tmp_path):
    s = Nuvra.create(tmp_path / "s")
    s.create_dataset("a")
    assert s.close() is None
    s.create_dataset("b")
    s.close()
    assert Nuvra.open(tmp_path / "s").list_datasets() == ["a", "b"]


def test_with_block_that_raises_still_flushes(tmp_path):
    Nuvra.create(tmp_path / "s")
    with pytest.raises(ZeroDivisionError):
        with Nuvra.open(tmp_path / "s") as s:
            s.create_dataset("a")
            1 / 0
    assert Nuvra.open(tmp_path / "s").list_datasets() == ["a"]


def test_enter_returns_the_object(store):
    assert store.__enter__() is store
    assert store.__exit__(None, None, None) is None


def test_compact_keeps_data(tmp_path):
    import numpy as np

    s = Nuvra.create(tmp_path / "s")
    v = s.create_dataset("d")
    v.define_array("x", "int64", ["i"], [4], [2])
    v.write_array("x", [0], np.arange(4, dtype=np.int64))
    s.flush()
    v.write_array("x", [2], np.array([9, 9], dtype=np.int64))
    s.flush()
    s.compact()
    got = Nuvra.open(tmp_path / "s").open_dataset("d").read_array("x")
    assert got.tolist() == [0, 1, 9, 9]



def _files_below(path):
    return sorted(str(p.relative_to(path)) for p in pathlib.Path(path).rglob("*") if p.is_file())


@pytest.mark.parametrize("how", ["dataset", "array"])
@pytest.mark.parametrize("who", ["same handle", "later handle"])
def test_compact_removes_the_files_of_a_deleted_array_name(tmp_path, how, who):
    p = tmp_path / "s"
    big = np.arange(1 << 20, dtype=np.float32)
    with Nuvra.create(p) as s:
        d = s.create_dataset("d")
        d.define_array("b", "float32", ["x"], [1 << 20])
        d.define_array("a", "int64", ["x"], [3])
        d.write_array("b", [0], big)
        d.write_array("a", [0], np.array([4, 5, 6], dtype=np.int64))
        k = s.create_dataset("keep")
        k.define_array("a", "int64", ["x"], [3])
        k.write_array("a", [0], np.array([7, 8, 9], dtype=np.int64))
        s.flush()
        d.write_array("b", [0], big + 1)
    assert _files_below(p / "b") == ["data.1.tq", "data.2.tq", "data.stats", "data.tq"]
    with Nuvra.open(p) as s:
        if how == "dataset":
            s.delete_dataset("d")
        else:
            s.open_dataset("d").delete_array("b")
        s.flush()
        if who == "same handle":
            s.compact()
    if who == "later handle":
        with Nuvra.open(p) as s:
            s.compact()
    assert _files_below(p / "b") == []
    s = Nuvra.open(p)
    assert s.open_dataset("keep").read_array("a").tolist() == [7, 8, 9]
    assert s.list_datasets() == (["keep"] if how == "dataset" else ["d", "keep"])
    if how == "array":
        assert s.open_dataset("d").read_array("a").tolist() == [4, 5, 6]
    # The name is free again: only the fill shows.
    n = s.create_dataset("n")
    n.define_array("b", "float32", ["x"], [4])
    assert n.read_array("b").tolist() == [0.0, 0.0, 0.0, 0.0]

# ---- store objects ------------------------------------------------------------------------

obstore = pytest.importorskip("obstore")


def test_local_store_object_is_rebuilt_with_a_warning(tmp_path):
    from obstore.store import LocalStore

    (tmp_path / "s").mkdir()
    with pytest.warns(RuntimeWarning, match="^Successfully reconstructed a store defined in another Python module"):
        s = Nuvra.create(LocalStore(tmp_path / "s"))
    s.create_dataset("a")
    s.flush()
    assert (tmp_path / "s" / "nuvra.json").exists()
    with pytest.warns(RuntimeWarning):
        assert Nuvra.open(LocalStore(str(tmp_path / "s"))).list_datasets() == ["a"]


def test_local_store_object_with_mkdir(tmp_path):
    from obstore.store import LocalStore

    with pytest.warns(RuntimeWarning):
        Nuvra.create(LocalStore(tmp_path / "new", mkdir=True))
    assert (tmp_path / "new" / "nuvra.json").exists()


def test_warning_turned_into_an_error_propagates(tmp_path):
    from obstore.store import LocalStore

    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            Nuvra.open(LocalStore(tmp_path))


# ---- borrow clashes -------------------------------------------------------------------------


def test_flush_holds_the_exclusive_borrow():
    out = paused_call(
        "Nuvra.flush",
        setup="s = Nuvra.create(root); s.create_dataset('x')",
        blocked="s.flush()",
        probes=["s.list_datasets()", "s.delete_dataset('x')", "repr(s)", "s.__enter__() is s"],
    )
    assert out["probes"] == [
        "RuntimeError: Already mutably borrowed",
        "RuntimeError: Already borrowed",
        "RuntimeError: Already mutably borrowed",
        "ok: True",
    ]
    assert out["blocked"] == "ok: None"


def test_open_as_xarray_dataset_holds_a_shared_borrow():
    out = paused_call(
        "Nuvra.open_as_xarray_dataset",
        setup="""
            import types
            sys.modules["nuvra.xarray"] = m = types.ModuleType("nuvra.xarray")
            m._view_to_xarray = lambda v: v.name
            s = Nuvra.create(root); s.create_dataset('x')
        """,
        blocked="s.open_as_xarray_dataset('x')",
        probes=["s.flush()", "s.list_datasets()"],
    )
    assert out["probes"] == ["RuntimeError: Already borrowed", "ok: ['x']"]
    assert out["blocked"] == "ok: 'x'"


# ---- labelled-array entry points ------------------------------------------------------------


@pytest.fixture
def companion(monkeypatch):
    calls = []
    mod = types.ModuleType("nuvra.xarray")

    def record(fn):
        def f(*args, **kwargs):
            calls.append((fn, args, kwargs))
            return ("result", fn)

        return f

    for fn in ("_write_xarray_new_dataset", "_view_to_xarray", "_nuvra_to_xarray_many"):
        setattr(mod, fn, record(fn))
    monkeypatch.setitem(sys.modules, "nuvra.xarray", mod)
    return calls


def test_add_xarray_dataset_hands_on_its_arguments(store, companion):
    ds = object()
    assert store.add_xarray_dataset(ds, "d") is None
    assert store.add_xarray_dataset(ds, "d", None, None) is None
    assert companion == [("_write_xarray_new_dataset", (store, ds, "d", None, None), {})] * 2


def test_open_as_many_xarray_dataset_arguments(store, companion):
    assert store.open_as_many_xarray_dataset(("a", "b")) == ("result", "_nuvra_to_xarray_many")
    store.open_as_many_xarray_dataset([], "run", False)
    assert companion == [
        ("_nuvra_to_xarray_many", (store, ["a", "b"], "dataset", True), {}),
        ("_nuvra_to_xarray_many", (store, [], "run", False), {}),
    ]


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda s: s.open_as_many_xarray_dataset("a"), "names"),
        (lambda s: s.open_as_many_xarray_dataset(["a"], concat_dim=None), "concat_dim"),
        (lambda s: s.open_as_many_xarray_dataset(["a"], parallel=None), "parallel"),
        (lambda s: s.open_as_many_xarray_dataset(["a"], parallel=1), "parallel"),
        (lambda s: s.add_xarray_dataset(object(), 5), "name"),
    ],
)
def test_companion_arguments_refused_before_import(store, companion, call, argument):
    with pytest.raises(TypeError, match=rf"^argument '{argument}': "):
        call(store)
    assert companion == []


def test_open_as_xarray_dataset_passes_a_fresh_view(store, companion):
    store.create_dataset("d")
    assert store.open_as_xarray_dataset("d") == ("result", "_view_to_xarray")
    ((fn, (view,), kwargs),) = companion
    assert isinstance(view, DatasetView) and view.name == "d" and kwargs == {}


def test_open_as_xarray_dataset_of_missing_dataset_imports_nothing(store, companion):
    with pytest.raises(KeyError):
        store.open_as_xarray_dataset("nope")
    assert companion == []


def test_companion_lookup_errors_propagate(store, monkeypatch):
    monkeypatch.setitem(sys.modules, "nuvra.xarray", types.ModuleType("nuvra.xarray"))
    store.create_dataset("d")
    with pytest.raises(AttributeError):
        store.open_as_xarray_dataset("d")
    with pytest.raises(AttributeError):
        store.add_xarray_dataset(None, "d")


def test_companion_may_use_the_store_it_is_given(store, monkeypatch):
    # add_xarray_dataset and open_as_many_xarray_dataset hold no borrow, so the
    # companion can call members that take the exclusive one.
    mod = types.ModuleType("nuvra.xarray")

    def write(s, ds, name, chunks, fill_value):
        s.create_dataset(name)
        s.flush()

    mod._write_xarray_new_dataset = write
    mod._nuvra_to_xarray_many = lambda s, names, dim, parallel: s.compact() or names
    monkeypatch.setitem(sys.modules, "nuvra.xarray", mod)
    store.add_xarray_dataset(None, "d")
    assert store.open_as_many_xarray_dataset(["d"]) == ["d"]
    assert store.list_datasets() == ["d"]
