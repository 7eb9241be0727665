"""Many small adds: one add_xarray_dataset call per run, against zarr.

Writes COUNT small runs (default 2,000), each an xarray.Dataset with a time
coordinate of 50 steps, an x coordinate of 20 values, four float32 variables
over (time, x) and a few attributes: into one nuvra store with one
add_xarray_dataset call per run (each flushes, so the metadata file is
written once per run), and into one zarr store with ds.to_zarr(store,
group=name) per run. Prints both total times, the ratio zarr / nuvra (above 1:
nuvra is faster; the target is 2.0) and the mean time per add of the first and
of the last hundred adds, and the CPU time the process spent in the adds (the
syncs of nuvra's files are waited for, not spent: on a busy disk the totals
differ far more than the CPU times).

zarr's groups are written without consolidated metadata unless
--zarr-consolidated is given: xarray's default consolidates the metadata of the
whole store at every to_zarr, which makes each add slower than the one before.

    PYTHONPATH=build/python python bench/many_adds.py [--count N] [--only nuvra|zarr]
        [--meta-format json|msgpack] [--meta-compression none|zstd|lz4] [--zarr-consolidated]

zarr-python must be importable for the zarr side (it is not a dependency of
the project; --only nuvra runs without it).
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time
import warnings
from typing import Callable

# numpy's BLAS threads spin between calls, taking CPU from what is measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import xarray as xr  # noqa: E402

import nuvra  # noqa: E402

TIME_STEPS = 50
X_SIZE = 20
VARIABLES = ("temperature", "pressure", "humidity", "wind_speed")


def make_run(i: int) -> xr.Dataset:
    """The i-th run: the same layout every time, different values and attributes."""
    rng = np.random.default_rng(i)
    time_coord = np.datetime64("2024-01-01T00:00:00", "ns") + np.arange(TIME_STEPS) * np.timedelta64(
        3600 * 10**9, "ns"
    )
    x = np.linspace(0.0, 1.0, X_SIZE)
    data_vars = {
        name: (("time", "x"), rng.standard_normal((TIME_STEPS, X_SIZE)).astype(np.float32))
        for name in VARIABLES
    }
    return xr.Dataset(
        data_vars,
        coords={"time": time_coord, "x": x},
        attrs={"source": "many_adds bench", "run": i, "station": f"S{i % 97:03d}", "scale": 0.5},
    )


class Timed(list):
    """Seconds per add, with the CPU seconds of the process (all threads) over all adds."""

    cpu: float = 0.0


def timed_adds(count: int, add: Callable[[xr.Dataset, str], None]) -> Timed:
    """Times every add, the runs being made outside the timing."""
    times = Timed()
    for i in range(count):
        ds = make_run(i)
        c0 = time.process_time()
        t0 = time.perf_counter()
        add(ds, f"run{i:05d}")
        times.append(time.perf_counter() - t0)
        times.cpu += time.process_time() - c0
    return times


def bench_nuvra(root: str, count: int, meta_format: str, meta_compression: str) -> Timed:
    store = nuvra.Nuvra.create(root + "/nuvra", meta_format=meta_format, meta_compression=meta_compression)
    times = timed_adds(count, store.add_xarray_dataset)
    assert len(store.list_datasets()) == count
    return times


def bench_zarr(root: str, count: int, consolidated: bool) -> Timed:
    import zarr

    store = zarr.storage.LocalStore(root + "/zarr")

    def add(ds: xr.Dataset, name: str) -> None:
        ds.to_zarr(store, group=name, consolidated=None if consolidated else False)

    with warnings.catch_warnings():
        # zarr v3 warns once per string/datetime encoding detail; not what is measured.
        warnings.simplefilter("ignore")
        return timed_adds(count, add)


def summary(label: str, times: Timed) -> tuple[str, float]:
    n = min(100, len(times))
    first = sum(times[:n]) / n * 1e3
    last = sum(times[-n:]) / n * 1e3
    total = sum(times)
    return (
        f"{label:6s} total {total:8.2f} s (cpu {times.cpu:7.2f} s)   "
        f"first {n}: {first:7.2f} ms/add   last {n}: {last:7.2f} ms/add",
        total,
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=2000, help="runs to add (default 2000)")
    parser.add_argument("--only", choices=("nuvra", "zarr"), help="run one side only")
    parser.add_argument("--meta-format", default="json", choices=("json", "msgpack"))
    parser.add_argument("--meta-compression", default="none", choices=("none", "zstd", "lz4"))
    parser.add_argument(
        "--zarr-consolidated", action="store_true", help="let xarray consolidate zarr's metadata (its default)"
    )
    args = parser.parse_args()

    results: dict[str, Timed] = {}
    with tempfile.TemporaryDirectory(prefix="nuvra-many-adds-") as tmp:
        if args.only != "zarr":
            results["nuvra"] = bench_nuvra(tmp, args.count, args.meta_format, args.meta_compression)
        if args.only != "nuvra":
            results["zarr"] = bench_zarr(tmp, args.count, args.zarr_consolidated)

    print(
        f"{args.count} adds of {len(VARIABLES)} float32 variables over (time {TIME_STEPS}, x {X_SIZE}), "
        f"nuvra metadata {args.meta_format}/{args.meta_compression}, "
        f"zarr {'consolidated' if args.zarr_consolidated else 'not consolidated'}"
    )
    totals = {}
    for label, times in results.items():
        line, totals[label] = summary(label, times)
        print(line)
    if len(totals) == 2:
        print(f"ratio zarr / nuvra {totals['zarr'] / totals['nuvra']:6.2f}  (target 2.00, above 1: nuvra ahead)")


if __name__ == "__main__":
    main()
