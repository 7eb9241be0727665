#!/usr/bin/env python3
"""A loopback OAuth token endpoint and object-metadata endpoint for tests of
Google service-account credentials.

    gcs_token_server.py --port PORT --vectors signing_vectors.json --email EMAIL

POST /token checks the JWT-bearer assertion with google-auth (RS256 signature
against the public half of the vectors' test key, audience, issuer, scope and
lifetime) and grants "tok-<n>". GET /storage/v1/b/<bucket>/o/<name> answers
object metadata only to "Bearer <latest token>". GET /grants tells how many
tokens were granted; POST /revoke makes the latest token invalid.
"""

import argparse
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

from cryptography.hazmat.primitives import serialization
from google.auth import jwt

LOCK = threading.Lock()
STATE = {"grants": 0, "revoked": False}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    args = None
    public_pem = None

    def log_message(self, *args):
        pass

    def reply(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        if self.path == "/revoke":
            with LOCK:
                STATE["revoked"] = True
            return self.reply(200, {})
        form = parse_qs(self.rfile.read(n).decode())
        url = f"http://{self.headers['Host']}/token"
        try:
            assert form["grant_type"] == ["urn:ietf:params:oauth:grant-type:jwt-bearer"]
            claims = jwt.decode(form["assertion"][0], certs=self.public_pem, audience=url)
            assert claims["iss"] == self.args.email
            assert claims["scope"] == "https://www.googleapis.com/auth/devstorage.read_write"
            assert claims["exp"] - claims["iat"] == 3600 and abs(claims["iat"] - time.time()) < 300
        except Exception:
            return self.reply(400, {"error": "invalid_grant"})
        with LOCK:
            STATE["grants"] += 1
            STATE["revoked"] = False
            token = f"tok-{STATE['grants']}"
        self.reply(200, {"access_token": token, "expires_in": 3600, "token_type": "Bearer"})

    def do_GET(self):
        path = urlsplit(self.path).path
        if path == "/grants":
            return self.reply(200, {"grants": STATE["grants"]})
        with LOCK:
            want = f"Bearer tok-{STATE['grants']}"
        if STATE["grants"] == 0 or STATE["revoked"] or self.headers.get("Authorization") != want:
            return self.reply(401, {"error": {"code": 401, "status": "UNAUTHENTICATED"}})
        name = unquote(path.rsplit("/o/", 1)[-1])
        self.reply(200, {"kind": "storage#object", "name": name, "size": "5"})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--vectors", required=True)
    ap.add_argument("--email", required=True)
    Handler.args = ap.parse_args()
    with open(Handler.args.vectors) as f:
        key = serialization.load_pem_private_key(json.load(f)["rsa_private_key"].encode(), None)
    Handler.public_pem = key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    server = ThreadingHTTPServer(("127.0.0.1", Handler.args.port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
