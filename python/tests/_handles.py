"""Processes of the several-handles tests, run as
``python _handles.py <role> <args...>``.

Roles:
  writer <root> <ctl> <readers> <steps> <seconds>
      One handle. Waits for <readers> ready files in <ctl>, then per step
      writes one dataset whole with a new generation, flushes and prints
      ``{"ack": [ds, gen]}``; every COMPACT_EVERY-th step it compacts and
      prints ``{"compacted": step}``. Ends with ``{"end": ...}``.
  reader <root> <ctl> <index> <seed>
      One handle opened at once; reads a row of the first dataset (which
      opens the array file), makes its ready file, waits for the writer's
      first compaction, then reads random regions of random datasets until
      the writer's done file appears; prints one summary of what it read.
  racer <root> <dataset> <rounds> <seed>
      Per round: opens the store and reads <dataset>: prints ``{"lost": gen}``
      when it holds neither what the last acknowledged flush wrote nor what a
      failed one since did, ``{"stats": [...]}`` when it holds the former
      and its statistics do not describe that; writes it whole with a new
      generation and flushes; prints ``{"ack": [ds, gen]}`` or
      ``{"failed": [gen, [type, message]]}``. A last round only checks.
  other <root>
      One handle serving requests: each stdin line is JSON Python source run
      with ``h`` (the handle), ``np``, ``Nuvra`` and ``out`` in scope; the
      reply line is ``{"out": out}`` or ``{"error": [type, message]}``.

Every role ends itself when it runs past its own deadline: exit code 3
between calls, or faulthandler's traceback and exit inside a stuck call.
"""

import faulthandler
import json
import os
import random
import sys
import time
from collections import Counter

import numpy as np

from nuvra._nuvra import Nuvra

DATASETS = 8
SHAPE = (1024, 512)
CHUNK = (128, 512)
COMPACT_EVERY = 5
DEADLINE = 120
# Every value holds its dataset and generation in its high bits over one
# fixed random low word: blocks of any dataset and generation compress to
# about the same size, and too poorly for a reader to hold a whole file
# after its first read.
LOW = np.random.default_rng(7).integers(0, 1 << 32, SHAPE, dtype=np.int64)


def name(ds):
    return f"d{ds}"


def block(ds, gen):
    return (ds << 48) + (gen << 32) + LOW


def identify(got, y0, rows):
    """(ds, gen) when `got` is rows y0.. of one dataset's one generation, else None."""
    if got.shape != (rows, SHAPE[1]):
        return None
    first = int(got[0, 0])
    ds, gen = first >> 48, (first >> 32) & 0xFFFF
    if not np.array_equal(got, block(ds, gen)[y0 : y0 + rows]):
        return None
    return ds, gen


def expected_stats(values, fill=-1):
    """What array_stats reports of an array holding `values` whole."""
    kept = values[values != fill]
    return {
        "row_count": int(values.size),
        "null_count": int(values.size - kept.size),
        "min": kept.min().item() if kept.size else None,
        "max": kept.max().item() if kept.size else None,
    }


def make_store(root, codec="zstd"):
    """The initial state: every dataset holds generation 0."""
    with Nuvra.create(root, codec) as store:
        for ds in range(DATASETS):
            view = store.create_dataset(name(ds))
            view.define_array("a", "int64", ["y", "x"], list(SHAPE), list(CHUNK), -1)
            view.write_array("a", [0, 0], block(ds, 0))
        store.flush()
        store.compact()


def emit(obj):
    print(json.dumps(obj), flush=True)


def described(e):
    return [type(e).__name__, str(e)]


def wait_for(path, deadline):
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(f"{path} never appeared")
        time.sleep(0.005)


def writer(root, ctl, readers, steps, seconds):
    deadline = time.monotonic() + DEADLINE
    try:
        store = Nuvra.open(root)
        for i in range(int(readers)):
            wait_for(os.path.join(ctl, f"ready.{i}"), deadline)
        stop = time.monotonic() + float(seconds)
        step = 0
        # Two compactions at least, however slow the machine.
        while step < int(steps) and (step < 2 * COMPACT_EVERY or time.monotonic() < stop):
            ds, gen = step % DATASETS, step + 1
            store.open_dataset(name(ds)).write_array("a", [0, 0], block(ds, gen))
            store.flush()
            emit({"ack": [ds, gen]})
            step += 1
            if step % COMPACT_EVERY == 0:
                store.compact()
                emit({"compacted": step})
                if step == COMPACT_EVERY:
                    open(os.path.join(ctl, "compacted"), "w").close()
        store.close()
        emit({"end": step})
    except Exception as e:  # the test fails on any writer error
        emit({"error": described(e)})
    finally:
        open(os.path.join(ctl, "done"), "w").close()


def reader(root, ctl, index, seed):
    deadline = time.monotonic() + DEADLINE
    rng = random.Random(int(seed))
    store = Nuvra.open(root)
    views = [store.open_dataset(name(ds)) for ds in range(DATASETS)]
    seen, errors, wrong = Counter(), Counter(), []
    reads = 0
    done = os.path.join(ctl, "done")
    # The first read opens the array file and decodes the start of its first
    # block only; the others begin once the writer has compacted.
    pinned = identify(views[0].read_array("a", [0, 0], [1, SHAPE[1]]), 0, 1)
    if pinned is None or pinned[0] != 0:
        wrong.append(["pin", pinned])
    else:
        seen[json.dumps(pinned)] += 1
    open(os.path.join(ctl, f"ready.{index}"), "w").close()
    while not (os.path.exists(os.path.join(ctl, "compacted")) or os.path.exists(done)):
        if time.monotonic() > deadline:
            emit({"overrun": reads})
            sys.exit(3)
        time.sleep(0.005)
    while True:
        finished = os.path.exists(done)
        if time.monotonic() > deadline:
            emit({"overrun": reads})
            sys.exit(3)
        ds = rng.randrange(DATASETS)
        y0 = rng.randrange(SHAPE[0])
        rows = rng.randint(1, SHAPE[0] - y0)
        reads += 1
        try:
            got = views[ds].read_array("a", [y0, 0], [rows, SHAPE[1]])
        except Exception as e:
            errors[json.dumps(described(e))] += 1
        else:
            found = identify(got, y0, rows)
            if found is None or found[0] != ds:
                wrong.append([ds, y0, rows, list(got.shape), [int(v) >> 32 for v in np.unique(got >> 32)[:4]]])
            else:
                seen[json.dumps(found)] += 1
        if finished:  # one read after the writer ended, then stop
            break
    try:
        store.close()
        closed = None
    except Exception as e:
        closed = described(e)
    emit({
        "reads": reads,
        "seen": [json.loads(k) + [n] for k, n in seen.items()],
        "errors": [json.loads(k) + [n] for k, n in errors.items()],
        "wrong": wrong[:20],
        "wrong_count": len(wrong),
        "close": closed,
    })


def racer(root, dataset, rounds, seed):
    deadline = time.monotonic() + DEADLINE
    ds = int(dataset)
    rng = random.Random(int(seed))
    # Nobody else writes this dataset: whatever the other racers do, it holds
    # what this racer's last acknowledged flush wrote, with statistics that
    # describe it, or what a failed flush since left behind.
    acked, tried = block(ds, 0), []
    for r in range(int(rounds) + 1):
        if time.monotonic() > deadline:
            emit({"overrun": r})
            sys.exit(3)
        gen, values = r + 1, None
        try:
            store = Nuvra.open(root)
            view = store.open_dataset(name(ds))
            held = view.read_array("a")
            if np.array_equal(held, acked):
                stats = view.array_stats("a")
                if stats != expected_stats(acked):
                    emit({"stats": [gen - 1, stats, expected_stats(acked)]})
            elif not any(np.array_equal(held, t) for t in tried):
                emit({"lost": gen - 1})
            if r == int(rounds):
                break
            values = block(ds, gen)
            values[rng.randrange(SHAPE[0]), :] = -1  # one row of nulls
            view.write_array("a", [0, 0], values)
            store.flush()
        except Exception as e:
            emit({"failed": [gen, described(e)]})
            if values is not None:
                tried.append(values)
        else:
            emit({"ack": [ds, gen]})
            acked, tried = values, []
            store.close()


def other(root):
    store = Nuvra.open(root)
    scope = {"h": store, "np": np, "Nuvra": Nuvra}
    for line in sys.stdin:
        scope["out"] = None
        try:
            exec(json.loads(line), scope)
            reply = {"out": scope["out"]}
        except Exception as e:
            reply = {"error": described(e)}
        emit(reply)
    store.close()


if __name__ == "__main__":
    faulthandler.dump_traceback_later(DEADLINE + 30, exit=True)
    role, *args = sys.argv[1:]
    {"writer": writer, "reader": reader, "racer": racer, "other": other}[role](*args)
