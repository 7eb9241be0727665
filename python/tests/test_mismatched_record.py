"""Writes into an array whose record in its array file does not match the metadata, on a
local directory and on S3 (moto): the record a kill left after a redefinition with another
shape, and a record whose shape was damaged in its sidecar. The write raises the error the
read raises and commits nothing; deleting and defining the array again is the way out."""

from __future__ import annotations

import struct

import numpy as np
import pytest

from nuvra._nuvra import Nuvra

obstore = pytest.importorskip("obstore")
from test_store_objects import MOTO, loopback_server, s3, s3_space  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:Successfully reconstructed a store:RuntimeWarning")


@pytest.fixture(scope="module")
def moto():
    with loopback_server(*MOTO) as url:
        yield url


class Local:
    def __init__(self, root):
        self.root = root
        self.source = root

    def get(self, path):
        return (self.root / path).read_bytes()

    def put(self, path, data):
        (self.root / path).write_bytes(data)

    def names(self):
        return sorted(str(p.relative_to(self.root)) for p in self.root.rglob("*") if p.is_file())


class OnS3:
    def __init__(self, url):
        bucket = s3_space(url)
        self.make = lambda: s3(url, bucket, "p")
        self.raw = self.make()

    @property
    def source(self):
        return self.make()

    def get(self, path):
        return bytes(obstore.get(self.raw, path).bytes())

    def put(self, path, data):
        obstore.put(self.raw, path, data)

    def names(self):
        return sorted(m["path"] for batch in obstore.list(self.raw) for m in batch)


@pytest.fixture(params=["local", "s3"])
def place(request, tmp_path):
    if request.param == "local":
        (tmp_path / "s").mkdir()
        return Local(tmp_path / "s")
    return OnS3(request.getfixturevalue("moto"))


def full(shape, value):
    return np.full(shape, value, dtype=np.int32)


@pytest.mark.parametrize("state", ["redefined", "damaged"])
def test_write_into_a_record_that_differs_is_refused_as_the_read_is(place, state):
    s = Nuvra.create(place.source)
    ds1 = s.create_dataset("ds1")
    ds1.define_array("e", "int32", ["y", "x"], [6, 7], [3, 7])
    ds1.write_array("e", [0, 0], full((6, 7), 5))
    ds0 = s.create_dataset("ds0")
    ds0.define_array("e", "int32", ["x"], [4])
    ds0.write_array("e", [0], full(4, 1))
    s.close()
    layer = place.get("e/data.1.tq")
    if state == "redefined":
        # The state a kill leaves between the array file's commit and the metadata write.
        meta = place.get("nuvra.json")
        with Nuvra.open(place.source) as h:
            d = h.open_dataset("ds1")
            d.delete_array("e")
            d.define_array("e", "int32", ["y", "x"], [5, 7], [3, 7])
            d.write_array("e", [0, 0], full((5, 7), 8))
        place.put("nuvra.json", meta)
        in_file = "[5, 7]"
    else:
        shape = struct.pack("<II", 6, 7)
        assert layer.count(shape) == 1
        place.put("e/data.1.tq", layer.replace(shape, struct.pack("<II", 6, 1 << 30)))
        in_file = "[6, 1073741824]"
    want = (
        f'array format error: invalid footer: record of "ds1" does not match the metadata: '
        f"Int32 {in_file} in the array file, Int32 [6, 7] declared"
    )

    h = Nuvra.open(place.source)
    d1 = h.open_dataset("ds1")
    with pytest.raises(RuntimeError) as read:
        d1.read_array("e")
    assert str(read.value) == want
    before = place.names()
    with pytest.raises(RuntimeError) as write:
        d1.write_array("e", [0, 0], full((6, 7), 3))
    assert str(write.value) == want
    h.flush()
    assert place.names() == before  # no sidecar, no statistics, no metadata
    # A flush of the other dataset's write into the same file carries only its record.
    h.open_dataset("ds0").write_array("e", [0], full(4, 2))
    h.close()
    with pytest.raises(RuntimeError, match="does not match the metadata"):
        Nuvra.open(place.source).open_dataset("ds1").read_array("e")

    if state == "damaged":
        place.put("e/data.1.tq", layer)  # put back as it was: the values read again
    else:
        with Nuvra.open(place.source) as again:
            d = again.open_dataset("ds1")
            d.delete_array("e")
            d.define_array("e", "int32", ["y", "x"], [6, 7], [3, 7])
            assert d.read_array("e").tolist() == full((6, 7), 0).tolist()
            d.write_array("e", [0, 0], full((6, 7), 5))
    last = Nuvra.open(place.source)
    assert last.open_dataset("ds1").read_array("e").tolist() == full((6, 7), 5).tolist()
    assert last.open_dataset("ds0").read_array("e").tolist() == [2, 2, 2, 2]
