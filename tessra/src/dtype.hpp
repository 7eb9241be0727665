// Element types of arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessra::dtype {

enum class Tag : uint8_t {
  Bool = 0,
  Int8 = 1,
  Int16 = 2,
  Int32 = 3,
  Int64 = 4,
  UInt8 = 5,
  UInt16 = 6,
  UInt32 = 7,
  UInt64 = 8,
  Float32 = 9,
  Float64 = 10,
  String = 11,
  Binary = 12,
  FixedSizeList = 13,
  List = 14,
  TimestampNs = 15,
};

// Variant name of a tag ("Int8", "FixedSizeList", ...).
const char* tag_name(Tag t);
// The tag for a stored tag number, if it is one of the sixteen.
std::optional<Tag> tag_from_u8(uint8_t v);
// True for List and FixedSizeList.
constexpr bool is_list_tag(Tag t) { return t == Tag::List || t == Tag::FixedSizeList; }

// An element type. List types nest to any depth; the nesting is kept as a flat
// list of list levels (innermost first) over a scalar leaf, so copying,
// comparing, formatting and destroying never recurse, whatever the depth.
class DType {
 public:
  // Bool.
  DType() = default;
  // A type without payload; a list tag here is a programming error.
  DType(Tag t);  // NOLINT(google-explicit-constructor): DType d = Tag::Int8 reads well.

  static DType list(DType child);
  static DType fixed_size_list(DType child, uint32_t size);

  Tag tag() const { return levels_.empty() ? leaf_ : levels_.back().tag; }
  bool is_list() const { return !levels_.empty(); }
  // The child of a list type (a copy); precondition: is_list().
  DType child() const;
  // FixedSizeList's size; precondition: tag() == FixedSizeList.
  uint32_t size() const { return levels_.back().size; }
  // Number of list levels above the scalar leaf.
  size_t depth() const { return levels_.size(); }
  // The innermost, non-list element type.
  Tag leaf() const { return leaf_; }
  // Tag and FixedSizeList size (0 for List) of list level i, innermost first;
  // precondition: i < depth().
  Tag level_tag(size_t i) const { return levels_[i].tag; }
  uint32_t level_size(size_t i) const { return levels_[i].size; }

  DType clone() const { return *this; }
  // Diagnostic text form: "Float32", "List { child: Int64 }",
  // "FixedSizeList { child: List { child: Int8 }, size: 3 }".
  std::string fmt() const;

  // Bytes per element in a chunk for fixed-width typed elements, 0 otherwise.
  size_t fixed_width() const;

  friend bool operator==(const DType&, const DType&) = default;

 private:
  struct Level {
    Tag tag;        // List or FixedSizeList
    uint32_t size;  // FixedSizeList only, 0 otherwise
    friend bool operator==(const Level&, const Level&) = default;
  };
  std::vector<Level> levels_;  // innermost first
  Tag leaf_ = Tag::Bool;
};

}  // namespace tessra::dtype
