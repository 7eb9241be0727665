"""Workloads W1-W5 run side by side on nuvra, zarr-python 3, zarr-python 3 with
the zarrs codec pipeline, TensorStore (zarr3 driver) and h5py with hdf5plugin's
zstd: same data, chunk shape, codec (zstd level 3) and fill value (NaN) for all.

Systems are interleaved within each repetition (the order rotates); every
figure is the median over the repetitions. Ratios compare nuvra with the best
peer so that > 1 always means nuvra is ahead (times: best peer / nuvra;
rates: nuvra / best peer).

Run (see bench/peers/README.md): PYTHONPATH=build/python \
    /work/peers-venv/bin/python bench/peers/peers.py [--quick] [--dir DIR]
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import gc
import json
import math
import os
import shutil
import statistics
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from importlib.metadata import version
from pathlib import Path

# No workload uses BLAS: NumPy's BLAS threads would only take cores from the
# systems measured (they spin while idle). Set before NumPy loads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import h5py
import hdf5plugin
import numcodecs
import numpy as np
import tensorstore as ts
import zarr
import zarr.api.asynchronous as zarr_async
from zarr.codecs import ZstdCodec

import nuvra

LEVEL = 3
NAN = float("nan")
DIMS = ["t", "y", "x"]


# ---------------------------------------------------------------- durability


def fsync_path(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def fsync_tree(root: Path) -> None:
    """fsync every file and directory under root (and root itself)."""
    for dirpath, _dirs, files in os.walk(root):
        for f in files:
            fsync_path(Path(dirpath) / f)
        fsync_path(Path(dirpath))


def fsync_file_and_parents(path: Path, root: Path) -> None:
    """fsync one written file and every directory from it up to root."""
    fsync_path(path)
    d = path.parent
    while True:
        fsync_path(d)
        if d == root or root not in d.parents:
            break
        d = d.parent


def nan_stats(a: np.ndarray) -> tuple[float, float, int]:
    nulls = int(np.count_nonzero(np.isnan(a)))
    return float(np.nanmin(a)), float(np.nanmax(a)), nulls


def region(start, shape):
    return tuple(slice(s, s + n) for s, n in zip(start, shape))


# ------------------------------------------------------------------- systems
# Each system gives: create/open a 3-d float32 array in a directory, write a
# region, make written data durable, read all or a region, statistics, and the
# many-datasets layout of W3 (one dataset / group per name, array "x").


class NuvraSystem:
    name = "nuvra"
    durability = "flush: fsync of every written file and its directory"

    def create(self, path, shape, chunks):
        store = nuvra.Nuvra.create(str(path))
        ds = store.create_dataset("d")
        ds.define_array("x", "float32", DIMS, list(shape), list(chunks), fill_value=NAN)
        return store, ds

    def open(self, path):
        store = nuvra.Nuvra.open(str(path))
        return store, store.open_dataset("d")

    def write(self, h, path, start, data):
        h[1].write_array("x", list(start), data)

    def durable(self, h, path, step=None):
        h[0].flush()

    def read_all(self, h):
        return h[1].read_array("x")

    def read_region(self, h, start, shape):
        return h[1].read_array("x", list(start), list(shape))

    def stats(self, h):
        st = h[1].array_stats("x")
        return float(st["min"]), float(st["max"]), int(st["null_count"])

    def close(self, h):
        h[0].close()

    def many_setup(self, path, names, data):
        with nuvra.Nuvra.create(str(path)) as store:
            for n in names:
                ds = store.create_dataset(n)
                ds.define_array("x", "float32", ["y", "x"], list(data.shape), list(data.shape), fill_value=NAN)
                ds.write_array("x", [0, 0], data)
            store.flush()

    def many_read(self, path, names):
        with nuvra.Nuvra.open(str(path)) as store:
            return store.read_array_across("x", names)


class ZarrSystem:
    name = "zarr"
    pipeline = "zarr.core.codec_pipeline.BatchedCodecPipeline"
    durability = "none of its own: os.fsync on every written file and directory"

    def cfg(self):
        # The pipeline is chosen when an array is created or opened.
        return zarr.config.set({"codec_pipeline.path": self.pipeline})

    def create(self, path, shape, chunks):
        with self.cfg():
            return zarr.create_array(
                store=str(path), shape=shape, chunks=chunks, dtype="float32",
                compressors=[ZstdCodec(level=LEVEL)], fill_value=NAN, zarr_format=3, overwrite=True,
            )

    def open(self, path, mode="r"):
        with self.cfg():
            return zarr.open_array(store=str(path), mode=mode)

    def write(self, h, path, start, data):
        with self.cfg():
            h[region(start, data.shape)] = data

    def durable(self, h, path, step=None):
        if step is None:
            fsync_tree(path)
        else:
            fsync_file_and_parents(Path(path) / "c" / str(step) / "0" / "0", Path(path))

    def read_all(self, h):
        with self.cfg():
            return h[...]

    def read_region(self, h, start, shape):
        with self.cfg():
            return h[region(start, shape)]

    def stats(self, h):
        return nan_stats(self.read_all(h))

    def close(self, h):
        pass

    def many_setup(self, path, names, data):
        with self.cfg():
            root = zarr.open_group(str(path), mode="w", zarr_format=3)
            for n in names:
                a = root.create_group(n).create_array(
                    "x", shape=data.shape, chunks=data.shape, dtype="float32",
                    compressors=[ZstdCodec(level=LEVEL)], fill_value=NAN,
                )
                a[...] = data

    def many_read(self, path, names):
        # Concurrent opens and reads through zarr's own asyncio API.
        async def one(store, n):
            a = await zarr_async.open_array(store=store, path=f"{n}/x", mode="r")
            return await a.getitem(...)

        async def all_of():
            store = zarr.storage.LocalStore(str(path), read_only=True)
            return await asyncio.gather(*(one(store, n) for n in names))

        with self.cfg():
            return zarr.core.sync.sync(all_of())


class ZarrsSystem(ZarrSystem):
    name = "zarrs"
    pipeline = "zarrs.ZarrsCodecPipeline"


class TensorStoreSystem:
    name = "tensorstore"
    durability = "its file driver fsyncs each write (file_io_sync, set true)"

    def __init__(self):
        self.ctx = ts.Context({"file_io_sync": True})

    def spec(self, path, shape=None, chunks=None):
        s = {"driver": "zarr3", "kvstore": {"driver": "file", "path": str(path)}}
        if shape is not None:
            s["metadata"] = {
                "shape": list(shape),
                "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": list(chunks)}},
                "chunk_key_encoding": {"name": "default"},
                "data_type": "float32",
                "fill_value": "NaN",
                "codecs": [
                    {"name": "bytes", "configuration": {"endian": "little"}},
                    {"name": "zstd", "configuration": {"level": LEVEL, "checksum": False}},
                ],
            }
        return s

    def create(self, path, shape, chunks):
        return ts.open(self.spec(path, shape, chunks), create=True, delete_existing=True, context=self.ctx).result()

    def open(self, path, mode="r"):
        return ts.open(self.spec(path), context=self.ctx).result()

    def write(self, h, path, start, data):
        h[region(start, data.shape)].write(data).result()

    def durable(self, h, path, step=None):
        pass  # the write future resolves after the driver's fsync

    def read_all(self, h):
        return h.read().result()

    def read_region(self, h, start, shape):
        return h[region(start, shape)].read().result()

    def stats(self, h):
        return nan_stats(self.read_all(h))

    def close(self, h):
        pass

    def many_setup(self, path, names, data):
        futs = []
        for n in names:
            a = ts.open(self.spec(Path(path) / n / "x", data.shape, data.shape), create=True, context=self.ctx).result()
            futs.append(a.write(data))
        for f in futs:
            f.result()

    def many_read(self, path, names):
        opens = [ts.open(self.spec(Path(path) / n / "x"), context=self.ctx) for n in names]
        reads = [f.result().read() for f in opens]
        return [r.result() for r in reads]


class H5pySystem:
    name = "h5py"
    durability = "none of its own: File.flush() then os.fsync on the file"

    def file(self, path):
        return Path(path) / "data.h5"

    def create(self, path, shape, chunks):
        Path(path).mkdir(parents=True, exist_ok=True)
        f = h5py.File(self.file(path), "w")
        d = f.create_dataset("x", shape=shape, dtype="f4", chunks=tuple(chunks), fillvalue=np.float32(NAN),
                             **hdf5plugin.Zstd(clevel=LEVEL))
        return f, d

    def open(self, path, mode="r"):
        f = h5py.File(self.file(path), mode)
        return f, f["x"]

    def write(self, h, path, start, data):
        h[1][region(start, data.shape)] = data

    def durable(self, h, path, step=None):
        h[0].flush()
        fsync_path(self.file(path))
        if step is None:
            fsync_path(Path(path))

    def read_all(self, h):
        return h[1][...]

    def read_region(self, h, start, shape):
        return h[1][region(start, shape)]

    def stats(self, h):
        return nan_stats(self.read_all(h))

    def close(self, h):
        h[0].close()

    def many_setup(self, path, names, data):
        Path(path).mkdir(parents=True, exist_ok=True)
        with h5py.File(self.file(path), "w") as f:
            for n in names:
                f.create_group(n).create_dataset("x", data=data, chunks=data.shape, fillvalue=np.float32(NAN),
                                                 **hdf5plugin.Zstd(clevel=LEVEL))

    def many_read(self, path, names):
        with h5py.File(self.file(path), "r") as f:
            return [f[n]["x"][...] for n in names]


SYSTEMS = [NuvraSystem(), ZarrSystem(), ZarrsSystem(), TensorStoreSystem(), H5pySystem()]


# ---------------------------------------------------------------------- data


def make_steps(steps: int, ny: int, nx: int, seed: int) -> np.ndarray:
    """Smooth field plus 6 bits of noise, kept to a precision of 1/64, and
    0.1 % NaN: compresses about like measured data (neither constant nor
    random)."""
    rng = np.random.default_rng(seed)
    yy = np.linspace(0, 2 * math.pi, ny, dtype=np.float32)[:, None]
    xx = np.linspace(0, 2 * math.pi, nx, dtype=np.float32)[None, :]
    base = (10 * np.sin(3 * yy) * np.cos(2 * xx)).astype(np.float32)
    out = np.empty((steps, ny, nx), np.float32)
    nan_count = max(1, ny * nx // 1000)
    for i in range(steps):
        np.add(base, rng.integers(0, 64, size=(ny, nx), dtype=np.int16) / np.float32(64), out=out[i], casting="unsafe")
        out[i] += np.float32(i / 64)
        np.round(out[i] * 64, out=out[i])
        out[i] /= 64
        out[i].flat[rng.choice(ny * nx, nan_count, replace=False)] = np.nan
    return out


# ----------------------------------------------------------------- workloads


def timed(fn):
    t0 = time.perf_counter()
    r = fn()
    return time.perf_counter() - t0, r


def check_equal(name, got, want):
    if not np.array_equal(np.asarray(got), want, equal_nan=True):
        raise SystemExit(f"{name}: read back differs from what was written")


def run_w1_w2_w5(sys_, root: Path, data, chunks, regions, want_stats) -> dict:
    path = root / f"w1-{sys_.name}"
    m = {}
    mb = data.nbytes / 1e6

    def write():
        h = sys_.create(path, data.shape, chunks)
        sys_.write(h, path, (0, 0, 0), data)
        sys_.durable(h, path)
        return h

    t, h = timed(write)
    m["W1 write+durable MB/s"] = mb / t
    t, got = timed(lambda: sys_.read_all(h))
    m["W1 read same handle MB/s"] = mb / t
    check_equal(sys_.name, got, data)
    del got
    sys_.close(h)
    gc.collect()

    t, (h, got) = timed(lambda: (lambda h: (h, sys_.read_all(h)))(sys_.open(path)))
    m["W1 read new handle MB/s"] = mb / t
    check_equal(sys_.name, got, data)
    del got
    sys_.close(h)
    gc.collect()

    h = sys_.open(path)
    times = []
    for start in regions:
        t0 = time.perf_counter()
        sys_.read_region(h, start, (1, 64, 64))
        times.append(time.perf_counter() - t0)
    m["W2 region read mean ms"] = 1e3 * statistics.fmean(times)
    m["W2 region read p99 ms"] = 1e3 * float(np.percentile(times, 99))

    t, st = timed(lambda: sys_.stats(h))
    m["W5 min/max/nulls ms"] = 1e3 * t
    if st != want_stats and not (math.isclose(st[0], want_stats[0]) and math.isclose(st[1], want_stats[1])
                                 and st[2] == want_stats[2]):
        raise SystemExit(f"{sys_.name}: statistics {st} differ from {want_stats}")
    sys_.close(h)
    shutil.rmtree(path)
    gc.collect()
    return m


def run_w4(sys_, root: Path, steps: np.ndarray) -> dict:
    path = root / f"w4-{sys_.name}"
    n, ny, nx = steps.shape
    h = sys_.create(path, (n, ny, nx), (1, ny, nx))
    times = []
    for i in range(n):
        t0 = time.perf_counter()
        sys_.write(h, path, (i, 0, 0), steps[i : i + 1])
        sys_.durable(h, path, step=i)
        times.append(time.perf_counter() - t0)
    sys_.close(h)
    k = min(10, n // 2)
    first, last = statistics.fmean(times[:k]), statistics.fmean(times[-k:])
    shutil.rmtree(path)
    return {
        "W4 append+durable mean ms": 1e3 * statistics.fmean(times),
        f"W4 first {k} mean ms": 1e3 * first,
        f"W4 last {k} mean ms": 1e3 * last,
        "W4 last/first (flat = 1)": last / first,
    }


def run_w3(sys_, path: Path, names, want) -> dict:
    t, got = timed(lambda: sys_.many_read(path, names))
    if len(got) != len(names):
        raise SystemExit(f"{sys_.name}: W3 returned {len(got)} arrays")
    check_equal(sys_.name, got[0], want)
    check_equal(sys_.name, got[-1], want)
    return {"W3 open+read across datasets s": t}


# ------------------------------------------------------------ machine limits


def machine_rates(data: np.ndarray) -> dict:
    """zstd-3 compress / decompress rates of this data's chunks with libzstd
    (numcodecs, which releases the GIL), on one core and on all cores, best of
    three. Decompression writes into buffers that are kept from one round to
    the next, so that the rate is libzstd's own and not the kernel's mapping
    of fresh pages; the all-core rate is also printed into fresh buffers."""
    codec = numcodecs.Zstd(level=LEVEL)
    chunks = [np.ascontiguousarray(data[i]) for i in range(min(len(data), 32))]
    nbytes = sum(c.nbytes for c in chunks) / 1e6

    def best(fn):
        return min(timed(fn)[0] for _ in range(3))

    comp = [codec.encode(c) for c in chunks]
    rates = {"zstd-3 compress, 1 core MB/s": nbytes / best(lambda: [codec.encode(c) for c in chunks])}
    outs = [np.empty_like(c) for c in chunks]
    rates["zstd-3 decompress, 1 core MB/s"] = nbytes / best(
        lambda: [codec.decode(c, out=o) for c, o in zip(comp, outs)])
    workers = os.cpu_count() or 1
    with ThreadPoolExecutor(workers) as pool:
        rounds = max(1, (4 * workers) // len(comp))
        many = comp * rounds
        kept = [(c, np.empty_like(chunks[0])) for c in many]
        t = best(lambda: list(pool.map(lambda co: codec.decode(co[0], out=co[1]), kept)))
        rates[f"zstd-3 decompress, {workers} threads MB/s"] = nbytes * rounds / t
        t = best(lambda: list(pool.map(codec.decode, many)))
        rates[f"zstd-3 decompress into fresh memory, {workers} threads MB/s"] = nbytes * rounds / t
    rates["compression ratio"] = nbytes * 1e6 / sum(len(c) for c in comp)
    return rates


def print_rates(when: str, rates: dict) -> None:
    print(f"machine {when} (this data, numcodecs/libzstd): "
          + ", ".join(f"{k} {v:.0f}" if v > 50 else f"{k} {v:.2f}" for k, v in rates.items()), flush=True)


# -------------------------------------------------------------------- report

HIGHER_IS_BETTER = ("MB/s",)


def summarise(results: dict[str, dict[str, list[float]]], names: list[str]) -> list[dict]:
    """One row per metric: each system's median and repetitions, and nuvra's
    best peer, ratio and per-repetition spread against that peer."""
    metrics = list(next(iter(results.values())).keys())
    metrics += [m for r in results.values() for m in r if m not in metrics]
    rows = []
    for m in metrics:
        vals = {n: statistics.median(results[n][m]) for n in names if results[n].get(m)}
        higher = m.endswith(HIGHER_IS_BETTER)
        row = {"metric": m, "higher_is_better": higher, "median": vals,
               "reps": {n: results[n][m] for n in names if results[n].get(m)},
               "best_peer": None, "ratio": None, "per_rep": None}
        peers = {n: v for n, v in vals.items() if n != "nuvra"}
        if "nuvra" in vals and peers and not m.startswith("W4 first") and not m.startswith("W4 last"):
            best = (max if higher else min)(peers, key=peers.get)
            row["best_peer"] = best
            row["ratio"] = vals["nuvra"] / peers[best] if higher else peers[best] / vals["nuvra"]
            # Each repetition's ratio against the same peer: the spread this machine gives.
            pairs = list(zip(results["nuvra"][m], results[best][m]))
            per_rep = [a / b if higher else b / a for a, b in pairs if a > 0 and b > 0]
            if per_rep:
                row["per_rep"] = [min(per_rep), max(per_rep)]
        rows.append(row)
    return rows


def print_table(rows: list[dict], names: list[str]) -> None:
    col = 12
    print(f"\n{'metric (median)':32s}" + "".join(f"{n:>{col}s}" for n in names) + f"{'best peer':>{col + 1}s}{'ratio':>10s}"
          f"{'per rep':>16s}")
    for r in rows:
        vals = r["median"]
        line = f"{r['metric']:32s}" + "".join(f"{vals[n]:{col}.3f}" if n in vals else f"{'-':>{col}s}" for n in names)
        if r["best_peer"]:
            line += f" {r['best_peer']:>{col}s}{r['ratio']:10.2f}"
            if r["per_rep"]:
                line += f"{r['per_rep'][0]:9.2f} - {r['per_rep'][1]:4.2f}"
        print(line)
    print("ratio > 1: nuvra ahead of the best peer (times: best peer / nuvra; rates: nuvra / best peer); "
          "per rep: lowest and highest ratio of one repetition")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small sizes, two repetitions: about two minutes")
    ap.add_argument("--reps", type=int, help="repetitions (default 3, quick 2)")
    ap.add_argument("--w1-mib", type=int, help="W1/W2/W5 array size in MiB, a multiple of 4 (default 1024)")
    ap.add_argument("--w2-reads", type=int, help="W2 region reads (default 2000)")
    ap.add_argument("--w3-datasets", type=int, help="W3 datasets (default 2000)")
    ap.add_argument("--w4-appends", type=int, help="W4 appends (default 200)")
    ap.add_argument("--systems", default=",".join(s.name for s in SYSTEMS), help="comma-separated subset")
    ap.add_argument("--dir", help="scratch directory (default: a new one under the system temp dir)")
    ap.add_argument("--json", metavar="PATH", help="also write the figures and the run's setting to PATH as JSON "
                    "(bench/peers/plot.py and readme_table.py read it)")
    a = ap.parse_args()
    q = a.quick
    reps = a.reps or (2 if q else 3)
    w1_mib = a.w1_mib or (64 if q else 1024)
    w2_reads = a.w2_reads or (300 if q else 2000)
    w3_n = a.w3_datasets or (200 if q else 2000)
    w4_n = a.w4_appends or (30 if q else 200)
    if w1_mib % 4 or w1_mib <= 0:
        ap.error("--w1-mib must be a positive multiple of 4")
    chosen = set(a.systems.split(","))
    systems = [s for s in SYSTEMS if s.name in chosen]

    started = datetime.datetime.now(datetime.timezone.utc)
    t_start = time.perf_counter()
    load_start = os.getloadavg()[0]
    scratch = Path(a.dir) if a.dir else Path(tempfile.mkdtemp(prefix="nuvra-peers-"))
    scratch.mkdir(parents=True, exist_ok=True)
    versions = {"python": sys.version.split()[0]}
    versions |= {p: version(p) for p in ("numpy", "zarr", "zarrs", "tensorstore", "h5py", "hdf5plugin")}
    versions |= {"hdf5": h5py.version.hdf5_version, "nuvra": nuvra.__version__}
    print(", ".join(f"{p} {v}" for p, v in versions.items()))
    print(f"cpus {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}, scratch {scratch}")
    print(f"W1 {w1_mib} MiB float32 ({w1_mib // 4}x1024x1024, chunks 1x1024x1024 = 4 MiB); W2 {w2_reads} reads "
          f"1x64x64; W3 {w3_n} datasets of 200x200 float32 (160 KB); W4 {w4_n} appends of 1x512x512; "
          f"zstd level {LEVEL}, fill NaN; {reps} repetitions, interleaved")
    print("durability:")
    for s in systems:
        print(f"  {s.name:12s} {s.durability}")

    data = make_steps(w1_mib // 4, 1024, 1024, seed=1)
    want_stats = nan_stats(data)
    steps = make_steps(w4_n, 512, 512, seed=2)
    cell = make_steps(1, 200, 200, seed=3)[0]
    rng = np.random.default_rng(4)
    regions = [(int(rng.integers(0, data.shape[0])), int(rng.integers(0, 1024 - 64)), int(rng.integers(0, 1024 - 64)))
               for _ in range(w2_reads)]
    names = [f"ds{i:05d}" for i in range(w3_n)]

    rates = machine_rates(data)
    print_rates("at the start", rates)

    for s in systems:
        t, _ = timed(lambda: s.many_setup(scratch / f"w3-{s.name}", names, cell))
        print(f"W3 setup {s.name}: {t:.1f} s (untimed)", flush=True)

    results: dict[str, dict[str, list[float]]] = {s.name: {} for s in systems}
    for rep in range(reps):
        order = systems[rep % len(systems):] + systems[: rep % len(systems)]
        for s in order:
            t0 = time.perf_counter()
            m = run_w1_w2_w5(s, scratch, data, (1, 1024, 1024), regions, want_stats)
            m |= run_w4(s, scratch, steps)
            m |= run_w3(s, scratch / f"w3-{s.name}", names, cell)
            for k, v in m.items():
                results[s.name].setdefault(k, []).append(v)
            print(f"rep {rep + 1}/{reps} {s.name}: {time.perf_counter() - t0:.1f} s", flush=True)

    rows = summarise(results, [s.name for s in systems])
    print_table(rows, [s.name for s in systems])
    # The machine's speed moves within a run: the limit is the faster of the
    # rates at the start and at the end.
    end_rates = machine_rates(data)
    print_rates("at the end", end_rates)
    key = f"zstd-3 decompress, {os.cpu_count() or 1} threads MB/s"
    all_core = max(rates[key], end_rates[key])
    w1_read = statistics.median(results.get("nuvra", {}).get("W1 read new handle MB/s", [0.0]))
    if w1_read:
        print(f"nuvra W1 read (new handle) {w1_read:.0f} MB/s = {100 * w1_read / all_core:.0f} % of the all-core "
              f"zstd-3 decompression rate {all_core:.0f} MB/s")
    print(f"load average at the end {os.getloadavg()[0]:.1f}; the run took {time.perf_counter() - t_start:.0f} s")
    if a.json:
        report = {
            "date": started.isoformat(timespec="seconds"),
            "duration_s": time.perf_counter() - t_start,
            "command": " ".join(sys.argv[1:]),
            "cpus": os.cpu_count(),
            "load_average": {"start": load_start, "end": os.getloadavg()[0]},
            "versions": versions,
            "setting": {
                "reps": reps, "w1_mib": w1_mib, "w1_shape": list(data.shape), "w1_chunks": [1, 1024, 1024],
                "w2_reads": w2_reads, "w2_region": [1, 64, 64], "w3_datasets": w3_n, "w3_shape": list(cell.shape),
                "w4_appends": w4_n, "w4_step": [1, 512, 512], "zstd_level": LEVEL, "fill": "NaN",
            },
            "durability": {s.name: s.durability for s in systems},
            "machine": {"start": rates, "end": end_rates, "all_core_decompress_MB/s": all_core},
            "systems": [s.name for s in systems],
            "metrics": rows,
        }
        Path(a.json).write_text(json.dumps(report, indent=2) + "\n")
        print(f"figures written to {a.json}")
    if not a.dir:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
