"""Call overhead of the extension's members against a C function called
through the same interpreter (len([])).

Run: PYTHONPATH=build/python python bench/python_call_bench.py
"""

import tempfile
import timeit

from nuvra import Nuvra


def per_call_ns(stmt, number, **names):
    best = min(timeit.repeat(stmt, number=number, repeat=5, globals=names))
    return best / number * 1e9


def main():
    with tempfile.TemporaryDirectory() as d:
        store = Nuvra.create(d)
        store.create_dataset("d")
        empty = Nuvra.create(d + "/empty")
        base = per_call_ns("len(e)", 500_000, e=[])
        rows = [
            ("len([])", base),
            ("Nuvra.list_datasets (empty store)", per_call_ns("s.list_datasets()", 500_000, s=empty)),
            ("Nuvra.dataset_exists(name)", per_call_ns("s.dataset_exists('d')", 500_000, s=store)),
            ("Nuvra.open_dataset(name), blocking", per_call_ns("s.open_dataset('d')", 100_000, s=store)),
            ("Nuvra.open_dataset(name=...), blocking", per_call_ns("s.open_dataset(name='d')", 100_000, s=store)),
        ]
        print(f"{'call':40s} {'ns/call':>10s} {'x len([])':>10s}")
        for name, ns in rows:
            print(f"{name:40s} {ns:10.1f} {ns / base:10.1f}")


if __name__ == "__main__":
    main()
