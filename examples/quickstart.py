"""A short tour of nuvra: write a few datasets from NumPy, read one array
across all of them, flush, reopen and look at the statistics.

    python examples/quickstart.py [store-directory]
"""

import sys
import tempfile

import numpy as np

import nuvra


def main(root: str) -> None:
    store = nuvra.Nuvra.create(root)
    rng = np.random.default_rng(42)
    names = [f"run{i:02d}" for i in range(8)]
    for i, name in enumerate(names):
        view = store.create_dataset(name)
        view.set_attribute("seed", i)
        view.define_array("temperature", "float32", ["y", "x"], [64, 64], [32, 32], float("nan"))
        field = (15 + 5 * rng.standard_normal((64, 64))).astype(np.float32)
        field[0, :4] = np.nan  # missing cells count as nulls
        view.write_array("temperature", [0, 0], field)
    print(f"wrote {len(names)} datasets: {store.list_datasets()}")

    stacked = store.read_array_across_stacked("temperature", names, [16, 16], [8, 8])
    print(f"stacked read: shape {stacked.shape}, mean {np.nanmean(stacked):.3f}")

    store.flush()
    store.close()

    store = nuvra.Nuvra.open(root)
    view = store.open_dataset("run03")
    print(f"reopened: {view!r}, attributes {view.attributes()}")
    print(f"array: {view.array_meta('temperature')}")
    stats = view.array_stats("temperature")
    print(
        f"statistics: rows {stats['row_count']}, nulls {stats['null_count']}, "
        f"min {stats['min']:.3f}, max {stats['max']:.3f}"
    )
    region = view.read_array("temperature", [0, 0], [2, 6])
    print(f"region [0:2, 0:6]:\n{region}")
    store.close()


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory(prefix="nuvra-quickstart-") as tmp:
            main(tmp)
