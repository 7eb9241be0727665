"""Several handles on one local store: a reader's close never erases what a
writer flushed meanwhile, and of two writers the second gets an error
instead of overwriting the first."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from nuvra._nuvra import Nuvra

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
