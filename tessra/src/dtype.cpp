/*
 * Implements DType's flat form. list and fixed_size_list push a level onto the child's levels_,
 * and child pops the outermost level. fmt writes the levels outermost first, then the leaf, then
 * closes them innermost first.
 */
#include "tessra/src/dtype.hpp"

#include <cstdio>
#include <cstdlib>

namespace tessra::dtype {

const char* tag_name(Tag t) {
  switch (t) {
    case Tag::Bool: return "Bool";
    case Tag::Int8: return "Int8";
    case Tag::Int16: return "Int16";
    case Tag::Int32: return "Int32";
    case Tag::Int64: return "Int64";
    case Tag::UInt8: return "UInt8";
    case Tag::UInt16: return "UInt16";
    case Tag::UInt32: return "UInt32";
    case Tag::UInt64: return "UInt64";
    case Tag::Float32: return "Float32";
    case Tag::Float64: return "Float64";
    case Tag::String: return "String";
    case Tag::Binary: return "Binary";
    case Tag::FixedSizeList: return "FixedSizeList";
    case Tag::List: return "List";
    case Tag::TimestampNs: return "TimestampNs";
  }
  return "?";
}

std::optional<Tag> tag_from_u8(uint8_t v) {
  // The tags run contiguously from 0 to 15, so one bound check covers them all.
  if (v > 15) return std::nullopt;
  return static_cast<Tag>(v);
}

DType::DType(Tag t) : leaf_(t) {
  if (is_list_tag(t)) {
    std::fputs("DType: a list type needs a child\n", stderr);
    std::abort();
  }
}

DType DType::list(DType child) {
  // The outermost level goes last in levels_, so tag() reads back().
  child.levels_.push_back(Level{Tag::List, 0});
  return child;
}

DType DType::fixed_size_list(DType child, uint32_t size) {
  child.levels_.push_back(Level{Tag::FixedSizeList, size});
  return child;
}

DType DType::child() const {
  DType c = *this;
  // For a non-list type, child returns an unchanged copy.
  if (!c.levels_.empty()) c.levels_.pop_back();
  return c;
}

std::string DType::fmt() const {
  std::string out;
  // For fixed_size_list(list(Int8), 3), levels_ is [List, FSL 3]. This loop writes "FixedSizeList
  // { child: List { child: ", the leaf adds "Int8", and the loop below adds " }" and then ", size:
  // 3 }".
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    out += tag_name(it->tag);
    out += " { child: ";
  }
  out += tag_name(leaf_);
  for (const Level& l : levels_) {
    if (l.tag == Tag::FixedSizeList) {
      out += ", size: ";
      out += std::to_string(l.size);
    }
    out += " }";
  }
  return out;
}

size_t DType::fixed_width() const {
  // List types report 0; Bool, String and Binary fall to the default and also report 0.
  if (is_list()) return 0;
  switch (leaf_) {
    case Tag::Int8:
    case Tag::UInt8: return 1;
    case Tag::Int16:
    case Tag::UInt16: return 2;
    case Tag::Int32:
    case Tag::UInt32:
    case Tag::Float32: return 4;
    case Tag::Int64:
    case Tag::UInt64:
    case Tag::Float64:
    case Tag::TimestampNs: return 8;
    default: return 0;
  }
}

}  // namespace tessra::dtype
