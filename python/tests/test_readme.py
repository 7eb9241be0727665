"""The README's Python blocks run as written, and its Performance section is
what bench/peers/readme_table.py makes of the results file kept beside it."""

from __future__ import annotations

import contextlib
import importlib.util
import io
import json
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
# A block preceded by this comment line is only compiled (it needs outside services).
NOT_RUN = "<!-- test_readme: not run"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)
# Absolute example places such as "/data/runs", moved below the test's directory.
PLACE = re.compile(r"\"(/data/[^\"]*)\"")
# print(...)  # what it prints
PRINTED = re.compile(r"^\s*print\(.*\)\s+# (.*)$")


def blocks() -> list[tuple[int, str, bool]]:
    text = README.read_text()
    found = []
    for m in BLOCK.finditer(text):
        before = text[: m.start()].rstrip("\n").rsplit("\n", 1)[-1]
        line = text.count("\n", 0, m.start()) + 1
        found.append((line, m.group(1), not before.startswith(NOT_RUN)))
    return found


BLOCKS = blocks()


def test_readme_has_a_python_block_to_run():
    assert any(run for _, _, run in BLOCKS)


@pytest.mark.parametrize("line, code, run", BLOCKS, ids=[f"line{line}" for line, _, _ in BLOCKS])
def test_python_block_runs_as_written(tmp_path, line, code, run):
    compiled = compile(PLACE.sub(lambda m: repr(str(tmp_path) + m.group(1)), code), f"README.md:{line}", "exec")
    if not run:
        return
    expected = [m.group(1) for m in map(PRINTED.match, code.splitlines()) if m]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compiled, {"__name__": "readme"})
    # Every print of a run block says in its comment what it prints.
    assert out.getvalue().splitlines() == expected


def load_table_maker():
    spec = importlib.util.spec_from_file_location("readme_table", ROOT / "bench" / "peers" / "readme_table.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_performance_section_is_made_from_the_results_file():
    maker = load_table_maker()
    results = json.loads((ROOT / "bench" / "peers" / "results.json").read_text())
    text = README.read_text()
    assert text.count(maker.BEGIN) == 1 and text.count(maker.END) == 1
    section = text.split(maker.BEGIN)[1].split(maker.END)[0]
    assert section.strip() == maker.markdown(results).strip()
    assert (ROOT / maker.PICTURE).stat().st_size > 0
