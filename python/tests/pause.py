"""Runs a script in a subprocess whose blocking calls of one member pause.

The extension's test-only hook (NUVRA_TEST_PAUSE="<Class.member>=<fifo>") makes
every blocking call of that member wait, with the interpreter lock released and
its borrow held, until the FIFO's writer closes it. Inside the script,
``with paused(fn) as result:`` runs ``fn`` in a thread and enters only once
``fn`` is paused inside the member; leaving the block lets it finish, and
``result`` then holds "value" or "error".
"""

import os
import subprocess
import sys
import tempfile
import textwrap

PRELUDE = '''
import contextlib, errno, os, threading, time

_FIFO = os.environ["NUVRA_TEST_PAUSE"].split("=", 1)[1]


@contextlib.contextmanager
def paused(fn):
    result = {}

    def run():
        try:
            result["value"] = fn()
        except BaseException as e:
            result["error"] = e

    t = threading.Thread(target=run)
    t.start()
    deadline = time.monotonic() + 60
    while True:
        try:
            fd = os.open(_FIFO, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            if not t.is_alive():
                raise AssertionError("the call ended without pausing: %r" % (result,))
            if time.monotonic() > deadline:
                raise AssertionError("the call never paused")
            time.sleep(0.001)
    try:
        yield result
    finally:
        os.close(fd)
        t.join()
'''


def run_paused(member, script, timeout=120):
    """Runs ``script`` with ``member`` (e.g. "Nuvra.flush") pausing; returns stdout."""
    with tempfile.TemporaryDirectory() as d:
        fifo = os.path.join(d, "pause")
        os.mkfifo(fifo)
        env = dict(os.environ, NUVRA_TEST_PAUSE=f"{member}={fifo}", NUVRA_TEST_DIR=d)
        code = PRELUDE + textwrap.dedent(script)
        proc = subprocess.run(
            [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout
        )
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return proc.stdout
