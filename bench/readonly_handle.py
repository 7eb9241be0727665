"""A handle that only reads: what its open, reads and close cost, and what the close writes.

Builds once (kept in --dir/store, reused by later runs with the same
--datasets) a local store of DATASETS datasets (default 2,000), each with one
float32 array of 64 x 64 in one chunk and three attributes, flushed. Then, for
each of --reps repetitions, on a new handle:

- open: Nuvra.open of the store;
- across: read_array_across_stacked of the array over every dataset;
- stats+attrs: array_stats and get_attribute of ten datasets;
- close: close() of the handle.

It prints each phase's median and fastest time, the close's median as a ratio
to the open's, and what changed under the store directory (every file, hidden
ones too, by os.lstat: created, replaced, that is a new inode, mtime or size,
or deleted) between the snapshot taken before the open and the one taken after
the close: "files written by the close" (limit 0: a handle that changed nothing
has nothing to write), with the open and the reads counted apart.

    PYTHONPATH=build/python python bench/readonly_handle.py [--dir DIR] [--datasets N] [--reps R]
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

from nuvra import Nuvra

ARRAY = "a"
SIDE = 64
SAMPLED = 10


def build(store: str, datasets: int) -> None:
    s = Nuvra.create(store)
    base = np.arange(SIDE * SIDE, dtype=np.float32).reshape(SIDE, SIDE)
    for i in range(datasets):
        d = s.create_dataset(f"d{i:05}")
        d.define_array(ARRAY, "float32", ["y", "x"], [SIDE, SIDE], [SIDE, SIDE])
        d.write_array(ARRAY, [0, 0], base + i)
        d.set_attribute("index", i)
        d.set_attribute("label", f"run {i}")
        d.set_attribute("scale", 0.5 * i)
    s.close()


def prepared(root: str, datasets: int) -> str:
    """The store under root, built unless a finished one with as many datasets is there."""
    store = os.path.join(root, "store")
    marker = os.path.join(root, f"built-{datasets}")
    if os.path.exists(marker):
        return store
    shutil.rmtree(store, ignore_errors=True)
    for name in os.listdir(root):
        if name.startswith("built-"):
            os.remove(os.path.join(root, name))
    t0 = time.perf_counter()
    build(store, datasets)
    print(f"built {datasets} datasets in {time.perf_counter() - t0:.1f} s: {store}")
    open(marker, "w").close()
    return store


def snapshot(store: str) -> dict[str, tuple[int, int, int]]:
    """Every entry that is not a directory under store: (inode, mtime ns, size)."""
    out = {}
    for top, _dirs, files in os.walk(store):
        for name in files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            out[os.path.relpath(path, store)] = (st.st_ino, st.st_mtime_ns, st.st_size)
    return out


def changes(before: dict, after: dict) -> list[str]:
    created = [f"created {p}" for p in after if p not in before]
    replaced = [f"replaced {p}" for p in after if p in before and after[p] != before[p]]
    deleted = [f"deleted {p}" for p in before if p not in after]
    return sorted(created + replaced + deleted)


def one_round(store: str, names: list[str], sampled: list[str]) -> tuple[dict[str, float], list[str], list[str]]:
    times = {}
    before_open = snapshot(store)
    t0 = time.perf_counter()
    s = Nuvra.open(store)
    times["open"] = time.perf_counter() - t0

    t0 = time.perf_counter()
    stacked = s.read_array_across_stacked(ARRAY, names)
    times["across"] = time.perf_counter() - t0
    assert stacked.shape == (len(names), SIDE, SIDE), stacked.shape

    t0 = time.perf_counter()
    for name in sampled:
        d = s.open_dataset(name)
        stats = d.array_stats(ARRAY)
        label = d.get_attribute("label")
        del d
        assert stats is not None and label == f"run {int(name[1:])}", (name, stats, label)
    times["stats+attrs"] = time.perf_counter() - t0

    before_close = snapshot(store)
    t0 = time.perf_counter()
    s.close()
    times["close"] = time.perf_counter() - t0
    del s
    after_close = snapshot(store)
    return times, changes(before_open, before_close), changes(before_close, after_close)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", help="where the store is built and kept (default: a temporary directory, removed)")
    parser.add_argument("--datasets", type=int, default=2000, help="datasets in the store (default 2000)")
    parser.add_argument("--reps", type=int, default=9, help="repetitions (default 9)")
    args = parser.parse_args()

    root = args.dir or tempfile.mkdtemp(prefix="readonly-handle-")
    os.makedirs(root, exist_ok=True)
    try:
        store = prepared(root, args.datasets)
        names = [f"d{i:05}" for i in range(args.datasets)]
        step = max(1, args.datasets // SAMPLED)
        sampled = names[::step][:SAMPLED]

        rounds = [one_round(store, names, sampled) for _ in range(args.reps)]

        print(f"{args.datasets} datasets of one {SIDE}x{SIDE} float32 array, {args.reps} repetitions")
        print(f"{'phase':14} {'median ms':>10} {'fastest ms':>11}")
        medians = {}
        for phase in ("open", "across", "stats+attrs", "close"):
            values = [r[0][phase] for r in rounds]
            medians[phase] = statistics.median(values)
            print(f"{phase:14} {medians[phase] * 1e3:10.3f} {min(values) * 1e3:11.3f}")

        by_reads = max(len(r[1]) for r in rounds)
        by_close = max(len(r[2]) for r in rounds)
        print(f"files written by the open and the reads: {by_reads}")
        print(f"files written by the close: {by_close} (limit 0)")
        for line in next((r[2] for r in rounds if r[2]), []):
            print(f"  {line}")
        print(f"close / open (medians): {medians['close'] / medians['open']:.3f}")
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
