"""The README's Performance figures, made from the results file that
`peers.py --json PATH` writes, so that no figure is copied by hand.

Prints the Markdown (the run's setting, a table of nuvra's figure, its best
peer's and the ratio per workload, where nuvra is ahead and where behind, what
each system does to make data durable, and the picture of plot.py); with
--update README.md it replaces the part of that file between the two marker
lines below instead.

Run: python3 bench/peers/readme_table.py results.json [--update README.md]
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

BEGIN = "<!-- performance: made by bench/peers/readme_table.py from the results file; do not edit by hand -->"
END = "<!-- performance: end -->"
PICTURE = "bench/peers/results.png"

# What each figure of peers.py measures, in readers' words.
LABELS = {
    "W1 write+durable MB/s": "W1 create, write the whole array, make it durable",
    "W1 read same handle MB/s": "W1 read the whole array, same handle",
    "W1 read new handle MB/s": "W1 open a new handle, read the whole array",
    "W2 region read mean ms": "W2 random 1×64×64 region read, mean",
    "W2 region read p99 ms": "W2 random 1×64×64 region read, p99",
    "W3 open+read across datasets s": "W3 open and read one array of every dataset",
    "W4 append+durable mean ms": "W4 append one 1×512×512 step and make it durable, mean",
    "W5 min/max/nulls ms": "W5 minimum, maximum and NaN count of the W1 array",
}

# Why nuvra is behind where it is, when it is: facts of the engine, each said
# once and only when the results file shows one of its figures behind.
WHY_BEHIND = [
    (("W2 region read p99 ms", "W2 region read mean ms"),
     "The slowest region reads are those whose block is not in the block cache yet: the block format "
     "stores one zstd frame per 8 MiB block (two 4 MiB chunks here), with no entry point inside it, so "
     "such a read decompresses the frame from its start to the end of the chunk it needs, up to the whole "
     "8 MiB, where the peers decompress the one 4 MiB chunk."),
    (("W4 append+durable mean ms",),
     "Each nuvra flush of W4 writes three objects, each under a temporary name that is synced and then "
     "renamed, with its directory synced after: the step's sidecar, the rewritten statistics sidecar and the "
     "metadata file (six syncs in all)."),
]

PEER_NAMES = {"zarr": "zarr-python", "zarrs": "zarr-python + zarrs", "tensorstore": "TensorStore", "h5py": "h5py"}


def figure(v: float) -> str:
    """Three significant digits, thousands grouped."""
    if v >= 100:
        return f"{v:,.0f}"
    if v >= 10:
        return f"{v:.1f}"
    if v >= 1:
        return f"{v:.2f}"
    return f"{v:.3g}"


def ratio(v: float) -> str:
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}" if v >= 10 else f"{v:.2f}"


def listing(names: list[str]) -> str:
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def unit(metric: str) -> str:
    return metric.rsplit(" ", 1)[1]


def label(metric: str) -> str:
    return f"{LABELS.get(metric, metric)} ({unit(metric)})"


def setting_text(r: dict) -> str:
    s, v = r["setting"], r["versions"]
    took = r["duration_s"]
    took = f"{took / 60:.0f} minutes" if took >= 120 else f"{took:.0f} s"
    date = f"{r['date'][:10]} {r['date'][11:16]} UTC"
    load = r["load_average"]
    busy = ": other work shared the machine" if max(load.values()) >= r["cpus"] / 2 else ""
    return (
        f"One run of `bench/peers/peers.py {r['command']}`, started {date} and taking "
        f"{took}, on {r['cpus']} cores (load average {load['start']:.1f} at the start, "
        f"{load['end']:.1f} at the end{busy}); every figure is the median of {s['reps']} repetitions, the "
        f"systems interleaved. Python {v['python']}, NumPy {v['numpy']}, nuvra {v['nuvra']}, zarr-python "
        f"{v['zarr']}, zarrs {v['zarrs']}, TensorStore {v['tensorstore']}, h5py {v['h5py']} (HDF5 {v['hdf5']}) "
        f"with hdf5plugin {v['hdf5plugin']}.\n\n"
        f"Data: W1, W2 and W5 use one float32 array of {s['w1_mib']:,} MiB "
        f"({'×'.join(map(str, s['w1_shape']))}, chunks {'×'.join(map(str, s['w1_chunks']))}, 4 MiB each); "
        f"W2 reads {s['w2_reads']:,} random {'×'.join(map(str, s['w2_region']))} regions one by one on a new "
        f"handle; W3 reads one {'×'.join(map(str, s['w3_shape']))} float32 array from each of "
        f"{s['w3_datasets']:,} datasets; W4 appends {s['w4_appends']:,} steps of "
        f"{'×'.join(map(str, s['w4_step']))}, each made durable. Every system stores zstd level "
        f"{s['zstd_level']} with fill value {s['fill']}; a smooth field with noise and 0.1 % NaN, compressing "
        f"{r['machine']['start']['compression ratio']:.1f} : 1. Every read result and statistic is checked "
        f"against the input."
    )


def table(r: dict) -> str:
    lines = [
        "| workload | nuvra | best peer | ratio | one repetition |",
        "|---|---:|---|---:|---:|",
    ]
    for m in r["metrics"]:
        if not m["best_peer"]:
            continue
        peer = m["best_peer"]
        spread = f"{ratio(m['per_rep'][0])} – {ratio(m['per_rep'][1])}" if m["per_rep"] else ""
        lines.append(
            f"| {label(m['metric'])} | {figure(m['median']['nuvra'])} | {PEER_NAMES.get(peer, peer)} "
            f"{figure(m['median'][peer])} | {ratio(m['ratio'])} | {spread} |"
        )
    return "\n".join(lines)


def verdict(r: dict) -> str:
    rows = [m for m in r["metrics"] if m["best_peer"]]
    ahead = [m for m in rows if m["ratio"] > 1]
    behind = [m for m in rows if m["ratio"] <= 1]
    out = [
        "The ratio compares nuvra with the best peer of each row so that above 1 means nuvra is ahead (times: "
        "best peer / nuvra; rates: nuvra / best peer; MB = 10^6 bytes); the last column is the lowest and "
        "highest ratio of a single repetition against that peer, which shows how far one figure can be trusted "
        "on the machine of the run."
    ]
    def against(m: dict) -> str:
        peer = m["best_peer"]
        return (f"{LABELS.get(m['metric'], m['metric'])} ({ratio(m['ratio'])}: {PEER_NAMES.get(peer, peer)} "
                f"{figure(m['median'][peer])} {unit(m['metric'])} against nuvra's {figure(m['median']['nuvra'])})")

    if ahead:
        out.append("Ahead of every peer: " + "; ".join(f"{LABELS.get(m['metric'], m['metric'])} "
                                                      f"({ratio(m['ratio'])})" for m in ahead) + ".")
    if behind:
        out.append("Behind the best peer: " + "; ".join(against(m) for m in behind) + ".")
        names = {m["metric"] for m in behind}
        out += [why for metrics, why in WHY_BEHIND if names.intersection(metrics)]
    else:
        out.append("Behind the best peer: in none of the workloads of this run.")
    return "\n\n".join(out)


def growth(r: dict) -> str:
    """W4's first and last appends: whether an append costs more as the array
    fills up."""
    def row(prefix: str) -> dict | None:
        return next((m for m in r["metrics"] if m["metric"].startswith(prefix)), None)

    first, last, flat = row("W4 first "), row("W4 last "), row("W4 last/first")
    if not (first and last and flat and "nuvra" in flat["median"]):
        return ""
    n = first["metric"].split()[2]
    peers = sorted(v for k, v in flat["median"].items() if k != "nuvra")
    return (f"W4 over the run: nuvra's appends took {figure(first['median']['nuvra'])} ms each over the first {n} "
            f"and {figure(last['median']['nuvra'])} ms over the last {n}, a ratio of "
            f"{flat['median']['nuvra']:.2f} (1 is flat; the peers' {peers[0]:.2f} to {peers[-1]:.2f}).")


def durability(r: dict) -> str:
    names = {n: PEER_NAMES.get(n, n) for n in r["durability"]}
    synced_here = [names[n] for n, text in r["durability"].items() if text.startswith("none of its own")]
    own = [names[n] for n in r["durability"] if names[n] not in synced_here]
    return (f"Syncing to disk is inside the timings of W1 and W4. {listing(own)} sync by themselves; for "
            f"{listing(synced_here)} the benchmark syncs what they wrote. In detail: "
            + "; ".join(f"{names[n]} ({text})" for n, text in r["durability"].items()) + ".")


def limits(r: dict) -> str:
    rate = r["machine"]["all_core_decompress_MB/s"]
    reads = next((m for m in r["metrics"] if m["metric"] == "W1 read new handle MB/s"), None)
    if not reads or "nuvra" not in reads["median"]:
        return ""
    v = reads["median"]["nuvra"]
    return (f"nuvra's whole-array read on a new handle ({figure(v)} MB/s) is {100 * v / rate:.0f} % of this "
            f"machine's all-core zstd-3 decompression rate on the same data ({figure(rate)} MB/s, libzstd "
            f"through numcodecs, measured at the start and the end of the run, the faster of the two).")


def markdown(r: dict) -> str:
    parts = [setting_text(r), table(r), verdict(r), growth(r), limits(r), durability(r),
             f"![nuvra and its peers, one panel per workload]({PICTURE})"]
    return "\n\n".join(p for p in parts if p)


def update(readme: Path, text: str) -> None:
    old = readme.read_text()
    if old.count(BEGIN) != 1 or old.count(END) != 1 or old.index(BEGIN) > old.index(END):
        raise SystemExit(f"{readme}: needs the two marker lines once each:\n{BEGIN}\n{END}")
    head, rest = old.split(BEGIN)
    _, tail = rest.split(END)
    readme.write_text(f"{head}{BEGIN}\n\n{text}\n\n{END}{tail}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("results", help="the JSON file of peers.py --json")
    ap.add_argument("--update", metavar="README", help="replace the marked part of this file")
    a = ap.parse_args()
    text = markdown(json.loads(Path(a.results).read_text()))
    if a.update:
        update(Path(a.update), text)
        print(f"updated {a.update}")
    else:
        print(text)


if __name__ == "__main__":
    main()
