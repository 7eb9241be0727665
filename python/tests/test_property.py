"""Random region writes and reads against a NumPy reference, across flushes
and a reopen of the store."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from nuvra._nuvra import Nuvra

TEXTS = st.text(alphabet=st.sampled_from(list("ab é日\U0001F600")), max_size=4)


def values(dtype, shape):
    n = int(np.prod(shape))
    if dtype == "int32":
        return st.lists(st.integers(-(2**31), 2**31 - 1), min_size=n, max_size=n).map(
            lambda v: np.array(v, dtype=np.int32).reshape(shape))
    if dtype == "float64":
        return st.lists(st.floats(allow_nan=True, width=64), min_size=n, max_size=n).map(
            lambda v: np.array(v, dtype=np.float64).reshape(shape))
    if dtype == "datetime64[ns]":
        return st.lists(st.integers(-(2**63), 2**63 - 1), min_size=n, max_size=n).map(
            lambda v: np.array(v, dtype=np.int64).reshape(shape))
    return st.lists(TEXTS, min_size=n, max_size=n).map(lambda v: np.array(v, dtype=object).reshape(shape))


FILLS = {"int32": -7, "float64": 0.5, "datetime64[ns]": 123, "string": None}
EMPTY = {"int32": -7, "float64": 0.5, "datetime64[ns]": 123, "string": ""}


def as_stored(dtype, got):
    return got.view(np.int64) if dtype == "datetime64[ns]" else got


@st.composite
def regions(draw, shape):
    start = [draw(st.integers(0, e - 1)) for e in shape]
    extent = [draw(st.integers(0, e - s)) for s, e in zip(start, shape)]
    return start, extent


@pytest.mark.parametrize("dtype", ["int32", "float64", "datetime64[ns]", "string"])
@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_region_writes_match_numpy(tmp_path_factory, dtype, data):
    root = tmp_path_factory.mktemp("prop")
    shape = data.draw(st.lists(st.integers(1, 5), min_size=1, max_size=3), label="shape")
    chunks = [data.draw(st.integers(1, e)) for e in shape]
    ref = np.full(shape, EMPTY[dtype], dtype=object if dtype == "string" else ("int64" if "datetime" in dtype else dtype))

    store = Nuvra.create(root)
    view = store.create_dataset("d")
    view.define_array("x", dtype, [f"a{i}" for i in range(len(shape))], shape, chunks, FILLS[dtype])

    steps = data.draw(st.lists(st.sampled_from(["write", "write", "write", "flush", "reopen"]), min_size=1,
                               max_size=8), label="steps")
    for step in steps:
        if step == "write":
            start, extent = data.draw(regions(shape), label="region")
            block = data.draw(values(dtype, extent), label="block")
            view.write_array("x", start, block)
            ref[tuple(slice(s, s + e) for s, e in zip(start, extent))] = block
        elif step == "flush":
            store.flush()
        else:
            store.flush()
            store = Nuvra.open(root)
            view = store.open_dataset("d")
        got = as_stored(dtype, view.read_array("x"))
        np.testing.assert_array_equal(got, ref)
        start, extent = data.draw(regions(shape), label="read")
        window = tuple(slice(s, s + e) for s, e in zip(start, extent))
        np.testing.assert_array_equal(as_stored(dtype, view.read_array("x", start, extent)), ref[window])
    if dtype != "string":
        stacked = store.read_array_across_stacked("x", ["d", "d"])
        np.testing.assert_array_equal(as_stored(dtype, stacked), np.stack([ref, ref]))
