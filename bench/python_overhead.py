"""What the Python layer adds to the engine, and what one call costs.

Times three operations through Python and through the engine's C++ API on the
same store (build/bench/python_reference_bench), best of N, and prints each
ratio C++ time / Python time (1.0 = Python adds nothing; target >= 0.9):

- read_array of a 4 MiB float32 chunk;
- read_array_across_stacked over 2,000 datasets of 1,000 float32 each;
- define + write_array + delete of a 256 MiB float32 array.

Then the call overhead of the binding layer: a trivial member
(list_datasets on an empty store) and open_dataset, per call, against a call
of a C function through the same interpreter (len([])).

    python bench/python_overhead.py [--reps N] [--datasets N] [--reference PATH]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
import timeit

import numpy as np

import nuvra


def best_of(reps: int, fn) -> float:
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def build_store(root: str, datasets: int) -> None:
    store = nuvra.Nuvra.create(root)
    big = store.create_dataset("big")
    big.define_array("chunk", "float32", ["y", "x"], [1024, 1024], [1024, 1024])
    big.write_array("chunk", [0, 0], np.random.default_rng(0).random((1024, 1024), dtype=np.float32))
    values = np.arange(1000, dtype=np.float32)
    for i in range(datasets):
        view = store.create_dataset(f"ds{i}")
        view.define_array("v", "float32", ["n"], [1000], [1000])
        view.write_array("v", [0], values + i)
    store.create_dataset("w")
    store.flush()
    store.close()


def python_times(root: str, reps: int) -> dict[str, float]:
    store = nuvra.Nuvra.open(root)
    big = store.open_dataset("big")
    names = [n for n in store.list_datasets() if n.startswith("ds")]
    out = {
        "read_array": best_of(reps, lambda: big.read_array("chunk")),
        "read_array_across_stacked": best_of(
            reps, lambda: store.read_array_across_stacked("v", names)
        ),
    }
    rows, cols = 256, 256 * 1024
    data = (np.arange(rows * cols, dtype=np.int64) % 1000).astype(np.float32).reshape(rows, cols) * 0.5
    w = store.open_dataset("w")

    def write() -> None:
        w.define_array("x", "float32", ["r", "c"], [rows, cols], [16, cols])
        w.write_array("x", [0, 0], data)
        w.delete_array("x")

    out["write_array"] = best_of(reps, write)
    store.close()
    return out


def reference_times(binary: str, root: str, reps: int) -> dict[str, float]:
    text = subprocess.run([binary, root, str(reps)], check=True, capture_output=True, text=True).stdout
    return {name: float(value) for name, value in (line.split() for line in text.splitlines())}


def call_overhead() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        store = nuvra.Nuvra.create(os.path.join(tmp, "s"))
        store.create_dataset("d")
        n = 200_000
        base = min(timeit.repeat("len(x)", setup="x = []", number=n, repeat=5)) / n
        trivial = min(timeit.repeat(store.list_arrays, number=n, repeat=5)) / n
        empty = nuvra.Nuvra.create(os.path.join(tmp, "e"))
        listing = min(timeit.repeat(empty.list_datasets, number=n, repeat=5)) / n
        opening = min(timeit.repeat(lambda: store.open_dataset("d"), number=n // 10, repeat=5)) / (n // 10)
        print("call overhead (per call, best of 5):")
        print(f"  len([])                  {base * 1e9:8.1f} ns")
        print(f"  list_datasets (empty)    {listing * 1e9:8.1f} ns   {listing / base:6.1f}x len([])")
        print(f"  list_arrays              {trivial * 1e9:8.1f} ns   {trivial / base:6.1f}x len([])")
        print(f"  open_dataset             {opening * 1e9:8.1f} ns   {opening / base:6.1f}x len([])")
        store.close()
        empty.close()


def main() -> None:
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--datasets", type=int, default=2000)
    parser.add_argument(
        "--reference",
        default=os.path.join(here, "..", "build", "bench", "python_reference_bench"),
    )
    args = parser.parse_args()
    if not os.path.exists(args.reference):
        sys.exit(f"missing {args.reference}: build the C++ benchmarks first")
    with tempfile.TemporaryDirectory(prefix="nuvra-pybench-") as tmp:
        root = os.path.join(tmp, "store")
        build_store(root, args.datasets)
        cpp = reference_times(args.reference, root, args.reps)
        py = python_times(root, args.reps)
    print(f"{'operation':28s} {'C++ s':>10s} {'Python s':>10s} {'ratio':>7s}  (target >= 0.9)")
    for name in ("read_array", "read_array_across_stacked", "write_array"):
        print(f"{name:28s} {cpp[name]:10.6f} {py[name]:10.6f} {cpp[name] / py[name]:7.2f}")
    call_overhead()


if __name__ == "__main__":
    main()
