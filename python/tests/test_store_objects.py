"""Stores on S3, GCS, Azure and HTTP given as obstore store objects.

Each server runs on loopback for the module's tests: moto for S3, gcp-storage-emulator for GCS, a
signature-checking Azure Blob server for Azure and wsgidav for WebDAV.
"""

import contextlib
import datetime
import json
import pathlib
import subprocess
import sys
import urllib.request
import uuid

import numpy as np
import pytest

from nuvra._nuvra import Nuvra

obstore = pytest.importorskip("obstore")
from obstore.store import AzureStore, GCSStore, HTTPStore, MemoryStore, S3Store  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
LAUNCHER = ROOT / "platform" / "testing" / "launch_server.py"
# moto's S3 server answering one request at a time: conditional writes are
# then decided one after the other, as on S3.
MOTO = (str(ROOT / "platform" / "testing" / "servers" / "moto_serial.py"), "-H", "127.0.0.1", "-p", "{port}")
AZURE_SERVER = ROOT / "platform" / "testing" / "servers" / "azure_blob_server.py"
REBUILT = r"^Successfully reconstructed a store defined in another Python module\. Connection pooling will not be"
ENUM_HEAD = "argument 'source': failed to extract enum NuvraSource ('ObjectStore | Path')\n- variant ObjectStore"

# The storage emulator's published development account.
AZURE_ACCOUNT = "devstoreaccount1"
AZURE_KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
# Bounded waits: a failure shows at once instead of after the default retries.
CLIENT = {"allow_http": True, "timeout": "10s"}
RETRY = {"max_retries": 1}


@contextlib.contextmanager
def loopback_server(*command):
    """Runs `command` (every "{port}" a free port) until the block ends; yields its base URL."""
    proc = subprocess.Popen(
        [sys.executable, str(LAUNCHER), *command], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        line = proc.stdout.readline().strip()
        if line.startswith("MISSING"):
            pytest.skip(f"{command[0]} is not installed")
        if line.startswith("NOMODULE"):
            pytest.skip(f"{command[0]} cannot start: the Python module {line.split()[1]} is not installed")
        assert line.startswith("PORT "), f"{command[0]} did not start: {line!r}"
        yield f"http://127.0.0.1:{line.split()[1]}"
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)


def request(method, url, body=None, headers=None):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    with urllib.request.urlopen(req, timeout=10) as resp:
        assert 200 <= resp.status < 300


def unique(stem):
    return stem + uuid.uuid4().hex[:12]


@pytest.fixture(scope="module")
def moto():
    with loopback_server(*MOTO) as url:
        yield url


@pytest.fixture
def s3_bucket(moto):
    return s3_space(moto)


def s3(url, bucket, prefix):
    return S3Store(
        bucket,
        prefix=prefix,
        endpoint=url,
        region="us-east-1",
        access_key_id="AKIDEXAMPLE",
        secret_access_key="SECRET-VALUE",
        client_options=CLIENT,
        retry_config=RETRY,
    )


# ---- each kind: server, a fresh bucket/container/collection, a store object on it -----------


def s3_space(url):
    bucket = unique("b-")
    request("PUT", f"{url}/{bucket}")
    return bucket


def gcs_space(url):
    bucket = unique("b-")
    body = json.dumps({"name": bucket}).encode()
    request("POST", f"{url}/storage/v1/b?project=test", body, {"content-type": "application/json"})
    return bucket


def webdav_space(url):
    collection = unique("run-")
    request("MKCOL", f"{url}/{collection}/")
    return collection


def gcs(url, bucket, prefix):
    return GCSStore(bucket, prefix=prefix, base_url=url, skip_signature=True, client_options=CLIENT, retry_config=RETRY)


def azure(url, container, prefix):
    return AzureStore(
        container,
        prefix=prefix,
        account_name=AZURE_ACCOUNT,
        account_key=AZURE_KEY,
        endpoint=f"{url}/{AZURE_ACCOUNT}",
        client_options=CLIENT,
        retry_config=RETRY,
    )


def webdav(url, collection, prefix):
    # HTTPStore has no prefix: the URL's path is the store's root.
    return HTTPStore(f"{url}/{collection}", client_options=CLIENT, retry_config=RETRY)


# kind: (server command, makes a fresh bucket/container/collection, makes a store object on it)
BACKENDS = {
    "s3": (None, s3_space, s3),  # the module's moto
    "gcs": (
        ("gcp-storage-emulator", "start", "-H", "127.0.0.1", "--port", "{port}", "--in-memory", "-q"),
        gcs_space,
        gcs,
    ),
    "azure": (
        (str(AZURE_SERVER), "--port", "{port}", "--account", AZURE_ACCOUNT, "--key", AZURE_KEY),
        lambda url: unique("c"),
        azure,
    ),
    "http": (
        ("wsgidav", "-H", "127.0.0.1", "-p", "{port}", "-r", "{root}", "--auth", "anonymous", "--no-config", "-q"),
        webdav_space,
        webdav,
    ),
}


@pytest.fixture(scope="module", params=sorted(BACKENDS))
def backend(request, tmp_path_factory):
    command, make_space, make_store = BACKENDS[request.param]
    if command is None:
        yield request.param, request.getfixturevalue("moto"), make_space, make_store
        return
    root = str(tmp_path_factory.mktemp("webdav"))
    with loopback_server(*(root if a == "{root}" else a for a in command)) as url:
        yield request.param, url, make_space, make_store


def test_whole_store_on_each_kind(backend):
    kind, url, make_space, make_store = backend
    space = make_space(url)
    with pytest.warns(RuntimeWarning, match=REBUILT):
        s = Nuvra.create(make_store(url, space, "p"))
    for i, name in enumerate(["a", "b", "c"]):
        v = s.create_dataset(name)
        v.define_array("x", "int64", ["t"], [6], [4], -1)
        v.write_array("x", [0], np.arange(5, dtype=np.int64) + 10 * i)
    s.open_dataset("b").define_array("y", "float32", ["t"], [2])
    s.flush()

    with pytest.warns(RuntimeWarning, match=REBUILT):
        s = Nuvra.open(make_store(url, space, "p"))
    assert s.list_datasets() == ["a", "b", "c"]
    got = s.read_array_across_stacked("x", ["c", "a"])
    assert got.tolist() == [[20, 21, 22, 23, 24, -1], [0, 1, 2, 3, 4, -1]]
    s.open_dataset("a").write_array("x", [5], np.array([99], dtype=np.int64))
    s.delete_dataset("b")
    s.flush()
    s.compact()

    with pytest.warns(RuntimeWarning):
        again = Nuvra.open(make_store(url, space, "p"))
    assert again.list_datasets() == ["a", "c"]
    assert [a.tolist() for a in again.read_array_across("x", ["a", "c"])] == [
        [0, 1, 2, 3, 4, 99],
        [20, 21, 22, 23, 24, -1],
    ]
    if kind != "http":
        # The store object's prefix narrows the store: nothing lies at the bucket's root.
        with pytest.warns(RuntimeWarning):
            assert Nuvra.open(make_store(url, space, None)).list_datasets() == []


def test_foreign_s3_store_with_other_key_spellings(moto, s3_bucket):
    # A store object of another package with the same class name, its keys in AWS_ spelling.
    source = foreign(
        "S3Store",
        (s3_bucket,),
        {
            "prefix": "deep/er",
            "config": {
                "AWS_ENDPOINT_URL": moto,
                "aws_region": "us-east-1",
                "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE",
                "Aws_Secret_Access_Key": "SECRET-VALUE",
                "AWS_TOKEN": "session",
            },
            "client_options": {"ALLOW_HTTP": True, "timeout": datetime.timedelta(seconds=10), "http2_only": "true"},
            "retry_config": {"max_retries": 0, "backoff": {}, "retry_timeout": datetime.timedelta(seconds=1)},
            "credential_provider": None,
        },
    )
    with pytest.warns(RuntimeWarning, match=REBUILT):
        s = Nuvra.create(source)
    s.create_dataset("d").define_array("x", "uint8", ["i"], [3])
    s.flush()
    # The same objects through obstore's own store under the same prefix.
    with pytest.warns(RuntimeWarning):
        assert Nuvra.open(s3(moto, s3_bucket, "deep/er")).list_datasets() == ["d"]
    keys = {m["path"] for batch in obstore.list(s3(moto, s3_bucket, None)) for m in batch}
    assert "deep/er/nuvra.json" in keys and all(k.startswith("deep/er/") for k in keys)


def test_azure_emulator_address_from_the_environment(monkeypatch):
    # obstore's use_emulator: the development account and key, at AZURITE_BLOB_STORAGE_URL.
    with loopback_server(str(AZURE_SERVER), "--port", "{port}", "--account", AZURE_ACCOUNT, "--key", AZURE_KEY) as url:
        monkeypatch.setenv("AZURITE_BLOB_STORAGE_URL", url)
        store = AzureStore(unique("c"), use_emulator=True, retry_config=RETRY)
        with pytest.warns(RuntimeWarning):
            s = Nuvra.create(store)
        s.create_dataset("d")
        s.flush()
        with pytest.warns(RuntimeWarning):
            assert Nuvra.open(store).list_datasets() == ["d"]


# ---- refusals --------------------------------------------------------------------------------


def foreign(class_name, args=(), kwargs=None):
    """An object of another package whose class is called `class_name`."""
    cls = type(class_name, (), {"__getnewargs_ex__": lambda self: (tuple(args), dict(kwargs or {}))})
    return cls()


class Bucket:
    """A store-like object of another package whose kind is unknown here."""

    def __getnewargs_ex__(self):
        return (), {"bucket": "b"}


@pytest.mark.parametrize(
    "make, reason",
    [
        (lambda: MemoryStore(), "TypeError: in-memory store objects of other packages cannot be used"),
        (lambda: Bucket(), "TypeError: 'Bucket' object is not a supported store object"),
        (
            lambda: S3Store("b", credential_provider=lambda: {"access_key_id": "a", "secret_access_key": "s"}),
            "TypeError: S3Store with a credential_provider is not supported: give the credentials in the store's",
        ),
        (
            lambda: foreign("GCSStore", ("b",), {"credential_provider": object()}),
            "TypeError: GCSStore with a credential_provider is not supported",
        ),
        (lambda: foreign("S3Store", ("a", "b")), "TypeError: S3Store takes at most 1 positional argument (2 given)"),
        (lambda: foreign("HTTPStore"), "ValueError: "),
    ],
    ids=["memory", "other-package", "credential-provider", "foreign-provider", "positional", "http-no-url"],
)
def test_refused_store_objects(make, reason):
    with pytest.raises(TypeError) as e:
        Nuvra.open(make())
    text = str(e.value)
    assert text.startswith(f"{ENUM_HEAD} (ObjectStore): "), text
    assert reason in text.split("\n")[1], text


@pytest.mark.parametrize(
    "make, reason",
    [
        (
            lambda: S3Store("b", skip_signature=True, config={"unsigned_payload": True}),
            'ValueError: unknown configuration key for an s3 store: "unsigned_payload"',
        ),
        (
            lambda: S3Store("b", skip_signature=True, client_options={"allow_invalid_certificates": True}),
            'ValueError: client option "allow_invalid_certificates" is not supported: certificates are always verified',
        ),
        (
            lambda: S3Store("b", skip_signature=True, client_options={"default_headers": {"x": "y"}}),
            'ValueError: unsupported client option "default_headers"',
        ),
        (
            lambda: foreign("S3Store", ("b",), {"secret_access_key": "SECRET-VALUE"}),
            "ValueError: no S3 credentials",
        ),
        (
            lambda: foreign("S3Store", (), {"config": {"bucket": "a", "AWS_BUCKET_NAME": "b"}}),
            'ValueError: S3Store option "bucket" is given twice',
        ),
        (
            lambda: foreign("S3Store", ("b",), {"config": {"secret_access_key": ["SECRET-VALUE"]}}),
            'TypeError: option "secret_access_key" must be str, bool, int, float or a duration, not list',
        ),
        (
            lambda: foreign("S3Store", ("b",), {"skip_signature": True, "client_options": {"timeout": "soon"}}),
            'ValueError: configuration timeout: not a duration: "soon"',
        ),
        (
            lambda: foreign("S3Store", ("b",), {"skip_signature": True, "retry_config": {"jitter": 1}}),
            'ValueError: unsupported retry_config key "jitter"',
        ),
        (
            lambda: AzureStore("c", account_name="a", bearer_token="SECRET-VALUE"),
            'ValueError: unknown configuration key for an azure store: "token"',
        ),
        (
            lambda: foreign("AzureStore", ("c",), {"account_name": "a", "azure_storage_account_key": "SECRET-VALUE!"}),
            "ValueError: Azure credentials: the account key is not valid base64",
        ),
        (
            lambda: foreign("GCSStore", ("b",), {"config": {"google_service_account_key": "{SECRET-VALUE"}}),
            "ValueError: Google credentials: ",
        ),
        (lambda: foreign("HTTPStore", ("ftp://host/x",)), "ValueError: "),
        (lambda: foreign("HTTPStore", ("http://h/x",), {"region": "x"}), 'ValueError: unsupported HTTPStore option "region"'),
        (lambda: foreign("HTTPStore", ("http://h/x\0y",)), 'ValueError: option "url" contains a NUL character'),
    ],
    ids=[
        "unknown-key",
        "invalid-certificates",
        "unknown-client-option",
        "no-credentials",
        "key-twice",
        "value-type",
        "bad-duration",
        "retry-key",
        "azure-token",
        "azure-key",
        "gcs-key",
        "http-scheme",
        "http-option",
        "nul",
    ],
)
def test_bad_configuration(monkeypatch, make, reason):
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(TypeError) as e:
        Nuvra.create(make())
    text = str(e.value)
    assert text.startswith(f"{ENUM_HEAD} (ObjectStore): {reason}"), text
    assert "SECRET-VALUE" not in text


def test_unreachable_server_is_an_object_store_error():
    source = HTTPStore("http://127.0.0.1:1/x", client_options=CLIENT, retry_config={"max_retries": 0})
    with pytest.warns(RuntimeWarning), pytest.raises(RuntimeError, match="^object store error: "):
        Nuvra.open(source)
