"""A loopback Azure Blob server for tests: blobs live in memory, and every
request must carry a Shared Key signature that azure-storage-blob's own signing
code accepts, or exactly the SAS token the server was started with.

Speaks the emulator's path style: /<account>/<container>/<blob>. Supports Put
Blob, Put Block, Put Block List, Get Blob (with x-ms-range), Get Blob
Properties, Delete Blob and List Blobs (prefix, delimiter, marker, maxresults).
Blobs have ETags and user metadata (x-ms-meta-*); Put Blob and Put Block List
honour If-None-Match: * (409 BlobAlreadyExists) and If-Match (412
ConditionNotMet), checked and written under one lock.

    python azure_blob_server.py --port 0 --account A --key KEY [--sas TOKEN] [--page-size N]

Prints "listening on 127.0.0.1:<port>" once it accepts connections.
"""

import argparse
import hmac
import sys
import threading
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import SimpleNamespace
from urllib.parse import parse_qsl, unquote, urlsplit

from azure.storage.blob._shared.authentication import SharedKeyCredentialPolicy

STATE_LOCK = threading.Lock()
CONTAINERS = {}  # container -> {blob name -> bytes}
STAGED = {}  # (container, blob) -> {block id -> bytes}
COMMITTED = {}  # (container, blob) -> {block id -> bytes} of its last block list
PROPS = {}  # (container, blob) -> (etag, {metadata name -> value})
ETAG_COUNTER = [0]


def new_etag():
    ETAG_COUNTER[0] += 1
    return '"0x8D%013X"' % ETAG_COUNTER[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    config = None

    def log_message(self, *args):
        pass

    # ------------------------------------------------------------ plumbing
    def reply(self, status, body=b"", headers=None, code=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if code:
            self.send_header("x-ms-error-code", code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, code):
        root = ET.Element("Error")
        ET.SubElement(root, "Code").text = code
        body = b'<?xml version="1.0" encoding="utf-8"?>' + ET.tostring(root, encoding="utf-8")
        self.reply(status, body, {"Content-Type": "application/xml"}, code)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def authorized(self, query):
        cfg = self.config
        if "sig" in query:
            want = dict(parse_qsl(cfg.sas.lstrip("?"), keep_blank_values=True)) if cfg.sas else None
            got = {k: unquote(v) for k, v in query.items() if k in (want or {})}
            return want is not None and got == want and "Authorization" not in self.headers
        auth = self.headers.get("Authorization", "")
        if not self.headers.get("x-ms-date") or not self.headers.get("x-ms-version"):
            return False
        http_request = SimpleNamespace(
            method=self.command,
            url="http://" + (self.headers.get("Host") or "127.0.0.1") + self.path,
            headers={k: v for k, v in self.headers.items() if k.lower() != "authorization"},
            query=query,
        )
        policy = SharedKeyCredentialPolicy(cfg.account, cfg.key)
        request = SimpleNamespace(http_request=http_request, context=SimpleNamespace(transport=None))
        policy.on_request(request)
        return hmac.compare_digest(http_request.headers["Authorization"], auth)

    def route(self):
        url = urlsplit(self.path)
        # Values as sent: the signing code decodes them itself, as the service does.
        raw = {unquote(k): v for k, _, v in (p.partition("=") for p in url.query.split("&") if p)}
        query = {k: unquote(v) for k, v in raw.items()}
        parts = url.path.split("/", 3)
        if len(parts) < 3 or parts[1] != self.config.account or not parts[2]:
            return None
        return raw, query, parts[2], unquote(parts[3]) if len(parts) > 3 else ""

    def handle_any(self):
        routed = self.route()
        if routed is None:
            self.body()
            return self.error(400, "InvalidUri")
        raw, query, container, blob = routed
        data = self.body()
        if not self.authorized(raw):
            return self.error(403, "AuthenticationFailed")
        with STATE_LOCK:
            blobs = CONTAINERS.setdefault(container, {})
            if not blob:
                if self.command == "GET" and query.get("comp") == "list":
                    return self.list_blobs(container, blobs, query)
                return self.error(400, "UnsupportedOperation")
            return getattr(self, "op_" + self.command.lower())(container, blobs, blob, query, data)

    do_GET = do_PUT = do_HEAD = do_DELETE = handle_any

    # ------------------------------------------------------------ operations
    def condition_fails(self, container, blobs, blob):
        """Replies and returns True when If-None-Match / If-Match rule the write out."""
        exists = blob in blobs
        etag = PROPS.get((container, blob), ("", {}))[0] if exists else None
        none_match = self.headers.get("If-None-Match")
        if none_match is not None and exists and (none_match.strip() == "*" or none_match.strip() == etag):
            self.error(409, "BlobAlreadyExists")
            return True
        match = self.headers.get("If-Match")
        if match is not None and not (exists and match.strip() in ("*", etag)):
            self.error(412, "ConditionNotMet")
            return True
        return False

    def store(self, container, blobs, blob, content):
        blobs[blob] = content
        meta = {k.lower()[len("x-ms-meta-"):]: v for k, v in self.headers.items()
                if k.lower().startswith("x-ms-meta-")}
        etag = new_etag()
        PROPS[(container, blob)] = (etag, meta)
        STAGED.pop((container, blob), None)
        return self.reply(201, headers={"ETag": etag})

    def properties(self, container, blob):
        etag, meta = PROPS.get((container, blob), ("", {}))
        headers = {"x-ms-blob-type": "BlockBlob", "ETag": etag}
        for k, v in meta.items():
            headers["x-ms-meta-" + k] = v
        return headers

    def op_put(self, container, blobs, blob, query, data):
        comp = query.get("comp")
        if comp == "block":
            STAGED.setdefault((container, blob), {})[query["blockid"]] = data
            return self.reply(201)
        if comp == "blocklist":
            if self.condition_fails(container, blobs, blob):
                return None
            # "Latest": the uncommitted block of that id, else the committed one.
            blocks = {**COMMITTED.get((container, blob), {}), **STAGED.get((container, blob), {})}
            ids = [e.text for e in ET.fromstring(data)]
            if any(i not in blocks for i in ids):
                return self.error(400, "InvalidBlockList")
            self.store(container, blobs, blob, b"".join(blocks[i] for i in ids))
            COMMITTED[(container, blob)] = {i: blocks[i] for i in ids}
            return None
        if self.headers.get("x-ms-blob-type") != "BlockBlob":
            return self.error(400, "MissingRequiredHeader")
        if self.condition_fails(container, blobs, blob):
            return None
        COMMITTED.pop((container, blob), None)
        return self.store(container, blobs, blob, data)

    def op_get(self, container, blobs, blob, query, data):
        if blob not in blobs:
            return self.error(404, "BlobNotFound")
        content = blobs[blob]
        rng = self.headers.get("x-ms-range")
        if rng is None:
            return self.reply(200, content, self.properties(container, blob))
        start, _, end = rng.removeprefix("bytes=").partition("-")
        start, end = int(start), int(end) if end else len(content) - 1
        if start >= len(content) or start > end:
            return self.error(416, "InvalidRange")
        end = min(end, len(content) - 1)
        return self.reply(206, content[start:end + 1],
                          {**self.properties(container, blob), "Content-Range": f"bytes {start}-{end}/{len(content)}"})

    def op_head(self, container, blobs, blob, query, data):
        if blob not in blobs:
            return self.reply(404, code="BlobNotFound")
        self.send_response(200)
        self.send_header("Content-Length", str(len(blobs[blob])))
        for k, v in self.properties(container, blob).items():
            self.send_header(k, v)
        self.end_headers()

    def op_delete(self, container, blobs, blob, query, data):
        if blobs.pop(blob, None) is None:
            return self.error(404, "BlobNotFound")
        PROPS.pop((container, blob), None)
        COMMITTED.pop((container, blob), None)
        return self.reply(202)

    def list_blobs(self, container, blobs, query):
        prefix = query.get("prefix", "")
        delimiter = query.get("delimiter", "")
        marker = query.get("marker", "")
        limit = min(int(query.get("maxresults", 5000)), self.config.page_size)
        entries = []  # (name, is_prefix)
        seen = set()
        for name in sorted(blobs):
            if not name.startswith(prefix):
                continue
            rest = name[len(prefix):]
            if delimiter and delimiter in rest:
                p = prefix + rest[:rest.index(delimiter) + len(delimiter)]
                if p not in seen:
                    seen.add(p)
                    entries.append((p, True))
            else:
                entries.append((name, False))
        entries = [e for e in entries if e[0] > marker] if marker else entries
        page, rest = entries[:limit], entries[limit:]
        root = ET.Element("EnumerationResults", ContainerName=container)
        ET.SubElement(root, "Prefix").text = prefix
        items = ET.SubElement(root, "Blobs")
        for name, is_prefix in page:
            if is_prefix:
                ET.SubElement(ET.SubElement(items, "BlobPrefix"), "Name").text = name
            else:
                b = ET.SubElement(items, "Blob")
                ET.SubElement(b, "Name").text = name
                props = ET.SubElement(b, "Properties")
                ET.SubElement(props, "Content-Length").text = str(len(blobs[name]))
                ET.SubElement(props, "BlobType").text = "BlockBlob"
        ET.SubElement(root, "NextMarker").text = page[-1][0] if rest else ""
        body = b'<?xml version="1.0" encoding="utf-8"?>' + ET.tostring(root, encoding="utf-8")
        return self.reply(200, body, {"Content-Type": "application/xml"})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--account", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--sas", default="")
    ap.add_argument("--page-size", type=int, default=5000)
    Handler.config = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", Handler.config.port), Handler)
    server.daemon_threads = True
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
