#!/usr/bin/env python3
"""Starts a loopback server for a test and keeps it alive while stdin is open.

    launch_server.py EXECUTABLE [ARG ...]

Every "{port}" in the arguments becomes a free loopback port. The executable is
looked up beside this interpreter first (a virtual environment's bin), then on
PATH. Prints one line: "PORT <n>" once the port accepts connections; "MISSING
<name>" (exit 3) when the executable is not installed; "NOMODULE <module>"
(exit 3) when the server stopped for want of a Python module; else "EXITED
<code>" or "TIMEOUT", followed by ": " and the last line the server wrote to
stderr, if any (exit 1). When stdin closes (the test finished or died) the
server is stopped.
"""
import collections
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find(name):
    if os.sep in name:
        return name if os.access(name, os.X_OK) else None
    beside = os.path.join(os.path.dirname(sys.executable), name)
    if os.access(beside, os.X_OK):
        return beside
    return shutil.which(name)


def listeners(port):
    """The sockets listening on loopback `port`, as /proc names them."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if len(cols) > 9 and cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                inodes.add("socket:[%s]" % cols[9])
    return inodes


def listener_is_ours(port, sid):
    """Whether the socket listening on `port` belongs to a process of session
    `sid`. Another launcher may pick the same free port at the same moment:
    its server then answers there while ours fails to bind. True where /proc
    cannot tell."""
    inodes = listeners(port)
    if not inodes:
        return True
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.getsid(int(pid)) != sid:
                continue
            fds = "/proc/%s/fd" % pid
            if any(os.readlink(os.path.join(fds, fd)) in inodes for fd in os.listdir(fds)):
                return True
        except OSError:
            continue
    return False


class Tail:
    """Keeps the last lines a stream gives, read on a thread till it ends, so
    that a server writing much to stderr never blocks on it."""

    def __init__(self, stream):
        self.lines = collections.deque(maxlen=20)
        self.thread = threading.Thread(target=self._drain, args=(stream,), daemon=True)
        self.thread.start()

    def _drain(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").strip()
            if line:
                self.lines.append(line)

    def outcome(self, what):
        """`what` with the server's last words: the line to print. Waits
        briefly for the end of the stream (a child of the server may hold it)."""
        self.thread.join(timeout=2)
        lines = list(self.lines)
        for line in reversed(lines):
            m = re.search(r"ModuleNotFoundError: No module named '([^']+)'", line)
            if m:
                return "NOMODULE " + m.group(1)
        if not lines:
            return what
        return what + ": " + lines[-1][:400]


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=5)
    except Exception:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass


def start(exe):
    """Starts the server on a free port: (proc, port) once it accepts
    connections there; (None, text to print) when it cannot start; (None,
    None) when another launcher's server holds the port."""
    port = free_port()
    args = [a.replace("{port}", str(port)) for a in sys.argv[2:]]
    cmd = [sys.executable, exe] + args if exe.endswith(".py") else [exe] + args
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    tail = Tail(proc.stderr)
    deadline = time.monotonic() + 60
    while True:
        if proc.poll() is not None:
            # Beaten to the port by another server: try another port.
            if listeners(port):
                return None, None
            return None, tail.outcome("EXITED %d" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                break
        except OSError:
            if time.monotonic() > deadline:
                stop(proc)
                return None, tail.outcome("TIMEOUT")
            time.sleep(0.05)
    if not listener_is_ours(port, proc.pid):
        stop(proc)
        return None, None
    return proc, port


def main():
    if len(sys.argv) < 2:
        print("usage: launch_server.py EXECUTABLE [ARG ...]", file=sys.stderr)
        return 2
    exe = find(sys.argv[1])
    if exe is None:
        print("MISSING " + sys.argv[1], flush=True)
        return 3
    # A port another launcher's server took at the same moment is left to
    # it, and another one tried.
    for _ in range(20):
        proc, port = start(exe)
        if proc is not None or port is not None:
            break
    if proc is None:
        print(port or "TIMEOUT", flush=True)
        return 3 if port and port.startswith("NOMODULE ") else 1
    print("PORT %d" % port, flush=True)
    try:
        sys.stdin.read()
    finally:
        stop(proc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
