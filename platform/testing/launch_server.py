#!/usr/bin/env python3
"""Starts a loopback server for a test and keeps it alive while stdin is open.

    launch_server.py EXECUTABLE [ARG ...]

Every "{port}" in the arguments becomes a free loopback port. The executable is
looked up beside this interpreter first (a virtual environment's bin), then on
PATH. Prints "PORT <n>" once the port accepts connections, or "MISSING <name>"
(exit 3) when the executable is not installed. When stdin closes (the test
finished or died) the server is stopped.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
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


def main():
    if len(sys.argv) < 2:
        print("usage: launch_server.py EXECUTABLE [ARG ...]", file=sys.stderr)
        return 2
    exe = find(sys.argv[1])
    if exe is None:
        print("MISSING " + sys.argv[1], flush=True)
        return 3
    port = free_port()
    args = [a.replace("{port}", str(port)) for a in sys.argv[2:]]
    cmd = [sys.executable, exe] + args if exe.endswith(".py") else [exe] + args
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 60
    while True:
        if proc.poll() is not None:
            print("EXITED %d" % proc.returncode, flush=True)
            return 1
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                break
        except OSError:
            if time.monotonic() > deadline:
                proc.kill()
                print("TIMEOUT", flush=True)
                return 1
            time.sleep(0.05)
    print("PORT %d" % port, flush=True)
    try:
        sys.stdin.read()
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=5)
        except Exception:
            os.killpg(proc.pid, signal.SIGKILL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
