"""Several handles on one local store: a reader's close never erases what a
writer flushed meanwhile, and of two writers the second gets an error
instead of overwriting the first. A handle left behind by another process's
flush, deletion or compaction fails with a clear error and never reads
another dataset's values; statistics and names stay right after races and
after a flush killed before its metadata write."""

import json
import os
import re
import select
import subprocess
import sys
import textwrap
import time
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

import _handles
from nuvra._nuvra import Nuvra

HANDLES = Path(__file__).with_name("_handles.py")
# The conflict errors of a flush or compaction by a handle another one overtook.
CONFLICT = (
    r"the store was changed by another writer since this handle read it"
    r"|was committed by another writer since this handle read the array file"
    r"|was compacted or replaced by another handle since this handle opened it"
)
# The one error a stale reader may get.
STALE_READ = "was compacted or replaced by another handle since this handle opened it"

READER = textwrap.dedent(
    """
    import sys
    from nuvra._nuvra import Nuvra

    with Nuvra.open(sys.argv[1]) as store:
        names = store.list_datasets()
        for name in names:
            store.open_dataset(name).read_array("a")
        print("read", ",".join(names), flush=True)
        sys.stdin.readline()
    print("closed", flush=True)
    """
)

WRITER = textwrap.dedent(
    """
    import sys
    import numpy as np
    from nuvra._nuvra import Nuvra

    with Nuvra.open(sys.argv[1]) as store:
        ds = store.create_dataset("from_B")
        ds.define_array("b", "int32", ["x"], [3])
        ds.write_array("b", [0], np.array([7, 8, 9], dtype=np.int32))
        store.flush()
    """
)


def put(store, name, array, values):
    ds = store.create_dataset(name)
    ds.define_array(array, "int32", ["x"], [len(values)])
    ds.write_array(array, [0], np.array(values, dtype=np.int32))


@pytest.fixture(params=["empty", "existing"])
def root(request, tmp_path):
    """A store directory: empty (no metadata file yet), or holding dataset "old"."""
    path = tmp_path / "s"
    path.mkdir()
    if request.param == "existing":
        with Nuvra.create(str(path)) as store:
            put(store, "old", "a", [1, 2, 3, 4])
    return path


def test_a_readers_close_keeps_what_another_process_flushed_meanwhile(root):
    before = Nuvra.open(str(root)).list_datasets()
    reader = subprocess.Popen(
        [sys.executable, "-c", READER, str(root)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        assert reader.stdout.readline().rstrip("\n") == "read " + ",".join(before)
        subprocess.run([sys.executable, "-c", WRITER, str(root)], check=True, timeout=60)
        out, _ = reader.communicate("\n", timeout=60)
    finally:
        reader.kill()
    assert reader.returncode == 0
    assert out.strip() == "closed"

    store = Nuvra.open(str(root))
    assert store.list_datasets() == before + ["from_B"]
    assert store.open_dataset("from_B").read_array("b").tolist() == [7, 8, 9]


def test_the_second_of_two_writers_gets_an_error_and_overwrites_nothing(root):
    before = Nuvra.open(str(root)).list_datasets()
    first, second = Nuvra.open(str(root)), Nuvra.open(str(root))
    put(first, "from_A", "x", [1, 2])
    put(second, "from_B", "y", [3, 4])
    first.flush()
    with pytest.raises(
        RuntimeError,
        match=r"^object store error: the store was changed by another writer since this handle read it "
        r"\(nuvra\.json is another version\); reopen it and apply the change again$",
    ):
        second.flush()

    store = Nuvra.open(str(root))
    assert store.list_datasets() == before + ["from_A"]
    assert store.open_dataset("from_A").read_array("x").tolist() == [1, 2]
    # Applied again on a fresh handle, the change goes through.
    again = Nuvra.open(str(root))
    put(again, "from_B", "y", [3, 4])
    again.flush()
    assert Nuvra.open(str(root)).list_datasets() == before + ["from_A", "from_B"]


class Other:
    """A handle on `root` opened in another process, run one source at a time."""

    def __init__(self, root):
        self.proc = subprocess.Popen(
            [sys.executable, str(HANDLES), "other", str(root)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )

    def __call__(self, source, timeout=60):
        """Runs `source` with `h` the other handle; returns what it left in `out`."""
        self.proc.stdin.write(json.dumps(textwrap.dedent(source)) + "\n")
        self.proc.stdin.flush()
        if not select.select([self.proc.stdout], [], [], timeout)[0]:
            self.proc.kill()
            pytest.fail(f"the other process hung on {source!r}")
        line = self.proc.stdout.readline()
        assert line, f"the other process ended on {source!r}"
        reply = json.loads(line)
        assert "error" not in reply, (source, reply["error"])
        return reply["out"]

    def close(self, timeout=60):
        self.proc.stdin.close()
        try:
            assert self.proc.wait(timeout=timeout) == 0
        finally:
            self.proc.kill()


@pytest.fixture
def other():
    """Starts Other handles; any left running at the end is killed."""
    started = []

    def start(root):
        started.append(Other(root))
        return started[-1]

    yield start
    for o in started:
        o.proc.kill()
        o.proc.wait()


def values_of(store):
    """{dataset: values of its array "a"} of every dataset of `store`."""
    return {n: store.open_dataset(n).read_array("a").tolist() for n in store.list_datasets()}


def int64(values):
    return np.array(values, dtype=np.int64)


STALE = [
    pytest.param(
        """
        h.open_dataset("D").write_array("a", [0], np.array([5, 6, 7, 8]))
        h.flush()
        h.compact()
        """,
        {"D": [5, 6, 7, 8]},
        """
        h.open_dataset("D").write_array("a", [0], np.array([9, 10, 11, 12]))
        h.flush()
        """,
        {"D": [9, 10, 11, 12]},
        id="written and compacted",
    ),
    pytest.param(
        """
        h.delete_dataset("D")
        h.flush()
        h.compact()
        """,
        {},
        """
        d = h.create_dataset("D")
        d.define_array("a", "int64", ["x"], [6], None, -5)
        out = d.read_array("a").tolist()
        d.write_array("a", [0], np.array([1, 2, 3, 4, 5, 6]))
        h.flush()
        """,
        {"D": [1, 2, 3, 4, 5, 6]},
        id="deleted and compacted",
    ),
    pytest.param(
        """
        h.delete_dataset("D")
        h.flush()
        d = h.create_dataset("D")
        d.define_array("a", "int64", ["x"], [4], None, -5)
        d.write_array("a", [0], np.array([20, 21, 22, 23]))
        h.flush()
        """,
        {"D": [20, 21, 22, 23]},
        """
        h.open_dataset("D").write_array("a", [2], np.array([24, 25]))
        h.flush()
        """,
        {"D": [20, 21, 24, 25]},
        id="deleted and created again",
    ),
    pytest.param(
        """
        h.delete_dataset("D")
        h.flush()
        d = h.create_dataset("D")
        d.define_array("a", "int64", ["x"], [4], None, -5)
        d.write_array("a", [0], np.array([20, 21, 22, 23]))
        h.flush()
        h.compact()
        """,
        {"D": [20, 21, 22, 23]},
        """
        h.open_dataset("D").write_array("a", [2], np.array([24, 25]))
        h.flush()
        """,
        {"D": [20, 21, 24, 25]},
        id="deleted, created again and compacted",
    ),
]


@pytest.mark.parametrize("change, seen, again, final", STALE)
def test_a_handle_another_process_overtook_fails_and_damages_nothing(tmp_path, other, change, seen, again, final):
    root = tmp_path / "s"
    with Nuvra.create(str(root)) as store:
        for name, values in (("D", [1, 2, 3, 4]), ("E", [7, 7, 7, 7])):
            d = store.create_dataset(name)
            d.define_array("a", "int64", ["x"], [4], None, -1)
            d.write_array("a", [0], int64(values))
    stale = Nuvra.open(str(root))
    assert stale.open_dataset("D").read_array("a").tolist() == [1, 2, 3, 4]
    h1 = other(root)
    h1(change)

    stale.open_dataset("D").write_array("a", [0], int64([90, 91, 92, 93]))
    with pytest.raises(RuntimeError, match=CONFLICT):
        stale.flush()
    assert values_of(Nuvra.open(str(root))) == {"E": [7, 7, 7, 7], **seen}

    # The handle that changed the store goes on; the name is usable again.
    fill = h1(again)
    if "D" not in seen:
        assert fill == [-5] * 6
    h1.close()
    fresh = Nuvra.open(str(root))
    assert values_of(fresh) == {"E": [7, 7, 7, 7], **final}
    for name in fresh.list_datasets():
        view = fresh.open_dataset(name)
        assert view.array_stats("a") == _handles.expected_stats(view.read_array("a"))


@pytest.mark.parametrize("compact_first", [False, True], ids=["", "compacted first"])
@pytest.mark.parametrize(
    "dtype, shape, fill, new",
    [
        ("int64", [4], -9, [11, 12, 13, 14]),
        ("int64", [6], -9, [11, 12, 13, 14, 15, 16]),
        ("float32", [3, 2], 0.5, [[1.5, 2.5], [3.5, 4.5], [5.5, 6.5]]),
    ],
    ids=["same schema", "other shape", "other type"],
)
def test_a_name_whose_flush_was_killed_before_its_metadata_is_defined_again(
    tmp_path, dtype, shape, fill, new, compact_first
):
    root = tmp_path / "s"
    with Nuvra.create(str(root)) as store:
        kept = store.create_dataset("K")
        kept.define_array("a", "int64", ["x"], [4], None, -1)
        kept.write_array("a", [0], int64([7, 8, 9, 10]))
    metadata = (root / "nuvra.json").read_bytes()
    with Nuvra.open(str(root)) as store:
        d = store.create_dataset("D")
        d.define_array("a", "int64", ["x"], [4], None, -1)
        d.write_array("a", [0], int64([1, 2, 3, 4]))
    # The array file holds D's record; the metadata file is as before the flush.
    (root / "nuvra.json").write_bytes(metadata)
    if compact_first:
        Nuvra.open(str(root)).compact()

    store = Nuvra.open(str(root))
    assert store.list_datasets() == ["K"]
    d = store.create_dataset("D")
    d.define_array("a", dtype, ["x", "y"][: len(shape)], shape, None, fill)
    assert d.read_array("a").tolist() == np.full(shape, fill, dtype=dtype).tolist()
    d.write_array("a", [0] * len(shape), np.array(new, dtype=dtype))
    assert d.read_array("a").tolist() == new
    store.flush()
    for step in ("reopened", "compacted"):
        if step == "compacted":
            Nuvra.open(str(root)).compact()
        again = Nuvra.open(str(root))
        assert again.list_datasets() == ["K", "D"], step
        view = again.open_dataset("D")
        assert view.read_array("a").tolist() == new, step
        assert view.array_stats("a") == _handles.expected_stats(view.read_array("a"), fill), step
        assert again.open_dataset("K").read_array("a").tolist() == [7, 8, 9, 10], step


def replace_file(path, data, spare):
    """Puts `data` at `path` as a new file, as a writer of the store does
    (written first at `spare`, outside the store)."""
    spare.write_bytes(data)
    os.replace(spare, path)


@pytest.mark.parametrize(
    "written, flushes",
    [(["a/data.stats"], True), (["a/data.stats", "nuvra.json"], False)],
    ids=["the other's statistics written", "the other's statistics and metadata written"],
)
def test_statistics_one_flush_wrote_survive_a_handle_opened_inside_that_flush(tmp_path, other, written, flushes):
    """Handle B opens while A's flush has committed A's delta but not yet
    written A's statistics (and metadata); then A writes them, then B flushes."""
    root = tmp_path / "s"
    with Nuvra.create(str(root)) as store:
        for name, values in (("A", [1, 2, 3, 4, 5, 6]), ("B", [11, 12, 13, 14, 15, 16])):
            d = store.create_dataset(name)
            d.define_array("a", "int64", ["x"], [6], [2], -1)
            d.write_array("a", [0], int64(values))
    files = ["nuvra.json", "a/data.stats"]
    before = {f: (root / f).read_bytes() for f in files}
    a = other(root)
    a("""
      h.open_dataset("A").write_array("a", [0], np.array([-1, 20, 30, 40, 50, -1]))
      h.flush()
      """)
    a.close()
    after = {f: (root / f).read_bytes() for f in files}
    assert after != before

    for f in files:
        replace_file(root / f, before[f], tmp_path / "spare")
    b = Nuvra.open(str(root))
    b.open_dataset("B").write_array("a", [0], int64([-1, -1, 33, 34, 35, 36]))
    for f in written:
        replace_file(root / f, after[f], tmp_path / "spare")
    try:
        b.flush()
        failed = None
    except RuntimeError as e:
        failed = str(e)

    fresh = Nuvra.open(str(root))
    for name in ("A", "B"):
        view = fresh.open_dataset(name)
        assert view.array_stats("a") == _handles.expected_stats(view.read_array("a")), name
    if flushes:
        assert failed is None
        expected = {"A": [-1, 20, 30, 40, 50, -1], "B": [-1, -1, 33, 34, 35, 36]}
    else:
        assert failed is not None and re.search(CONFLICT, failed), failed
        expected = {"A": [-1, 20, 30, 40, 50, -1], "B": [11, 12, 13, 14, 15, 16]}
    assert values_of(fresh) == expected


def start(tmp_path, label, *args):
    out = tmp_path / f"{label}.out"
    with open(out, "w") as f:
        proc = subprocess.Popen([sys.executable, str(HANDLES), *map(str, args)], stdout=f)
    return label, proc, out


def run_all(started, timeout):
    """Waits for every process; on overrun kills them all and fails.
    Returns {label: [parsed output lines]}."""
    deadline = time.monotonic() + timeout
    try:
        for label, proc, _ in started:
            try:
                proc.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pytest.fail(f"{label} ran past the watchdog's {timeout} s")
    finally:
        for _, proc, _ in started:
            proc.kill()
            proc.wait()
    for label, proc, out in started:
        assert proc.returncode == 0, f"{label} exited with {proc.returncode}: {out.read_text()[-2000:]}"
    return {label: [json.loads(line) for line in out.read_text().splitlines()] for label, _, out in started}


def test_processes_racing_flushes_into_one_array_file_keep_its_statistics(tmp_path):
    """Four processes each write their own dataset of one array file and
    flush, 30 times, each time through a new handle; after each acknowledged flush its
    dataset keeps those values and statistics that describe them (checked by
    the process itself before its next write). Holds on every run; finds a
    lost statistics update when the race hits it."""
    root = tmp_path / "s"
    root.mkdir()
    _handles.make_store(str(root))
    got = run_all([start(tmp_path, f"racer{ds}", "racer", root, ds, 30, ds) for ds in range(4)], timeout=120)

    faults = []
    for label, lines in got.items():
        for line in lines:
            if "failed" in line:
                kind, text = line["failed"][1]
                if kind != "RuntimeError" or not re.search(CONFLICT, text):
                    faults.append((label, "not a conflict error", line["failed"]))
            elif "stats" in line:
                faults.append((label, "statistics of another state", line["stats"]))
            elif "lost" in line:
                faults.append((label, "acknowledged write lost", line["lost"]))
            elif "ack" not in line:
                faults.append((label, line))
    assert not faults, "\n".join(map(str, faults[:20]))


def snapshots(history):
    """Every state the writer's acknowledged writes passed through, as {ds: gen}."""
    state = {ds: 0 for ds in range(_handles.DATASETS)}
    yield dict(state)
    for ds, gen in history:
        state[ds] = gen
        yield dict(state)


# Uncompressed blocks of a rewritten file lie where the old ones lay: a stale
# read there gives well-formed values, not a decoding error.
@pytest.mark.parametrize("codec", ["zstd", "none"])
def test_long_lived_readers_of_other_processes_under_a_compacting_writer(tmp_path, codec):
    """One writer flushes and compacts; three readers, each with one handle
    opened before the writer began, read what that handle saw or get the
    clear error: never another dataset's values, another state's or damage."""
    root, ctl = tmp_path / "s", tmp_path / "ctl"
    root.mkdir()
    ctl.mkdir()
    _handles.make_store(str(root), codec)
    started = [start(tmp_path, f"reader{i}", "reader", root, ctl, i, i) for i in range(3)]
    started.append(start(tmp_path, "writer", "writer", root, ctl, 3, 150, 20))
    got = run_all(started, timeout=150)

    writer = got.pop("writer")
    acked = [tuple(line["ack"]) for line in writer if "ack" in line]
    assert [line for line in writer if not ({"ack", "compacted"} & line.keys())] == [{"end": len(acked)}]
    assert sum("compacted" in line for line in writer) >= 2
    states = list(snapshots(acked))

    faults = []
    for label, (summary,) in got.items():
        faults += [(label, "wrong values", w) for w in summary["wrong"]]
        if summary["wrong_count"] > len(summary["wrong"]):
            faults.append((label, "wrong values", summary["wrong_count"]))
        # Other errors, each kind once (object sizes and numbers vary).
        kinds = Counter()
        for kind, text, n in summary["errors"]:
            if kind != "RuntimeError" or STALE_READ not in text:
                kinds[f"{kind}: {re.sub(r'[0-9]+', 'N', text)}"] += n
        faults += [(label, "error", k, n) for k, n in kinds.items()]
        if summary["close"] is not None:
            faults.append((label, "close", summary["close"]))
        view = {}
        for ds, gen, _ in summary["seen"]:
            if view.setdefault(ds, gen) != gen:
                faults.append((label, f"d{ds} read as generations {view[ds]} and {gen}"))
        # What one handle reads is one state of the store.
        if not any(all(state[ds] == gen for ds, gen in view.items()) for state in states):
            faults.append((label, "no state of the store", view))
    assert not faults, "\n".join(map(str, faults[:20]))

    fresh = Nuvra.open(str(root))
    last = states[-1]
    for ds in range(_handles.DATASETS):
        v = fresh.open_dataset(_handles.name(ds))
        assert np.array_equal(v.read_array("a"), _handles.block(ds, last[ds])), ds
        assert v.array_stats("a") == _handles.expected_stats(_handles.block(ds, last[ds])), ds


def _delete(store):
    store.delete_dataset("a")


def _recreate(store):
    store.delete_dataset("a")
    ds = store.create_dataset("a")
    ds.define_array("x", "int32", ["n"], [7])
    ds.write_array("x", [0], np.arange(7, dtype=np.int32))


@pytest.mark.parametrize(
    "change, what",
    [(_delete, "deleted or re-created"), (_recreate, "re-created")],
    ids=["deleted", "recreated"],
)
@pytest.mark.parametrize(
    "call",
    [lambda ds: ds.read_array("x"), lambda ds: ds.read_array("x", [0, 0], [1, 1]), lambda ds: ds.array_stats("x")],
    ids=["read_array", "read_region", "array_stats"],
)
def test_view_of_a_dataset_another_handle_changed_says_to_reopen(tmp_path, change, what, call):
    """A view whose dataset another handle deleted or re-created (as int32 [7]
    where it read float32 [10, 12]) fails with RuntimeError saying so, never
    "array not found" or the new array's statistics; reopened, it is the new
    state."""
    path = str(tmp_path / "s")
    with Nuvra.create(path) as store:
        ds = store.create_dataset("a")
        ds.define_array("x", "float32", ["r", "c"], [10, 12])
        ds.write_array("x", [0, 0], np.ones((10, 12), dtype=np.float32))
        put(store, "keep", "x", [5])
    stale = Nuvra.open(path)
    view = stale.open_dataset("a")
    with Nuvra.open(path) as other:
        change(other)
    message = rf"dataset 'a' was {what} by another handle since this handle read the store's metadata .*; reopen the store"
    with pytest.raises(RuntimeError, match=message):
        call(view)
    assert stale.open_dataset("keep").read_array("x").tolist() == [5]
    stale = Nuvra.open(path)
    assert stale.dataset_exists("a") == (change is _recreate)
