"""Writes signing_vectors.json: Google service-account JWTs signed by google-auth
and Azure Shared Key signatures computed by azure-storage-blob, on fixed inputs.

The RSA key is made once and kept in the output; later runs reuse it, so the
vectors only change when the libraries' behaviour does.

    .venv/bin/python platform/tests/data/make_signing_vectors.py
"""

import json
import os
from types import SimpleNamespace

from azure.storage.blob._shared.authentication import SharedKeyCredentialPolicy
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from google.auth import crypt, jwt

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "signing_vectors.json")


def rsa_key():
    if os.path.exists(OUT):
        with open(OUT) as f:
            return json.load(f)["rsa_private_key"]
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    ).decode()


def gcs_cases(pem):
    signer = crypt.RSASigner.from_string(pem, key_id="0123abcd")
    cases = []
    for iat, email, scope in [
        (1700000000, "tester@example.iam.gserviceaccount.com",
         "https://www.googleapis.com/auth/devstorage.read_write"),
        (1800000123, "other@proj.iam.gserviceaccount.com",
         "https://www.googleapis.com/auth/devstorage.full_control"),
    ]:
        payload = {
            "iat": iat,
            "exp": iat + 3600,
            "iss": email,
            "aud": "https://oauth2.googleapis.com/token",
            "scope": scope,
        }
        cases.append({
            "email": email,
            "key_id": "0123abcd",
            "scope": scope,
            "audience": payload["aud"],
            "iat": iat,
            "jwt": jwt.encode(signer, payload).decode(),
        })
    return cases


def azure_cases():
    account = "devstoreaccount1"
    # The emulator's published development key.
    key = ("Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/"
           "K1SZFPTOtr/KBHBeksoGMGw==")
    date = "Sat, 12 Dec 2026 18:00:00 GMT"
    version = "2021-08-06"
    base = "http://127.0.0.1:10000/devstoreaccount1/data"
    requests = [
        ("GET", base + "/a/b.bin", {"x-ms-range": "bytes=3-9"}, {}),
        ("HEAD", base + "/a/b%20c.bin", {}, {}),
        ("PUT", base + "/blob", {"Content-Length": "11", "x-ms-blob-type": "BlockBlob",
                                 "Content-Type": "application/octet-stream"}, {}),
        ("PUT", base + "/blob", {"Content-Length": "0", "x-ms-blob-type": "BlockBlob"}, {}),
        ("PUT", base + "/big", {"Content-Length": "5"},
         {"comp": "block", "blockid": "MDAwMDAwMDAwMDAwMDAwMQ=="}),
        ("PUT", base + "/big", {"Content-Length": "120", "Content-Type": "application/xml"},
         {"comp": "blocklist"}),
        ("DELETE", base + "/a/b.bin", {}, {}),
        ("GET", base, {}, {"restype": "container", "comp": "list", "prefix": "a/",
                           "delimiter": "/", "marker": "2!76!MDAwMDE0IWEvYi5iaW4h"}),
    ]
    policy = SharedKeyCredentialPolicy(account, key)
    cases = []
    for method, url, extra, query in requests:
        headers = {"x-ms-date": date, "x-ms-version": version, **extra}
        full = url + ("?" + "&".join(f"{k}={v}" for k, v in query.items()) if query else "")
        http_request = SimpleNamespace(method=method, url=full, headers=dict(headers),
                                       query=dict(query))
        request = SimpleNamespace(http_request=http_request, context=SimpleNamespace(transport=None))
        policy.on_request(request)
        cases.append({
            "method": method,
            "url": full,
            "headers": headers,
            "query": query,
            "authorization": http_request.headers["Authorization"],
        })
    return {"account": account, "key": key, "cases": cases}


def main():
    pem = rsa_key()
    vectors = {"rsa_private_key": pem, "gcs": gcs_cases(pem), "azure": azure_cases()}
    with open(OUT, "w") as f:
        json.dump(vectors, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
