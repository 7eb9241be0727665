"""Store errors reach Python as exactly one built-in class each, made with one
argument (the message) and nothing else."""

import re

import numpy as np
import pytest

from nuvra._nuvra import Nuvra


def dataset_missing(tmp_path):
    Nuvra.create(str(tmp_path)).open_dataset("nope")


def dataset_twice(tmp_path):
    s = Nuvra.create(str(tmp_path))
    s.create_dataset("d")
    s.create_dataset("d")


def array_missing(tmp_path):
    Nuvra.create(str(tmp_path)).create_dataset("d").delete_array("nope")


def array_twice(tmp_path):
    v = Nuvra.create(str(tmp_path)).create_dataset("d")
    v.define_array("a", "int8", ["x"], [2])
    v.define_array("a", "int8", ["x"], [2])


def invalid_name(tmp_path):
    Nuvra.create(str(tmp_path)).create_dataset("_x")


def region_outside(tmp_path):
    v = Nuvra.create(str(tmp_path)).create_dataset("d")
    v.define_array("a", "int8", ["x"], [2])
    v.write_array("a", [1], np.zeros(2, dtype=np.int8))


def directory_under_a_file(tmp_path):
    (tmp_path / "f").write_bytes(b"")
    Nuvra.create(str(tmp_path / "f" / "s"))


def missing_directory(tmp_path):
    Nuvra.open(str(tmp_path / "missing"))


def corrupt(name, data):
    def make(tmp_path):
        (tmp_path / name).write_bytes(data)
        Nuvra.open(str(tmp_path))

    make.__name__ = "corrupt " + name
    return make


# (scenario, class, message pattern)
MAPPING = [
    (dataset_missing, KeyError, r"dataset not found: nope"),
    (dataset_twice, FileExistsError, r"dataset already exists: d"),
    (array_missing, KeyError, r"array not found: nope"),
    (array_twice, FileExistsError, r"array already exists: a"),
    (invalid_name, ValueError, r"invalid name: _x"),
    (region_outside, RuntimeError, r"array format error: invalid footer: write region \[1, 3\) .*"),
    (directory_under_a_file, OSError, r"[^:]+ \(os error \d+\)"),
    (missing_directory, RuntimeError, r"object store error: .+"),
    (corrupt("nuvra.json", b"{not json"), RuntimeError, r"metadata error: .+"),
    (corrupt("nuvra.msgpack", b"\xc1\xc1"), RuntimeError, r"metadata decode error: .+"),
    (corrupt("nuvra.json.lz4", b"\x0a\x00\x00\x00\xff\xff"), RuntimeError, r"metadata lz4 decompress error: .+"),
]


@pytest.mark.parametrize("scenario, cls, pattern", MAPPING, ids=[m[0].__name__ for m in MAPPING])
def test_error_mapping(tmp_path, scenario, cls, pattern):
    with pytest.raises(Exception) as e:
        scenario(tmp_path)
    exc = e.value
    assert type(exc) is cls  # never a subclass chosen by an error number
    assert len(exc.args) == 1 and isinstance(exc.args[0], str)
    assert re.fullmatch(pattern, exc.args[0]), exc.args[0]
    if isinstance(exc, OSError):
        assert exc.errno is None and exc.strerror is None and exc.filename is None


def test_key_error_text_is_quoted_by_str(tmp_path):
    with pytest.raises(KeyError) as e:
        dataset_missing(tmp_path)
    assert str(e.value) == "'dataset not found: nope'"


def test_engine_text_that_is_not_utf8_is_escaped(tmp_path):
    # A path with bytes that are not UTF-8 comes back escaped, not as a crash.
    import os

    bad = os.fsencode(str(tmp_path)) + b"/\xff-missing"
    with pytest.raises(RuntimeError) as e:
        Nuvra.open(os.fsdecode(bad))
    assert e.value.args[0].startswith("object store error: ")
