"""Borrow clashes as data: one member call held inside its blocking section
(pause.run_paused) while probe expressions run against the same objects."""

import json
import textwrap

from pause import run_paused

SCRIPT = """
import json, sys
import numpy as np
from nuvra._nuvra import Nuvra, DatasetView
root = os.path.join(os.environ["NUVRA_TEST_DIR"], "store")
{setup}

def shown(f):
    try:
        return "ok: " + repr(f())
    except Exception as e:
        return type(e).__name__ + ": " + (str(e.args[0]) if e.args else "")

with paused(lambda: {blocked}) as result:
    probes = [shown(lambda p=p: eval(p)) for p in {probes!r}]
blocked = ("ok: " + repr(result["value"])) if "value" in result else (
    type(result["error"]).__name__ + ": " + str(result["error"]))
print(json.dumps({{"probes": probes, "blocked": blocked}}))
"""


def paused_call(member, setup, blocked, probes):
    """Runs `blocked` paused inside `member`, evaluates each probe meanwhile;
    returns {"probes": [...], "blocked": ...} as "ok: <repr>" or "<Error>: <text>"."""
    script = SCRIPT.format(setup=textwrap.dedent(setup), blocked=blocked, probes=list(probes))
    return json.loads(run_paused(member, script).strip().splitlines()[-1])
