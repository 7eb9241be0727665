"""Lazy open of many datasets as one xarray.Dataset, and a reduction over it.

Writes N datasets (default 1,000) of one float32 variable of 1,000 values
through add_xarray_dataset, then times open_as_many_xarray_dataset (lazy: no
data read) and ds.mean().compute() (dask chunks filled by stacked reads
across datasets), against reading every dataset with open_as_xarray_dataset
and averaging in a Python loop.

    PYTHONPATH=build/python python bench/xarray_many_bench.py [datasets] [values]
"""

import sys
import tempfile
import time

import numpy as np
import xarray as xr

import nuvra


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    values = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    with tempfile.TemporaryDirectory(prefix="nuvra-xr-many-") as tmp:
        store = nuvra.Nuvra.create(tmp + "/s")
        t0 = time.perf_counter()
        for i in range(count):
            ds = xr.Dataset({"v": (("x",), np.full(values, float(i), dtype=np.float32))})
            store.add_xarray_dataset(ds, f"d{i:05d}")
        write = time.perf_counter() - t0
        names = store.list_datasets()

        t0 = time.perf_counter()
        many = store.open_as_many_xarray_dataset(names, concat_dim="run")
        opened = time.perf_counter() - t0
        t0 = time.perf_counter()
        mean = float(many["v"].mean().compute())
        computed = time.perf_counter() - t0

        t0 = time.perf_counter()
        total = 0.0
        for name in names:
            total += float(store.open_as_xarray_dataset(name)["v"].mean())
        loop = time.perf_counter() - t0

        expected = (count - 1) / 2
        assert abs(mean - expected) < 1e-3 * max(1.0, expected), (mean, expected)
        print(f"{count} datasets x {values} float32 (written in {write:.2f} s)")
        print(f"open_as_many_xarray_dataset (lazy)   {opened * 1e3:9.1f} ms")
        print(f"mean().compute()                      {computed * 1e3:9.1f} ms")
        print(f"loop of open_as_xarray_dataset+mean   {loop * 1e3:9.1f} ms")
        print(f"ratio loop / (open + compute)         {loop / (opened + computed):9.1f}x")


if __name__ == "__main__":
    main()
