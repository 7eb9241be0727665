#!/usr/bin/env python3
"""A loopback server that answers the way a broken or hostile one might, for
tests of the client's bounds.

    odd_server.py --port PORT --big-answer BYTES
        every request gets 200 and a body of BYTES bytes
    odd_server.py --port PORT --list-cycle N
        GET answers an S3 object listing that never ends: every page is
        truncated and names the next page's token, the tokens going round in
        a cycle of N pages
    odd_server.py --port PORT --list-cycle N --format gcs|azure
        the same in the GCS JSON object list or the Azure List Blobs XML
    odd_server.py --port PORT --answer STATUS FILE --root PATH
        every request on a URL path below PATH gets STATUS and the bytes of
        FILE (HEAD: 200 and the length of FILE); any other path gets 403;
        with --location URL the answers also carry "Location: URL"
"""
import argparse
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    big_answer = None
    list_cycle = None
    list_format = "s3"
    fixed = None  # (status, body, root)
    location = None

    def log_message(self, *args):
        pass

    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        if self.list_cycle and self.command == "GET":
            return self.list_page()
        if self.fixed:
            return self.fixed_answer()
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
        token = q.get("continuation-token") or q.get("pageToken") or q.get("marker") or "t0"
        page = int(token[1:])
        nxt = f"t{(page + 1) % self.list_cycle}"
        if self.list_format == "gcs":
            body = f'{{"items":[{{"name":"k{page}","size":"1"}}],"nextPageToken":"{nxt}"}}'.encode()
            return self.send_body(body)
        if self.list_format == "azure":
            body = (f"<EnumerationResults><Blobs><Blob><Name>k{page}</Name><Properties>"
                    f"<Content-Length>1</Content-Length></Properties></Blob></Blobs>"
                    f"<NextMarker>{nxt}</NextMarker></EnumerationResults>").encode()
            return self.send_body(body)
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>"
                f"<Contents><Key>k{page}</Key><Size>1</Size></Contents>"
                f"<IsTruncated>true</IsTruncated><NextContinuationToken>t{(page + 1) % self.list_cycle}"
                "</NextContinuationToken></ListBucketResult>").encode()
        self.send_body(body)

    def send_body(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def fixed_answer(self):
        status, body, root = self.fixed
        if not urllib.parse.urlsplit(self.path).path.startswith(root):
            status, body = 403, b""
        if self.command == "HEAD" and status != 403:
            status = 200
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        if self.location:
            self.send_header("Location", self.location)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = do_PROPFIND = answer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    mode = p.add_mutually_exclusive_group(required=True)
    mode.add_argument("--big-answer", type=int)
    mode.add_argument("--list-cycle", type=int)
    mode.add_argument("--answer", nargs=2, metavar=("STATUS", "FILE"))
    p.add_argument("--root", default="/")
    p.add_argument("--location")
    p.add_argument("--format", default="s3", choices=["s3", "gcs", "azure"])
    a = p.parse_args()
    if a.answer:
        with open(a.answer[1], "rb") as f:
            Handler.fixed = (int(a.answer[0]), f.read(), a.root)
    Handler.location = a.location
    Handler.big_answer = a.big_answer
    Handler.list_cycle = a.list_cycle
    Handler.list_format = a.format
    ThreadingHTTPServer(("127.0.0.1", a.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
