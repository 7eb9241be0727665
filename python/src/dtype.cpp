/*
 * Parses element-type texts into tessra DType values and prints them back. Parsing lowers ASCII
 * letters, peels "list[...]" and "fixed_size_list[..., N]" wrappers into a stack of levels
 * (outermost first), looks the leftover leaf text up in kNames, then wraps the leaf from the
 * innermost level outward. parse_dtype first trims Unicode white space from the whole text and
 * turns a failed parse into a Python ValueError. dtype_to_string writes each leaf with the first
 * kNames entry for its tag and adds the level wrappers around it. The UTF-8 helpers decode code
 * points from either end, so trimming also removes multi-byte spaces such as U+3000.
 */
#include "python/src/dtype.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include "platform/src/text.hpp"
#include "python/src/binding.hpp"

namespace pynuvra::dtype {

using tessra::dtype::DType;
using tessra::dtype::Tag;

namespace {

// One accepted text and its tag; several entries share a tag, and their order in kNames matters to
// canonical().
struct Name {
  std::string_view text;
  Tag tag;
};

// Accepted texts; the first of each tag is its canonical text.
constexpr Name kNames[] = {
    {"bool", Tag::Bool},
    {"int8", Tag::Int8},       {"i8", Tag::Int8},
    {"int16", Tag::Int16},     {"i16", Tag::Int16},
    {"int32", Tag::Int32},     {"i32", Tag::Int32},
    {"int64", Tag::Int64},     {"i64", Tag::Int64},
    {"uint8", Tag::UInt8},     {"u8", Tag::UInt8},
    {"uint16", Tag::UInt16},   {"u16", Tag::UInt16},
    {"uint32", Tag::UInt32},   {"u32", Tag::UInt32},
    {"uint64", Tag::UInt64},   {"u64", Tag::UInt64},
    {"float32", Tag::Float32}, {"f32", Tag::Float32},
    {"float64", Tag::Float64}, {"f64", Tag::Float64},
    {"string", Tag::String},   {"str", Tag::String},
    {"binary", Tag::Binary},   {"bytes", Tag::Binary},
    {"timestamp_nanoseconds", Tag::TimestampNs},
    {"timestamp_ns", Tag::TimestampNs},
    {"datetime64[ns]", Tag::TimestampNs},
};

// Returns the text of the first entry whose tag matches, so for Tag::Int8 it gives "int8" and
// never "i8".
std::string_view canonical(Tag t) {
  for (const Name& n : kNames) {
    if (n.tag == t) return n.text;
  }
  return "bool";  // list tags never reach here
}

// Decodes the code point that ends at `end` (exclusive) in UTF-8 text; its
// length in `len`. Invalid sequences count as one non-space byte.
char32_t last_code_point(std::string_view s, size_t end, size_t& len) {
  // Steps back over at most three continuation bytes (10xxxxxx) to reach the lead byte; needs end
  // > 0. For "\xE3\x80\x80" with end 3, start ends at 0, len is 3 and the result is 0x3000.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  len = end - start;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[start + i]); };
  unsigned char lead = b(0);
  if (len == 1 && lead < 0x80) return lead;
  if (len == 2 && (lead & 0xE0) == 0xC0) return (lead & 0x1F) << 6 | (b(1) & 0x3F);
  if (len == 3 && (lead & 0xF0) == 0xE0) return (lead & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  if (len == 4 && (lead & 0xF8) == 0xF0)
    return (lead & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  // Anything else counts as the last byte alone, decoded as U+FFFD; is_space rejects that, so
  // trimming stops there.
  len = 1;
  return 0xFFFD;
}

// Takes the length from the lead byte and cuts it to 1 if it would run past the end. It then
// decodes backward from the end of that range, and if the backward length differs the sequence is
// ill-formed. For example, 0xC3 followed by 'a' decodes backward as 'a' with length 1, not 2, so
// one byte is consumed as U+FFFD.
char32_t first_code_point(std::string_view s, size_t start, size_t& len) {
  unsigned char lead = static_cast<unsigned char>(s[start]);
  len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
  if (start + len > s.size()) len = 1;
  size_t l = 0;
  char32_t c = last_code_point(s, start + len, l);
  if (l != len) {
    len = 1;
    return 0xFFFD;
  }
  return c;
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Strips white-space code points from the front, then from the back, removing each one by its
// decoded length. "\t int8\xE3\x80\x80" becomes "int8"; an all-space text becomes empty.
std::string_view trim(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_space(first_code_point(s, 0, len))) s.remove_prefix(len);
  while (!s.empty() && is_space(last_code_point(s, s.size(), len))) s.remove_suffix(len);
  return s;
}

// An optional "+" and decimal digits, at most 4294967295.
std::optional<uint32_t> parse_size(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A range error past 4294967295 fails here, and requiring p at the end rejects trailing text
  // such as "3x"; from_chars takes no sign, so "-3" and "++3" fail too.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Bytes outside A–Z, including every byte of a multi-byte UTF-8 sequence, are copied unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<DType> parse_dtype_inner(std::string_view text) {
  constexpr std::string_view kList = "list[";
  constexpr std::string_view kFixed = "fixed_size_list[";
  std::string lowered = ascii_lower(text);
  std::string_view t = lowered;
  std::vector<std::pair<Tag, uint32_t>> levels;  // outermost first
  for (;;) {
    // The size check keeps the inner length t.size() - 6 from underflowing. "list[]" leaves an
    // empty leaf, which no name matches.
    if (t.size() > kList.size() && t.starts_with(kList) && t.ends_with(']')) {
      levels.emplace_back(Tag::List, 0);
      // The element text is not trimmed here, so "list[ int8 ]" fails while fixed_size_list trims
      // around its parts.
      t = t.substr(kList.size(), t.size() - kList.size() - 1);
      continue;
    }
    if (t.size() > kFixed.size() && t.starts_with(kFixed) && t.ends_with(']')) {
      std::string_view inner = t.substr(kFixed.size(), t.size() - kFixed.size() - 1);
      // Splits at the last comma so the element can hold commas of its own.
      // "fixed_size_list[fixed_size_list[int8,2],3]" gives size 3 and the element
      // "fixed_size_list[int8,2]".
      size_t comma = inner.rfind(',');
      if (comma == std::string_view::npos) return std::nullopt;
      // The size is trimmed, so " +3 " is accepted; size 0 passes.
      std::optional<uint32_t> size = parse_size(trim(inner.substr(comma + 1)));
      if (!size) return std::nullopt;
      levels.emplace_back(Tag::FixedSizeList, *size);
      t = trim(inner.substr(0, comma));
      continue;
    }
    break;
  }
  std::optional<DType> leaf;
  // Exact match against the lowered text, so "INT8" and "Datetime64[NS]" are both found.
  for (const Name& n : kNames) {
    if (n.text == t) {
      leaf.emplace(n.tag);
      break;
    }
  }
  if (!leaf) return std::nullopt;
  DType d = std::move(*leaf);
  // Levels are applied from the innermost outward. For "list[fixed_size_list[f32,4]]" the levels
  // are [(List,0),(FixedSizeList,4)], so Float32 becomes fixed_size_list(Float32,4) and then list
  // of that.
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    d = it->first == Tag::List ? DType::list(std::move(d)) : DType::fixed_size_list(std::move(d), it->second);
  }
  return d;
}

bool parse_dtype(std::string_view text, DType& out) {
  std::optional<DType> d = parse_dtype_inner(trim(text));
  if (!d) {
    binding::raise(PyExc_ValueError, "unknown dtype string: " + platform::debug_quote(text));
    return false;
  }
  out = std::move(*d);
  return true;
}

// For list of fixed_size_list of int8 with size 3, prefix is "list[fixed_size_list[" and suffix is
// ",3]]". The output uses kNames texts and plain digits, so parse_dtype reads it back.
std::string dtype_to_string(const DType& dtype) {
  std::string prefix, suffix;
  for (size_t i = dtype.depth(); i-- > 0;) {  // outermost first
    prefix += dtype.level_tag(i) == Tag::List ? "list[" : "fixed_size_list[";
  }
  for (size_t i = 0; i < dtype.depth(); ++i) {  // innermost first
    suffix += dtype.level_tag(i) == Tag::List ? "]" : "," + std::to_string(dtype.level_size(i)) + "]";
  }
  return prefix + std::string(canonical(dtype.leaf())) + suffix;
}

}  // namespace pynuvra::dtype
