"""A short tour of nuvra on a local directory: create a store with two
datasets, define an array in each, write regions, flush, reopen, read a region
back with its statistics, read one array across both datasets, compact.

Run: python examples/quickstart.py [store directory]
"""

import os
import shutil
import sys
import tempfile

import numpy as np

from nuvra import Nuvra


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.gettempdir(), "nuvra-quickstart")
    shutil.rmtree(path, ignore_errors=True)

    # 12 months x 90 latitudes x 180 longitudes, chunked by quarter.
    shape, chunks = [12, 90, 180], [3, 90, 180]
    with Nuvra.create(path) as store:  # leaving the block flushes
        for year in (2023, 2024):
            ds = store.create_dataset(f"era-{year}")
            ds.set_attribute("year", year)
            ds.set_attribute("source", "synthetic")
            ds.define_array("temperature", "float32", ["month", "lat", "lon"], shape, chunks, fill_value=np.nan)
            months = np.arange(12, dtype=np.float32)[:, None, None]
            lat = np.linspace(-89, 89, 90, dtype=np.float32)[None, :, None]
            data = 15 + 10 * np.cos(np.radians(lat)) + months * 0.5 + (year - 2023)
            ds.write_array("temperature", [0, 0, 0], np.ascontiguousarray(np.broadcast_to(data, shape)))
        print(store)

    store = Nuvra.open(path)
    ds = store.open_dataset("era-2024")
    print("datasets:", store.list_datasets(), "arrays:", store.list_arrays())
    print("attributes of", ds.name, ds.attributes())
    print("meta:", ds.array_meta("temperature"))
    region = ds.read_array("temperature", [6, 40, 0], [1, 10, 4])
    print("July, 10 x 4 cells near the equator:\n", region[0].round(2))
    print("stats:", ds.array_stats("temperature"))
    stacked = store.read_array_across_stacked("temperature", store.list_datasets(), [0, 45, 90], [12, 1, 1])
    print("one cell, both years:", stacked.reshape(2, 12).round(2).tolist())
    store.compact()
    for root, _, files in os.walk(path):
        for f in sorted(files):
            p = os.path.join(root, f)
            print(f"  {os.path.relpath(p, path):34s} {os.path.getsize(p):9d} bytes")


if __name__ == "__main__":
    main()
