"""Element-type texts: every accepted spelling, the canonical text shown back,
and the refusals with the caller's text quoted."""

import pytest

from nuvra._nuvra import Nuvra


@pytest.fixture
def view(tmp_path):
    return Nuvra.create(str(tmp_path / "s")).create_dataset("d")


CANONICAL = {
    "int8": ["int8", "i8", "INT8", "Int8", "  int8  ", "\tI8\n", "\u3000int8\u2003"],
    "int16": ["int16", "i16", "I16"],
    "int32": ["int32", "i32"],
    "int64": ["int64", "i64", "InT64"],
    "uint8": ["uint8", "u8", "UINT8"],
    "uint16": ["uint16", "u16"],
    "uint32": ["uint32", "u32"],
    "uint64": ["uint64", "u64"],
    "float32": ["float32", "f32", "F32"],
    "float64": ["float64", "f64"],
    "string": ["string", "str", "STR"],
    "timestamp_nanoseconds": ["timestamp_ns", "TIMESTAMP_NS", "datetime64[ns]", "DateTime64[NS]",
                              "timestamp_nanoseconds"],
}
ACCEPTED = [(text, canonical) for canonical, texts in CANONICAL.items() for text in texts]


@pytest.mark.parametrize("text, canonical", ACCEPTED)
def test_accepted_texts_come_back_canonical(view, text, canonical):
    view.define_array("a", text, ["x"], [2])
    assert view.array_meta("a")["dtype"] == canonical
    # The canonical text parses to the same type.
    view.define_array("b", canonical, ["x"], [2])
    assert view.array_meta("b")["dtype"] == canonical


LIST_FORMS = [
    "list[int8]",
    "LIST[I8]",
    "list[list[string]]",
    "fixed_size_list[int8,3]",
    "fixed_size_list[ int8 , 3 ]",
    "fixed_size_list[int8,+3]",
    "fixed_size_list[int8,0]",
    "fixed_size_list[int8,4294967295]",
    "fixed_size_list[fixed_size_list[i8,2],3]",
    "list[fixed_size_list[list[f64], 7]]",
    "list[" * 50000 + "int8" + "]" * 50000,
]


@pytest.mark.parametrize("text", LIST_FORMS, ids=lambda t: t[:40])
def test_list_forms_parse_then_are_refused_as_arrays(view, text):
    with pytest.raises(NotImplementedError, match="List / FixedSizeList arrays"):
        view.define_array("a", text, ["x"], [2])


@pytest.mark.parametrize("text", ["bool", "BOOL", "binary", "bytes", " Bytes "])
def test_bool_and_binary_parse_then_are_refused_as_arrays(view, text):
    with pytest.raises(NotImplementedError):
        view.define_array("a", text, ["x"], [2])


UNKNOWN = [
    "float", "int", "uint", "datetime64", "f", "i4", "<f8", "", " ", "int 8", "int8\x00",
    "list[", "list[]", "list[ int8]", "list[int8 ]", "list[int8", "list[float]",
    "fixed_size_list[int8]", "fixed_size_list[int8,]", "fixed_size_list[int8,-1]",
    "fixed_size_list[int8,4294967296]", "fixed_size_list[int8,3x]", "fixed_size_list[,3]",
    "fixed_size_list[int8,3", "ınt8", "İNT8",
]


@pytest.mark.parametrize("text", UNKNOWN)
def test_unknown_texts(view, text):
    with pytest.raises(ValueError) as e:
        view.define_array("a", text, ["x"], [2])
    assert e.value.args[0].startswith("unknown dtype string: \"")
    assert view.list_arrays() == []


@pytest.mark.parametrize(
    "text, shown",
    [
        ("  float  ", '"  float  "'),
        ('fl"oat', '"fl\\"oat"'),
        ("a\\b", '"a\\\\b"'),
        ("x\ny\tz\r", '"x\\ny\\tz\\r"'),
        ("nul\x00", '"nul\\0"'),
        ("bell\x07", '"bell\\u{7}"'),
        ("ünï", '"ünï"'),
    ],
)
def test_refusal_quotes_the_text_before_trimming(view, text, shown):
    with pytest.raises(ValueError) as e:
        view.define_array("a", text, ["x"], [2])
    assert e.value.args == ("unknown dtype string: " + shown,)


def test_messages_name_the_canonical_text(view):
    with pytest.raises(TypeError) as e:
        view.define_array("a", " I8 ", ["x"], [2], fill_value="x")
    assert "int8" in str(e.value) and "I8" not in str(e.value)
