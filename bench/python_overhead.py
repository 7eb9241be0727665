"""What the Python module adds to the engine's own time.

Each case runs the same engine call through Python and through the C++
program python_overhead_bench on the same store, and prints the best seconds
of the repetitions (what a busy machine disturbs least) of both and their
ratio (C++ / Python; 1.0 means Python adds nothing, the target is at least
0.9):

- read_array of one 4 MiB float32 chunk;
- read_array_across_stacked over 2,000 datasets of 1,000 float32 each;
- write_array of 256 MiB of float32.

Usage: PYTHONPATH=build/python python bench/python_overhead.py [build dir] [repetitions]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from nuvra import Nuvra

DATASETS = 2000


def best_seconds(reps, fn):
    fn()  # warm-up
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def prepare(root):
    s = Nuvra.create(root, codec="none")
    big = s.create_dataset("big")
    big.define_array("chunk", "float32", ["i"], [1 << 20])
    big.write_array("chunk", [0], np.random.default_rng(1).random(1 << 20, dtype=np.float32))
    big.define_array("w", "float32", ["i"], [64 << 20], [1 << 20])
    row = np.arange(1000, dtype=np.float32)
    for i in range(DATASETS):
        v = s.create_dataset(f"d{i:04}")
        v.define_array("x", "float32", ["i"], [1000])
        v.write_array("x", [0], row + i)
    s.flush()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    ref = os.path.join(build, "bench", "python_overhead_bench")
    root = tempfile.mkdtemp(prefix="python-overhead-")
    try:
        prepare(root)
        s = Nuvra.open(root)
        big = s.open_dataset("big")
        names = [n for n in s.list_datasets() if n.startswith("d")]
        data = np.full(64 << 20, 1.5, dtype=np.float32)
        cases = [
            ("read_array 4 MiB float32", "read", lambda: big.read_array("chunk")),
            (f"read_array_across_stacked {DATASETS} x 1000 float32", "stacked",
             lambda: s.read_array_across_stacked("x", names)),
            ("write_array 256 MiB float32", "write", lambda: big.write_array("w", [0], data)),
        ]
        print(f"{'case':50} {'python s':>12} {'c++ s':>12} {'ratio':>7}")
        for label, mode, fn in cases:
            case_reps = max(3, reps // 3) if mode == "write" else reps
            py = best_seconds(case_reps, fn)
            out = subprocess.run([ref, root, mode, str(case_reps)], check=True, capture_output=True, text=True)
            cpp = float(out.stdout.strip())
            print(f"{label:50} {py:12.6f} {cpp:12.6f} {cpp / py:7.3f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
