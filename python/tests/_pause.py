"""Borrow clashes made deterministic: a member call held inside its blocking
section (the extension's test pause hook, a FIFO) while other calls probe
the same object from another thread. Runs in a child process, since the hook
is read at import."""

import json
import os
import subprocess
import sys
import textwrap

CHILD = r"""
import json, sys, threading
import numpy as np
from nuvra._nuvra import Nuvra, DatasetView
root, fifo = sys.argv[1], sys.argv[2]
SETUP
result = {}

def shown(f):
    try:
        return "ok: " + repr(f())
    except Exception as e:
        return type(e).__name__ + ": " + (str(e.args[0]) if e.args else "")

def run():
    result["blocked"] = shown(lambda: BLOCKED)

t = threading.Thread(target=run)
t.start()
w = open(fifo, "w")  # returns once the blocked call is inside, holding its borrow
result["probes"] = [shown(lambda p=p: eval(p)) for p in PROBES]
w.close()
t.join()
print(json.dumps(result))
"""


def paused_call(tmp_path, member, setup, blocked, probes):
    fifo = str(tmp_path / "pause.fifo")
    os.mkfifo(fifo)
    script = (
        CHILD.replace("SETUP", textwrap.dedent(setup))
        .replace("BLOCKED", blocked)
        .replace("PROBES", repr(list(probes)))
    )
    env = dict(os.environ, NUVRA_TEST_PAUSE=f"{member}={fifo}")
    proc = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "store"), fifo],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])
