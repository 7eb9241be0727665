"""Compaction of a store of many datasets, on a local directory.

Makes a store of COUNT datasets (default 2,000), each with four float32
arrays of (50, 20) written in two flushes (every array file then holds a base
and two sidecars per dataset's writes), then times, each in a fresh handle:

- `compact` of that store (every file rewritten);
- `compact` of the store just compacted (nothing to do);
- `compact` after one more array of one dataset was written and flushed.

Prints each time and its ratio to the time of the one flush that wrote the
whole store's second half (the limit named: a compaction reads and writes
each file once, about what that flush wrote).

    PYTHONPATH=build/python python bench/compact_many.py [--count N] [--reps R]
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import nuvra  # noqa: E402

VARIABLES = ("temperature", "pressure", "humidity", "wind_speed")
SHAPE = (50, 20)


def make_store(path: str, count: int) -> float:
    """The store; returns the seconds of the flush of its second half."""
    rng = np.random.default_rng(0)
    store = nuvra.Nuvra.create(path)
    views = []
    for i in range(count):
        ds = store.create_dataset(f"run{i:05d}")
        for name in VARIABLES:
            ds.define_array(name, "float32", ["time", "x"], list(SHAPE))
            ds.write_array(name, [0, 0], rng.standard_normal((25, SHAPE[1])).astype(np.float32))
        views.append(ds)
    store.flush()
    for ds in views:
        for name in VARIABLES:
            ds.write_array(name, [25, 0], rng.standard_normal((25, SHAPE[1])).astype(np.float32))
    t0 = time.perf_counter()
    store.flush()
    return time.perf_counter() - t0


def timed_compact(path: str) -> float:
    store = nuvra.Nuvra.open(path)
    t0 = time.perf_counter()
    store.compact()
    return time.perf_counter() - t0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=2000, help="datasets (default 2000)")
    parser.add_argument("--reps", type=int, default=3, help="stores made and compacted (default 3)")
    args = parser.parse_args()

    rows: dict[str, list[float]] = {"flush": [], "compact": [], "compact again": [], "compact after one write": []}
    for _ in range(args.reps):
        with tempfile.TemporaryDirectory(prefix="nuvra-compact-many-") as tmp:
            path = tmp + "/store"
            rows["flush"].append(make_store(path, args.count))
            rows["compact"].append(timed_compact(path))
            rows["compact again"].append(timed_compact(path))
            store = nuvra.Nuvra.open(path)
            ds = store.open_dataset("run00000")
            ds.write_array(VARIABLES[0], [0, 0], np.ones(SHAPE, dtype=np.float32))
            store.flush()
            rows["compact after one write"].append(timed_compact(path))
            check = nuvra.Nuvra.open(path).open_dataset("run00000").read_array(VARIABLES[0])
            assert np.array_equal(check, np.ones(SHAPE, dtype=np.float32))

    flush = statistics.median(rows["flush"])
    print(f"{args.count} datasets x {len(VARIABLES)} float32 arrays {SHAPE}, median of {args.reps}")
    for label, times in rows.items():
        t = statistics.median(times)
        print(f"{label:24s} {t:8.3f} s   ratio to the flush of half the store: {t / flush:6.2f}")


if __name__ == "__main__":
    main()
