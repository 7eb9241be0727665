"""The repaired wheel installs into a fresh virtual environment and works there."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(
    os.environ.get("NUVRA_WHEEL_TEST") != "1",
    reason="builds a wheel; set NUVRA_WHEEL_TEST=1 (scripts/test.sh does)",
)


def test_repaired_wheel_stands_alone(tmp_path):
    built = subprocess.run(
        ["bash", str(ROOT / "scripts" / "build_wheel.sh"), str(tmp_path / "dist")],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHON": sys.executable},
    )
    assert built.returncode == 0, built.stderr[-4000:]
    out = built.stdout.split()
    wheel = pathlib.Path(out[-1])
    names = zipfile.ZipFile(wheel).namelist()
    assert any(n.startswith("nuvra/_nuvra.") and n.endswith(".so") for n in names)
    assert "nuvra/py.typed" in names and "nuvra/_nuvra.pyi" in names
    bundled = [n for n in names if ".libs/" in n]
    assert any("libzstd" in n for n in bundled), bundled
    assert any("liblz4" in n for n in bundled), bundled

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    pip = [str(venv / "bin" / "python"), "-m", "pip", "install", "-q"]
    subprocess.run([*pip, "numpy"], check=True)
    subprocess.run([*pip, str(wheel)], check=True)
    script = (
        "import numpy as np, nuvra, sys\n"
        "s = nuvra.Nuvra.create(sys.argv[1])\n"
        "v = s.create_dataset('d')\n"
        "v.define_array('a', 'int32', ['x'], [4])\n"
        "v.write_array('a', [0], np.arange(4, dtype=np.int32))\n"
        "s.flush(); s.close()\n"
        "print(nuvra.Nuvra.open(sys.argv[1]).open_dataset('d').read_array('a').tolist())\n"
    )
    result = subprocess.run(
        [str(venv / "bin" / "python"), "-c", script, str(tmp_path / "store")],
        check=True,
        capture_output=True,
        text=True,
        cwd=tmp_path,  # not the source tree, whose package would shadow the wheel
    )
    assert result.stdout.strip() == "[0, 1, 2, 3]"
