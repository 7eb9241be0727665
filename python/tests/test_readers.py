"""Handles that only read write nothing: a reader's close leaves every file
of the store as it was (so a writer's next flush succeeds), opening a
directory without a store and closing it leaves it empty, and a reader
needs no write permission. A text source that is a URL is refused instead
of becoming a local directory."""

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from nuvra._nuvra import Nuvra

READ_AND_CLOSE = textwrap.dedent(
    """
    import sys
    from nuvra._nuvra import Nuvra

    with Nuvra.open(sys.argv[1]) as r:
        names = r.list_datasets()
        d = r.open_dataset("d")
        print(repr((names, d.read_array("a").tolist(), d.array_stats("a")["max"], d.attributes(),
                    r.read_array_across_stacked("a", names).shape)), flush=True)
    """
)


def snapshot(root):
    """Every file and directory below root (itself and hidden names included)
    with its inode, size and times."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for path in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
            st = os.lstat(path)
            out[os.path.relpath(path, root)] = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    return out


def read_in_this_process(root):
    with Nuvra.open(str(root)) as r:
        names = r.list_datasets()
        d = r.open_dataset("d")
        return repr((names, d.read_array("a").tolist(), d.array_stats("a")["max"], d.attributes(),
                     r.read_array_across_stacked("a", names).shape))


def read_in_another_process(root):
    done = subprocess.run([sys.executable, "-c", READ_AND_CLOSE, str(root)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("reader", [read_in_this_process, read_in_another_process],
                         ids=["same_process", "other_process"])
def test_a_reader_writes_nothing_and_the_writers_next_flush_succeeds(tmp_path, reader):
    p = tmp_path / "s"
    w = Nuvra.create(str(p))
    d = w.create_dataset("d")
    d.define_array("a", "int32", ["x"], [4])
    d.write_array("a", [0], np.array([1, 2, 3, 4], dtype=np.int32))
    d.set_attribute("k", 0)
    w.create_dataset("e").define_array("a", "int32", ["x"], [4])
    w.flush()
    before = snapshot(p)

    got = reader(p)
    assert got == repr((["d", "e"], [1, 2, 3, 4], 4, {"k": 0}, (2, 4)))
    assert snapshot(p) == before

    w.open_dataset("d").set_attribute("k", 1)
    w.flush()
    w.close()
    with Nuvra.open(str(p)) as again:
        assert again.open_dataset("d").attributes() == {"k": 1}


def test_opening_a_directory_without_a_store_and_closing_it_leaves_it_empty(tmp_path):
    p = tmp_path / "empty"
    p.mkdir()
    before = snapshot(p)
    with Nuvra.open(str(p)) as r:
        assert r.list_datasets() == []
        r.flush()
    r.close()
    assert os.listdir(p) == []
    assert snapshot(p) == before


@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0,
                    reason="root may write to a read-only directory")
def test_a_reader_of_a_read_only_directory_closes_without_error(tmp_path):
    p = tmp_path / "s"
    with Nuvra.create(str(p)) as w:
        d = w.create_dataset("d")
        d.define_array("a", "int32", ["x"], [4])
        d.write_array("a", [0], np.array([1, 2, 3, 4], dtype=np.int32))
    dirs = [p] + [q for q in p.rglob("*") if q.is_dir()]
    for q in dirs:
        q.chmod(0o555)
    try:
        with Nuvra.open(str(p)) as r:
            assert r.open_dataset("d").read_array("a").tolist() == [1, 2, 3, 4]
    finally:
        for q in dirs:
            q.chmod(0o755)


# ---------------------------------------------------------------- URLs

class FsPath:
    """An os.PathLike that keeps its text as given (pathlib would fold "//")."""

    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return self.text


URLS = [
    ("s3://b/x", "pass an obstore S3Store (obstore.store.S3Store) for S3 stores, or a local path"),
    ("s3a://b/x", "obstore.store.S3Store"),
    ("S3://b/\udcff", "obstore.store.S3Store"),
    ("gs://b/x", "pass an obstore GCSStore (obstore.store.GCSStore)"),
    ("gcs://b/x", "obstore.store.GCSStore"),
    ("az://c/x", "pass an obstore AzureStore (obstore.store.AzureStore)"),
    ("azure://c/x", "obstore.store.AzureStore"),
    ("abfs://c@a.dfs.core.windows.net/x", "obstore.store.AzureStore"),
    ("ABFSS://c@a.dfs.core.windows.net/x", "obstore.store.AzureStore"),
    ("http://host/x", "pass an obstore HTTPStore (obstore.store.HTTPStore)"),
    ("https://host/x", "obstore.store.HTTPStore"),
    ("file:///tmp/x", "pass a local path without file://"),
    ("ftp://host/x", "obstore.store.S3Store, GCSStore, AzureStore, HTTPStore or LocalStore"),
    ("my+scheme-1.0://x", "obstore.store.S3Store, GCSStore, AzureStore, HTTPStore or LocalStore"),
]


@pytest.mark.parametrize("method", ["create", "open"])
@pytest.mark.parametrize("wrap", [str, FsPath], ids=["str", "pathlike"])
@pytest.mark.parametrize("url,advice", URLS, ids=[u.split(":")[0] for u, _ in URLS])
def test_a_url_is_refused_and_nothing_is_created(tmp_path, monkeypatch, method, wrap, url, advice):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as err:
        getattr(Nuvra, method)(wrap(url))
    message = str(err.value)
    assert message.startswith(f"Nuvra.{method} got the URL {url!r}; "), message
    assert advice in message
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("text", ["a:b", "x//y", "./s3://x", "3s://x", "s3:/x", "s 3://x"])
def test_other_text_stays_a_path(tmp_path, monkeypatch, text):
    monkeypatch.chdir(tmp_path)
    with Nuvra.create(text) as s:
        s.create_dataset("d")
    assert (pathlib.Path(text) / "nuvra.json").is_file()
    with Nuvra.open(text) as s:
        assert s.list_datasets() == ["d"]
