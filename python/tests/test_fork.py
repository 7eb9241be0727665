"""A process that forks after the engine ran parallel work keeps working in
the child: the child gets its own thread pool on first use."""

import os
import signal
import time

import numpy as np
import pytest

from nuvra._nuvra import Nuvra


def wait_child(pid, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the forked child hung")


@pytest.mark.parametrize("reuse_store", [True, False], ids=["same store", "new store"])
def test_parallel_read_after_fork(tmp_path, reuse_store):
    path = str(tmp_path / "s")
    s = Nuvra.create(path)
    names = [f"d{i}" for i in range(16)]
    for i, n in enumerate(names):
        v = s.create_dataset(n)
        v.define_array("a", "int64", ["x"], [64], [8])
        v.write_array("a", [0], np.arange(64, dtype=np.int64) + i)
    s.flush()
    expected = np.stack([np.arange(64) + i for i in range(16)])
    # Parallel reads in the parent start its pool.
    assert np.array_equal(s.read_array_across_stacked("a", names), expected)
    assert len(s.read_array_across("a", names)) == 16

    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            signal.alarm(30)
            store = s if reuse_store else Nuvra.open(path)
            ok = np.array_equal(store.read_array_across_stacked("a", names), expected)
            ok = ok and all(np.array_equal(r, expected[i]) for i, r in enumerate(store.read_array_across("a", names)))
            code = 0 if ok else 2
        finally:
            os._exit(code)
    assert wait_child(pid) == 0
    # The parent's pool still works.
    assert np.array_equal(s.read_array_across_stacked("a", names), expected)
