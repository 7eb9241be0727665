"""The loopback server launcher used by the network-store tests: two launchers
that pick the same free port at once must not share one server."""

import importlib.util
import os
import pathlib
import socket
import sys

import pytest

LAUNCHER = pathlib.Path(__file__).resolve().parents[2] / "platform" / "testing" / "launch_server.py"

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/net"), reason="needs /proc")


@pytest.fixture()
def launcher(monkeypatch):
    spec = importlib.util.spec_from_file_location("launch_server", LAUNCHER)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    monkeypatch.setattr(sys, "argv", ["launch_server.py", sys.executable, "-m", "http.server", "{port}",
                                      "--bind", "127.0.0.1"])
    return mod


@pytest.fixture()
def taken_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


def test_listener_is_told_apart_by_session(launcher, taken_port):
    assert launcher.listener_is_ours(taken_port, os.getsid(0))
    assert not launcher.listener_is_ours(taken_port, os.getsid(0) + 1_000_000)


def test_a_port_held_by_another_server_is_given_up_for_a_new_one(launcher, taken_port, monkeypatch):
    fresh = launcher.free_port
    picks = iter([taken_port])
    monkeypatch.setattr(launcher, "free_port", lambda: next(picks, None) or fresh())
    # Our server cannot bind the port someone else listens on: no answer from it.
    assert launcher.start(sys.executable) == (None, None)
    proc, port = launcher.start(sys.executable)
    try:
        assert proc is not None and port != taken_port
        assert launcher.listener_is_ours(port, proc.pid)
    finally:
        launcher.stop(proc)
