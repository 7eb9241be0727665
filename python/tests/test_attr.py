"""Attribute values: the Python types taken without a type name, the type
names, and what comes back."""

import datetime
import math

import numpy as np
import pytest

from nuvra._nuvra import Nuvra


@pytest.fixture
def store(tmp_path):
    return Nuvra.create(str(tmp_path / "s"))


@pytest.fixture
def view(store):
    return store.create_dataset("d")


class Text(str):
    pass


class Integer(int):
    pass


# (value, dtype, value read back, its exact type)
ROUND_TRIPS = [
    (True, None, True, bool),
    (False, None, False, bool),
    (1, None, 1, int),
    (-(2**63), None, -(2**63), int),
    (2**63 - 1, None, 2**63 - 1, int),
    (1.5, None, 1.5, float),
    (np.float64(2.5), None, 2.5, float),
    ("x", None, "x", str),
    ("ünïcode ✓", None, "ünïcode ✓", str),
    (Text("sub"), None, "sub", str),
    (Integer(7), None, 7, int),
    (5, "INT64", 5, int),
    (1000, "u8", 1000, int),
    (-1, "uint64", -1, int),
    (np.int64(9), "i32", 9, int),
    (3, "float64", 3.0, float),
    (np.float32(0.5), "F32", 0.5, float),
    (True, "bool", True, bool),
    (np.bool_(True), "bool", True, bool),
    ("t", "string", "t", str),
    (0, "datetime64[ns]", 0, int),
    (1_700_000_000_123_456_789, "timestamp_ns", 1_700_000_000_123_456_789, int),
    (-5, "timestamp_nanoseconds", -5, int),
]


@pytest.mark.parametrize("value, dtype, back, kind", ROUND_TRIPS)
def test_round_trip_in_memory_and_through_flush(tmp_path, value, dtype, back, kind):
    path = str(tmp_path / "s")
    s = Nuvra.create(path)
    v = s.create_dataset("d")
    v.set_attribute("k", value, dtype)
    for got in (v.get_attribute("k"), v.attributes()["k"]):
        assert got == back and type(got) is kind
    s.flush()
    got = Nuvra.open(path).open_dataset("d").get_attribute("k")
    assert got == back and type(got) is kind


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf")])
def test_non_finite_float_refused_by_json_kept_by_msgpack(tmp_path, value):
    json_store = Nuvra.create(str(tmp_path / "j"))
    v = json_store.create_dataset("d")
    with pytest.raises(RuntimeError, match="non-finite float"):
        v.set_attribute("k", value)
    assert v.get_attribute("k") is None
    json_store.flush()  # nothing left behind that the flush cannot write
    path = str(tmp_path / "m")
    s = Nuvra.create(path, meta_format="msgpack")
    s.create_dataset("d").set_attribute("k", value)
    s.flush()
    got = Nuvra.open(path).open_dataset("d").get_attribute("k")
    assert math.isnan(got) if math.isnan(value) else got == value


@pytest.mark.parametrize(
    "value, dtype, exc, text",
    [
        (None, None, ValueError, "unsupported attribute type: 'NoneType'"),
        ([1], None, ValueError, "unsupported attribute type: 'list'"),
        ({}, None, ValueError, "unsupported attribute type: 'dict'"),
        (b"x", None, ValueError, "unsupported attribute type: 'bytes'"),
        (datetime.datetime(2020, 1, 1), None, ValueError, "unsupported attribute type: 'datetime'"),
        (np.int64(1), None, ValueError, "unsupported attribute type: 'int64'"),
        (2**63, None, OverflowError, None),
        (5, " int64", ValueError, 'unknown attribute dtype: " int64"'),
        (5, "BINARY", ValueError, 'unknown attribute dtype: "binary"'),
        (5, "list[int8]", ValueError, 'unknown attribute dtype: "list[int8]"'),
        (5, "Q\"\n", ValueError, 'unknown attribute dtype: "q\\"\\n"'),
        (1, "bool", TypeError, None),
        ("1", "int64", TypeError, None),
        (1.5, "int8", TypeError, None),
        (2**64, "uint64", OverflowError, None),
        ("x", "float64", TypeError, None),
        (1, "str", TypeError, None),
        ("a\ud800", None, UnicodeEncodeError, None),
        ("a\ud800", "string", UnicodeEncodeError, None),
    ],
)
def test_refusals_store_nothing(view, value, dtype, exc, text):
    with pytest.raises(exc) as e:
        view.set_attribute("k", value, dtype)
    assert type(e.value) is exc
    if text is not None:
        assert e.value.args == (text,)
    else:
        assert not str(e.value).startswith("argument ")  # raised unchanged
    assert view.attributes() == {}


def test_unknown_dtype_is_reported_before_the_value_is_looked_at(view):
    with pytest.raises(ValueError, match="unknown attribute dtype"):
        view.set_attribute("k", object(), "nope")
