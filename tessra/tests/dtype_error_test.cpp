/*
 * Checks the text forms, tag table, copies, equality, nesting depth and fixed widths of DType. It
 * also checks the display and debug text of each Error variant, I/O errors carrying a system error
 * code, deep copies of ArrayMeta, and the kind that each FillValue constructor sets. The format
 * and error checks are table-driven parameterized suites.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "tessra/src/block.hpp"
#include "tessra/src/dtype.hpp"
#include "tessra/src/error.hpp"
#include "tessra/src/layout.hpp"

using tessra::dtype::DType;
using tessra::dtype::Tag;
using tessra::error::Error;

namespace {

// One row of the format table: a type and the exact text that `fmt()` must give for it.
struct FmtCase {
  DType type;
  const char* text;
};

class DTypeFmt : public ::testing::TestWithParam<FmtCase> {};

TEST_P(DTypeFmt, TextForm) { EXPECT_EQ(GetParam().type.fmt(), GetParam().text); }

// Rows are named by index, because the expected texts contain spaces and braces, which gtest does
// not allow in test names.
INSTANTIATE_TEST_SUITE_P(
    Forms, DTypeFmt,
    ::testing::Values(FmtCase{Tag::Float32, "Float32"}, FmtCase{Tag::Bool, "Bool"},
                      FmtCase{Tag::TimestampNs, "TimestampNs"}, FmtCase{Tag::Binary, "Binary"},
                      FmtCase{DType::list(Tag::Int64), "List { child: Int64 }"},
                      FmtCase{DType::fixed_size_list(DType::list(Tag::Int8), 3),
                              "FixedSizeList { child: List { child: Int8 }, size: 3 }"},
                      FmtCase{DType::list(DType::fixed_size_list(DType::list(Tag::UInt16), 7)),
                              "List { child: FixedSizeList { child: List { child: UInt16 }, size: 7 } }"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Tag numbers 0 to 15 map to these names in this exact order. 16 is the first value `tag_from_u8`
// rejects, so the table must grow with any new tag.
TEST(DType, AllTagNames) {
  const char* names[] = {"Bool",   "Int8",    "Int16",   "Int32",  "Int64",  "UInt8",
                         "UInt16", "UInt32",  "UInt64",  "Float32", "Float64", "String",
                         "Binary", "FixedSizeList", "List", "TimestampNs"};
  for (uint8_t t = 0; t < 16; ++t) EXPECT_STREQ(tessra::dtype::tag_name(*tessra::dtype::tag_from_u8(t)), names[t]);
  EXPECT_FALSE(tessra::dtype::tag_from_u8(16).has_value());
}

// After `clone`, the source is overwritten with a plain tag. The copy still has to show the whole
// nested structure, so it shares no nodes with the source.
TEST(DType, DeepCopyIsIndependent) {
  DType src = DType::list(DType::fixed_size_list(Tag::Int16, 4));
  DType copy = src.clone();
  EXPECT_EQ(copy, src);
  src = Tag::Int8;  // changing or dropping the source leaves the copy intact
  EXPECT_EQ(copy.fmt(), "List { child: FixedSizeList { child: Int16, size: 4 } }");
  EXPECT_EQ(copy.tag(), Tag::List);
  EXPECT_EQ(copy.child().tag(), Tag::FixedSizeList);
  EXPECT_EQ(copy.child().size(), 4u);
  EXPECT_EQ(copy.child().child(), DType(Tag::Int16));
}

TEST(DType, EqualityDistinguishesSizesAndNesting) {
  EXPECT_NE(DType::fixed_size_list(Tag::Int8, 3), DType::fixed_size_list(Tag::Int8, 4));
  EXPECT_NE(DType::list(Tag::Int8), DType::list(DType::list(Tag::Int8)));
  EXPECT_NE(DType(Tag::Int64), DType(Tag::TimestampNs));
}

// Each level adds "List { child: " (14 characters) and " }" (2), so the expected length is
// 1,000,000 * 16 + 5 for the innermost "Int32": 16,000,005. The sizeof minus 1 drops the
// terminating NUL.
TEST(DType, HostileDepthDoesNotRecurse) {
  // A chain a stored file could describe: copy, compare, format and drop stay flat.
  DType d = Tag::Int32;
  for (int i = 0; i < 1'000'000; ++i) d = DType::list(std::move(d));
  DType copy = d.clone();
  EXPECT_EQ(copy, d);
  EXPECT_EQ(copy.depth(), 1'000'000u);
  std::string text = copy.fmt();
  EXPECT_EQ(text.size(), 1'000'000u * (sizeof("List { child: ") - 1 + 2) + 5);
}

// A zero width marks a type with no fixed element size: strings and lists, whatever their child
// type.
TEST(DType, FixedWidths) {
  EXPECT_EQ(DType(Tag::Int8).fixed_width(), 1u);
  EXPECT_EQ(DType(Tag::UInt16).fixed_width(), 2u);
  EXPECT_EQ(DType(Tag::Float32).fixed_width(), 4u);
  EXPECT_EQ(DType(Tag::TimestampNs).fixed_width(), 8u);
  EXPECT_EQ(DType(Tag::String).fixed_width(), 0u);
  EXPECT_EQ(DType::list(Tag::Int8).fixed_width(), 0u);
}

// One error with both of its texts: `display` for `to_string()` and `debug` for `debug()`.
struct ErrCase {
  Error error;
  const char* display;
  const char* debug;
};

class ErrorText : public ::testing::TestWithParam<ErrCase> {};

TEST_P(ErrorText, DisplayAndDebug) {
  EXPECT_EQ(GetParam().error.to_string(), GetParam().display);
  EXPECT_EQ(GetParam().error.debug(), GetParam().debug);
}

// `in_object` appends the object path to the display text only, and the debug text stays the same.
// The largest 32-bit block id prints in full, and nested dtypes in a mismatch use the same text as
// `fmt()`.
INSTANTIATE_TEST_SUITE_P(
    Variants, ErrorText,
    ::testing::Values(
        ErrCase{Error::serialization("bad"), "serialization error: bad", "Serialization(\"bad\")"},
        ErrCase{Error::serialization("bad").in_object("x/data.tq.3"),
                "serialization error: bad (object \"x/data.tq.3\")", "Serialization(\"bad\")"},
        ErrCase{Error::invalid_footer("x"), "invalid footer: x", "InvalidFooter(\"x\")"},
        ErrCase{Error::array_not_found("a"), "array not found: a", "ArrayNotFound { name: \"a\" }"},
        ErrCase{Error::block_out_of_range(3), "block out of range: 3", "BlockOutOfRange { block_id: 3 }"},
        ErrCase{Error::block_out_of_range(4294967295u), "block out of range: 4294967295",
                "BlockOutOfRange { block_id: 4294967295 }"},
        ErrCase{Error::codec("unknown codec: "), "codec error: unknown codec: ", "Codec(\"unknown codec: \")"},
        ErrCase{Error::storage("s"), "storage error: s", "Storage(\"s\")"},
        ErrCase{Error::array_already_exists("b"), "array already exists: b",
                "ArrayAlreadyExists { name: \"b\" }"},
        ErrCase{Error::dtype_mismatch(Tag::Int32, Tag::Float64), "dtype mismatch: expected Int32, got Float64",
                "DTypeMismatch { expected: Int32, actual: Float64 }"},
        ErrCase{Error::dtype_mismatch(DType::list(Tag::Int8), Tag::Int8),
                "dtype mismatch: expected List { child: Int8 }, got Int8",
                "DTypeMismatch { expected: List { child: Int8 }, actual: Int8 }"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Without a message, the display text is the error code's own system message. A given message
// replaces it, and `io_code()` still returns the original code.
TEST(Error, IoCarriesTheSystemText) {
  std::error_code ec(ENOENT, std::generic_category());
  Error e = Error::io(ec);
  EXPECT_EQ(e.to_string(), "I/O error: " + ec.message());
  EXPECT_EQ(e.io_code(), ec);
  Error eof = Error::io(std::make_error_code(std::errc::io_error), "early eof");
  EXPECT_EQ(eof.to_string(), "I/O error: early eof");
}

// Changing the source's chunk coordinates, fill value and name afterwards must leave the copy as
// it was. A record whose attributes are never set reports the Pairs16 kind.
TEST(Records, DeepCopyOfArrayMeta) {
  using namespace tessra::layout;
  ArrayMeta m;
  m.name = "ds";
  m.dtype = DType::list(Tag::Int8);
  m.layout.shape = {10, 20};
  m.layout.dim_names = {"x", "y"};
  m.layout.chunk_shape = {5, 5};
  m.layout.chunks.push_back(ChunkEntry{{1, 2}, 0, 16, 100});
  m.fill_value = FillValue::String("none");
  ArrayMeta copy = m.clone();
  EXPECT_EQ(copy, m);
  m.layout.chunks[0].coords[0] = 9;
  m.fill_value = FillValue::Int(1);
  m.name += "x";
  EXPECT_EQ(copy.layout.chunks[0].coords[0], 1u);
  EXPECT_EQ(copy.fill_value->kind(), FillValue::Kind::String);
  EXPECT_EQ(copy.name, "ds");
  EXPECT_EQ(copy.attributes.kind(), Attributes::Kind::Pairs16);
}

// Each constructor sets its matching kind, and an empty string is still the String kind.
TEST(Records, FillValueTags) {
  using tessra::layout::FillValue;
  EXPECT_EQ(FillValue::Bool(true).kind(), FillValue::Kind::Bool);
  EXPECT_EQ(FillValue::Int(-1).kind(), FillValue::Kind::Int);
  EXPECT_EQ(FillValue::UInt(1).kind(), FillValue::Kind::UInt);
  EXPECT_EQ(FillValue::Float(0.5).kind(), FillValue::Kind::Float);
  EXPECT_EQ(FillValue::String("").kind(), FillValue::Kind::String);
  EXPECT_EQ(FillValue::Timestamp(5).kind(), FillValue::Kind::Timestamp);
}

}  // namespace
