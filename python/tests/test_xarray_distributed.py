"""The lazy many-dataset open computed on dask.distributed worker processes."""

from __future__ import annotations

import pickle
import shutil

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import nuvra  # noqa: E402
from nuvra import xarray as companion  # noqa: E402

NAMES = [f"run{k}" for k in range(6)]


@pytest.fixture(scope="module")
def client():
    # One cluster for the module: starting worker processes is the slow part.
    with distributed.LocalCluster(
        processes=True, n_workers=2, threads_per_worker=2, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as c:
        yield c


def run(k: int) -> "xr.Dataset":
    times = np.array(["2024-01-01", "2024-01-02", "2024-01-03"], dtype="datetime64[us]")
    return xr.Dataset(
        {
            "temp": (("time", "x"), np.arange(12, dtype=np.float32).reshape(3, 4) + k),
            "count": (("time",), np.array([k, k + 1, -k], dtype=np.int64)),
            "when": (("time",), times + np.timedelta64(k, "h")),
        },
        coords={"time": times, "x": np.array([0.5, 1.5, 2.5, 3.5])},
        attrs={"source": "sim"},
    )


def fill(store) -> None:
    for k, name in enumerate(NAMES):
        store.add_xarray_dataset(run(k), name)


def assert_same_on_both_schedulers(store, client) -> None:
    for parallel in (True, False):
        many = store.open_as_many_xarray_dataset(NAMES, concat_dim="run", parallel=parallel)
        threaded = many.compute(scheduler="threads")
        on_workers = client.compute(many).result()
        xr.testing.assert_identical(on_workers, threaded)
        xr.testing.assert_identical(threaded.isel(run=2, drop=True), run(2))


def test_local_store_computes_on_worker_processes(tmp_path, client):
    with nuvra.Nuvra.create(tmp_path / "s") as store:
        fill(store)
    assert_same_on_both_schedulers(nuvra.Nuvra.open(tmp_path / "s"), client)


def test_s3_store_computes_on_worker_processes(client):
    objects = pytest.importorskip("test_store_objects")
    with objects.loopback_server(*objects.MOTO) as url:
        source = objects.s3(url, objects.s3_space(url), "deep")
        with pytest.warns(RuntimeWarning, match=objects.REBUILT):
            store = nuvra.Nuvra.create(source)
        fill(store)
        assert store.source is source
        assert_same_on_both_schedulers(store, client)


def test_unflushed_datasets_are_named_as_unseen_by_workers(tmp_path, client):
    store = nuvra.Nuvra.create(tmp_path / "s")
    for name in ("a", "b"):
        view = store.create_dataset(name)
        view.define_array("v", "float64", ["i"], [2])
        view.write_array("v", [0], np.ones(2))
        if name == "a":
            store.flush()  # "b" stays in this handle only
    many = store.open_as_many_xarray_dataset(["a", "b"], parallel=False)
    np.testing.assert_array_equal(many["v"].compute(scheduler="threads").values, np.ones((2, 2)))
    with pytest.raises(KeyError, match=r"as last flushed: flush the store before computing on other processes"):
        client.compute(many).result()
    store.flush()
    # A failed read forgets the store it opened: the next compute opens it anew.
    np.testing.assert_array_equal(client.compute(many).result()["v"].values, np.ones((2, 2)))


def test_a_worker_that_cannot_open_the_store_says_so(tmp_path, client):
    with nuvra.Nuvra.create(tmp_path / "s") as store:
        store.add_xarray_dataset(run(0), "a")
    many = store.open_as_many_xarray_dataset(["a"])
    shutil.rmtree(tmp_path / "s")
    with pytest.raises(RuntimeError, match=r"^worker process \d+ cannot open the nuvra store '.*/s' to read"):
        client.compute(many).result()


def test_tasks_back_in_the_building_process_use_its_handle(tmp_path):
    store = nuvra.Nuvra.create(tmp_path / "s")
    store.add_xarray_dataset(run(0), "a")
    store.open_dataset("a").write_array("count", [0], np.array([7, 7, 7]))  # not flushed
    read = companion._StackedRead(companion._GraphHandle(store), "count", None)
    back = pickle.loads(pickle.dumps(read))
    np.testing.assert_array_equal(back(["a"], [0], [3]), [[7, 7, 7]])


class CountingSource:
    pickled = 0

    def __reduce__(self):
        CountingSource.pickled += 1
        return (CountingSource, ())


def test_a_graph_tries_pickling_its_source_once_not_per_task(tmp_path):
    handle = companion._GraphHandle(nuvra.Nuvra.create(tmp_path / "s"))
    handle.source = CountingSource()
    reads = [companion._StackedRead(handle, array, None) for array in ("temp", "count")]
    for read in reads * 3:
        pickle.dumps(read)
    assert CountingSource.pickled == 1 + 6  # the try, then the source inside each pickled task


def test_a_source_that_cannot_be_pickled_is_named(tmp_path):
    store = nuvra.Nuvra.create(tmp_path / "s")
    handle = companion._GraphHandle(store)
    handle.source = lambda: None
    with pytest.raises(TypeError, match=r"cannot be read from another process: its source cannot be pickled"):
        pickle.dumps(companion._StackedRead(handle, "v", None))
