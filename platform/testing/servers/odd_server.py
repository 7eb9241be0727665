#!/usr/bin/env python3
"""A loopback server that answers the way a broken or hostile one might, for
tests of the client's bounds.

    odd_server.py --port PORT --big-answer BYTES
        every request gets 200 and a body of BYTES bytes
    odd_server.py --port PORT --list-cycle N
        GET answers an S3 object listing that never ends: every page is
        truncated and names the next page's token, the tokens going round in
        a cycle of N pages
"""
import argparse
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    big_answer = None
    list_cycle = None

    def log_message(self, *args):
        pass

    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        if self.list_cycle and self.command == "GET":
            return self.list_page()
        size = self.big_answer or 0
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = b"x" * (1 << 20)
        left = size
        try:
            while left > 0:
                part = chunk[:min(left, len(chunk))]
                self.wfile.write(part)
                left -= len(part)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def list_page(self):
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
        page = int(q.get("continuation-token", "t0")[1:])
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>"
                f"<Contents><Key>k{page}</Key><Size>1</Size></Contents>"
                f"<IsTruncated>true</IsTruncated><NextContinuationToken>t{(page + 1) % self.list_cycle}"
                "</NextContinuationToken></ListBucketResult>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_PUT = do_POST = do_DELETE = answer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    mode = p.add_mutually_exclusive_group(required=True)
    mode.add_argument("--big-answer", type=int)
    mode.add_argument("--list-cycle", type=int)
    a = p.parse_args()
    Handler.big_answer = a.big_answer
    Handler.list_cycle = a.list_cycle
    ThreadingHTTPServer(("127.0.0.1", a.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
