#!/usr/bin/env python3
"""A loopback HTTP proxy for tests and benchmarks, in front of one server.

    fault_proxy.py UPSTREAM_URL PORT [DELAY_MS]

Forwards every request to UPSTREAM_URL (keep-alive on both sides), waiting
DELAY_MS first. Requests under /__proxy__/ control it:
  POST /__proxy__/fault?at=N&count=K&kind=K   fail requests N .. N+K-1 (counted
       from 1 after the last reset) with kind "500" (an answer 500), "reset"
       (connection dropped without an answer), "timeout" (no answer for
       `hold` seconds, default 3, then dropped), "lost" (forwarded, and the
       server's answer dropped with the connection: the request took effect
       but the client cannot know) or "short-range" (forwarded; a 308
       answer's Range then claims one byte fewer than the server kept)
  POST /__proxy__/hold?method=M&suffix=S&max=T  hold the next request of method M
       whose path ends in S until /__proxy__/release (at most T seconds,
       default 5), then forward it
  POST /__proxy__/release                     let a held request go on
  POST /__proxy__/reset                       clear faults and counters
  GET  /__proxy__/stats                       {"requests": n, "max_in_flight": m, "faults": f, "held": h}
       ("held": requests held so far)
"""
import http.client
import http.server
import json
import socket
import struct
import sys
import threading
import time
import urllib.parse

UPSTREAM = urllib.parse.urlsplit(sys.argv[1])
PORT = int(sys.argv[2])
DELAY = float(sys.argv[3]) / 1000.0 if len(sys.argv) > 3 else 0.0

lock = threading.Lock()
state = {"requests": 0, "in_flight": 0, "max_in_flight": 0, "faults": 0,
         "at": 0, "count": 0, "kind": "500", "hold": 3.0, "held": 0}
# The request to hold: (method, path suffix, seconds), and its release.
hold_next = {"match": None}
released = threading.Event()
local = threading.local()

HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer", "upgrade"}


def upstream():
    conn = getattr(local, "conn", None)
    if conn is None:
        conn = http.client.HTTPConnection(UPSTREAM.hostname, UPSTREAM.port, timeout=120)
        local.conn = conn
    return conn


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def control(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        with lock:
            if url.path == "/__proxy__/fault":
                state["at"] = int(q.get("at", "0"))
                state["count"] = int(q.get("count", "1"))
                state["kind"] = q.get("kind", "500")
                state["hold"] = float(q.get("hold", "3"))
            elif url.path == "/__proxy__/hold":
                released.clear()
                hold_next["match"] = (q.get("method", "PUT"), q.get("suffix", ""), float(q.get("max", "5")))
            elif url.path == "/__proxy__/release":
                hold_next["match"] = None
                released.set()
            elif url.path == "/__proxy__/reset":
                state.update(requests=0, max_in_flight=0, faults=0, at=0, count=0, held=0)
            body = json.dumps({k: state[k] for k in ("requests", "max_in_flight", "faults", "held")}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/__proxy__/"):
            return self.control()
        with lock:
            state["requests"] += 1
            n = state["requests"]
            fault = state["kind"] if state["at"] and state["at"] <= n < state["at"] + state["count"] else None
            if fault:
                state["faults"] += 1
            state["in_flight"] += 1
            state["max_in_flight"] = max(state["max_in_flight"], state["in_flight"])
            hold = state["hold"]
            held = None
            match = hold_next["match"]
            if match and self.command == match[0] and urllib.parse.urlsplit(self.path).path.endswith(match[1]):
                held = match[2]
                hold_next["match"] = None
                state["held"] += 1
        try:
            if held is not None:
                released.wait(held)
            if DELAY:
                time.sleep(DELAY)
            if fault == "500":
                self.send_response(500)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if fault in ("reset", "timeout"):
                if fault == "timeout":
                    time.sleep(hold)
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close_connection = True
                self.connection.close()
                return
            headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
            for attempt in range(2):
                conn = upstream()
                try:
                    conn.request(self.command, self.path, body=body, headers=headers)
                    resp = conn.getresponse()
                    data = resp.read()
                    break
                except (ConnectionError, http.client.HTTPException, OSError):
                    conn.close()
                    local.conn = None
                    if attempt:
                        raise
            if fault == "lost":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close_connection = True
                self.connection.close()
                return
            self.send_response(resp.status)
            for k, v in resp.getheaders():
                if k.lower() not in HOP and k.lower() != "content-length":
                    if fault == "short-range" and resp.status == 308 and k.lower() == "range":
                        last = int(v.rsplit("-", 1)[1])
                        if last == 0:
                            continue
                        v = "bytes=0-%d" % (last - 1)
                    self.send_header(k, v)
            if self.command == "HEAD":
                self.send_header("Content-Length", resp.getheader("Content-Length", "0"))
            else:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
        finally:
            with lock:
                state["in_flight"] -= 1

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = do_PROPFIND = do_MKCOL = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256


if __name__ == "__main__":
    Server(("127.0.0.1", PORT), Handler).serve_forever()
