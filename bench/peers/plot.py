"""One picture of a peer-benchmark run: a panel per compared figure, a bar per
system, nuvra's bar marked; drawn from the results file that
`peers.py --json PATH` writes.

Run: /work/peers-venv/bin/python bench/peers/plot.py results.json [-o bench/peers/results.png]
"""

from __future__ import annotations

import argparse
import json
import math
import textwrap
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from readme_table import LABELS, figure, ratio  # noqa: E402  (beside this file)

NUVRA = "#c0392b"
PEER = "#7f8c8d"


def compared(report: dict) -> list[dict]:
    """The figures with a best peer (the first / last ten appends are parts of
    the W4 mean, not figures of their own)."""
    return [m for m in report["metrics"] if m["best_peer"]]


def title_of(report: dict) -> str:
    s = report["setting"]
    return (f"nuvra and its peers, {report['date'][:10]}, {report['cpus']} cores, median of {s['reps']} repetitions; "
            f"W1 {s['w1_mib']} MiB float32, W2 {s['w2_reads']} region reads, W3 {s['w3_datasets']} datasets, "
            f"W4 {s['w4_appends']} appends\nratio > 1: nuvra ahead of its best peer (times: peer / nuvra; "
            f"rates: nuvra / peer)")


def draw(report: dict, out: Path) -> None:
    rows = compared(report)
    systems = report["systems"]
    cols = 4
    lines = math.ceil(len(rows) / cols)
    fig, axes = plt.subplots(lines, cols, figsize=(4.4 * cols, 2.9 * lines + 0.6), squeeze=False)
    for ax, row in zip(axes.flat, rows):
        names = [n for n in systems if n in row["median"]]
        vals = [row["median"][n] for n in names]
        y = list(range(len(names)))[::-1]
        ax.barh(y, vals, color=[NUVRA if n == "nuvra" else PEER for n in names])
        ax.set_yticks(y, names)
        # Figures that span orders of magnitude (statistics from a sidecar
        # against a read of the whole array) need a log axis to show them all.
        if min(vals) > 0 and max(vals) / min(vals) > 30:
            ax.set_xscale("log")
        for yi, v in zip(y, vals):
            ax.text(v, yi, f" {figure(v)}", va="center", fontsize=8)
        ax.set_xlim(right=ax.get_xlim()[1] * (3 if ax.get_xscale() == "log" else 1.25))
        better = "higher is better" if row["higher_is_better"] else "lower is better"
        title = LABELS.get(row["metric"], row["metric"])
        title = textwrap.fill(f"{title} ({row['metric'].rsplit(' ', 1)[1]})", 44)
        ax.set_title(f"{title}\n{better}; ratio to {row['best_peer']}: {ratio(row['ratio'])}", fontsize=9)
        ax.tick_params(labelsize=8)
    for ax in list(axes.flat)[len(rows):]:
        ax.axis("off")
    fig.suptitle(title_of(report), fontsize=10)
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    plt.close(fig)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("results", help="the JSON file of peers.py --json")
    ap.add_argument("-o", "--out", default=str(Path(__file__).with_name("results.png")), help="PNG to write")
    a = ap.parse_args()
    draw(json.loads(Path(a.results).read_text()), Path(a.out))
    print(f"wrote {a.out}")


if __name__ == "__main__":
    main()
