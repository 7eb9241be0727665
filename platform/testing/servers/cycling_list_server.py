#!/usr/bin/env python3
"""A loopback S3 stand-in whose object listing never ends: every page is
truncated and names the next page's token, the tokens going round in a
cycle of --cycle pages. For tests of listing bounds.

    cycling_list_server.py --port PORT --cycle N
"""
import argparse
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    cycle = 2

    def log_message(self, *args):
        pass

    def do_GET(self):
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
        page = int(q.get("continuation-token", "t0")[1:])
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>"
                f"<Contents><Key>k{page}</Key><Size>1</Size></Contents>"
                f"<IsTruncated>true</IsTruncated><NextContinuationToken>t{(page + 1) % self.cycle}"
                "</NextContinuationToken></ListBucketResult>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cycle", type=int, required=True)
    a = p.parse_args()
    Handler.cycle = a.cycle
    ThreadingHTTPServer(("127.0.0.1", a.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
