"""Logging set-up: the filter from the environment at import, init_tracing,
log_chunk_event, and the line format. Each case runs in a fresh interpreter,
since a subscriber, once installed, stays for the life of the process."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap

import pytest

import nuvra

LEVEL_ERROR = (
    'invalid filter: error parsing level filter: expected one of "off", "error", "warn", '
    '"info", "debug", "trace", or a number 0-5'
)
LINE = re.compile(
    r"^(?P<time>\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z) (?P<level>TRACE|DEBUG| INFO| WARN|ERROR) "
    r"(?P<spans>(?:[^ :{]+(?:\{[^}]*\})?:)* )?(?P<target>[\w:]+): (?P<rest>.*)$"
)


def run(code: str, tmp_path, **env_overrides: str | None) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k not in ("NUVRA_LOG", "NO_COLOR")}
    env["NO_COLOR"] = "1"
    for key, value in env_overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    script = "import sys, nuvra\nfrom nuvra import _nuvra\nroot = sys.argv[1]\n" + code
    return subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "store")],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
        check=True,
    )


def lines(stderr: str) -> list[re.Match]:
    out = []
    for text in stderr.splitlines():
        m = LINE.match(text)
        assert m, f"not a log line: {text!r}"
        out.append(m)
    return out


STORE_WORK = """
s = nuvra.Nuvra.create(root)
v = s.create_dataset("d")
s.flush()
"""


def test_import_with_debug_filter_logs_store_operations(tmp_path):
    got = lines(run(STORE_WORK, tmp_path, NUVRA_LOG="debug").stderr)
    messages = {(m["level"].strip(), m["target"], m["rest"]) for m in got}
    assert ("INFO", "nuvra::store", "created nuvra store") in messages
    assert any(level == "DEBUG" and rest == "created dataset" for level, _, rest in messages)
    created = next(m for m in got if m["rest"] == "created dataset")
    assert created["spans"] == 'create_dataset{name="d"}: '


def test_invalid_env_filter_installs_nothing_until_init_tracing(tmp_path):
    quiet = run(STORE_WORK, tmp_path / "a", NUVRA_LOG="nuvra=loud").stderr
    assert quiet == ""
    later = lines(run("_nuvra.init_tracing()\n" + STORE_WORK, tmp_path / "b", NUVRA_LOG="nuvra=loud").stderr)
    levels = {m["level"].strip() for m in later}
    assert "INFO" in levels and "DEBUG" not in levels


def test_empty_env_filter_enables_nothing_for_good(tmp_path):
    out = run("_nuvra.init_tracing('debug')\n" + STORE_WORK, tmp_path, NUVRA_LOG="").stderr
    assert out == ""


def test_first_installation_wins(tmp_path):
    code = textwrap.dedent("""
    _nuvra.init_tracing("info")
    assert _nuvra.init_tracing("debug") is None
    """) + STORE_WORK
    got = lines(run(code, tmp_path).stderr)
    assert got and all(m["level"].strip() == "INFO" for m in got)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        ("_nuvra.init_tracing('nuvra=loud')", ValueError, LEVEL_ERROR),
        ("_nuvra.init_tracing(1)", TypeError, "argument 'filter': "),
        ("_nuvra.log_chunk_event('e', 'v', -1)", OverflowError, ""),
        ("_nuvra.log_chunk_event('e', 'v', 1.5)", TypeError, "argument 'elapsed_us': "),
        ("_nuvra.log_chunk_event('e', 'v', 1, chunks=2**64)", OverflowError, ""),
        ("_nuvra.log_chunk_event('e', 5, 1)", TypeError, "argument 'var': "),
        ("_nuvra.log_chunk_event('e', 'v')", TypeError, ""),
    ],
)
def test_argument_and_filter_errors(call, exc, text):
    from nuvra import _nuvra  # noqa: F401

    with pytest.raises(exc) as info:
        eval(call)
    assert str(info.value).startswith(text)


def test_invalid_filter_error_also_after_installation(tmp_path):
    code = textwrap.dedent(f"""
    _nuvra.init_tracing("info")
    try:
        _nuvra.init_tracing("nuvra=loud")
    except ValueError as e:
        assert str(e) == {LEVEL_ERROR!r}, str(e)
    else:
        raise AssertionError("no error")
    """)
    run(code, tmp_path)


@pytest.mark.parametrize(
    "filter_text, written",
    [("info", False), ("nuvra_python=debug", True), ("nuvra=debug", True), ("nuvra::store=trace", False)],
)
def test_chunk_event_follows_the_filter(tmp_path, filter_text, written):
    code = textwrap.dedent("""
    _nuvra.log_chunk_event("write_chunk", "temp", 12)
    _nuvra.log_chunk_event(event="e2", var="v\\"q", elapsed_us=0, chunks=0, bytes=4096)
    """) + STORE_WORK
    got = lines(run(code, tmp_path, NUVRA_LOG=filter_text).stderr)
    chunk = [m for m in got if m["target"] == "nuvra_python::xarray"]
    if not written:
        assert chunk == []
        return
    assert [m["rest"] for m in chunk] == [
        'chunk event event="write_chunk" var="temp" elapsed_us=12',
        'chunk event event="e2" var="v\\"q" elapsed_us=0 chunks=0 bytes=4096',
    ]
    assert all(m["level"] == "DEBUG" and m["spans"] is None for m in chunk)
    if filter_text == "nuvra_python=debug":
        assert all(m["target"] == "nuvra_python::xarray" for m in got)


def test_colour_unless_no_color(tmp_path):
    code = "_nuvra.init_tracing('info')\n" + STORE_WORK
    coloured = run(code, tmp_path / "a", NO_COLOR=None).stderr
    assert "\x1b[" in coloured
    plain = run(code, tmp_path / "b", NO_COLOR="1").stderr
    assert "\x1b[" not in plain and plain


def test_lines_from_threads_never_interleave(tmp_path):
    code = textwrap.dedent("""
    import threading
    _nuvra.init_tracing("nuvra_python=debug")
    def work(t):
        for i in range(300):
            _nuvra.log_chunk_event("e" * 200, f"t{t}", i)
    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    """)
    got = lines(run(code, tmp_path).stderr)
    assert len(got) == 1200


def test_module_functions_are_exported():
    assert nuvra._nuvra.init_tracing.__text_signature__ == "(filter=None)"
    assert (
        nuvra._nuvra.log_chunk_event.__text_signature__
        == "(event, var, elapsed_us, chunks=None, bytes=None)"
    )


DAMAGED_FOOTER = """
import pathlib, struct
s = nuvra.Nuvra.create(root)
s.create_dataset("d").define_array("x", "int8", ["i"], [2])
s.flush()
base = pathlib.Path(root) / "x" / "data.tq"
data = bytearray(base.read_bytes())
length = struct.unpack_from("<Q", data, len(data) - 12)[0]
# The footer's block list now points past the footer.
struct.pack_into("<q", data, len(data) - 12 - length + 8, 1000)
base.write_bytes(bytes(data))
try:
    nuvra.Nuvra.open(root).open_dataset("d").read_array("x")
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("log", [None, "debug"])
def test_damaged_array_file_names_its_object_and_logs_the_failed_check(tmp_path, log):
    done = run(DAMAGED_FOOTER, tmp_path, NUVRA_LOG=log)
    assert done.stdout.strip() == (
        "array format error: serialization error: failed without error information; set NUVRA_LOG=debug "
        'to log the check that failed and the object (object "x/data.tq")'
    )
    events = [m for m in lines(done.stderr) if m["target"].startswith("tessra::")]
    if log is None:
        assert events == []
        return
    assert [(m["level"], m["target"], m["rest"]) for m in events] == [
        (
            "DEBUG",
            "tessra::archive",
            'archive rejected check="referred data overlaps earlier data or does not lie before its reference" '
            "position=8 archive_bytes=96",
        ),
        ("DEBUG", "tessra::storage", 'unreadable archive in stored object object="x/data.tq"'),
    ]
