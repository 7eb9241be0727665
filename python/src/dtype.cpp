#include "python/src/dtype.hpp"

#include "platform/src/text.hpp"

namespace pynuvra::dtype {

using tessra::dtype::DType;
using tessra::dtype::Tag;

std::optional<DType> parse_dtype(const std::string& text) {
  std::string t;
  for (char c : text) {
    if (c == ' ') continue;
    t.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  static const std::pair<const char*, Tag> table[] = {
      {"bool", Tag::Bool},       {"int8", Tag::Int8},       {"i8", Tag::Int8},       {"int16", Tag::Int16},
      {"i16", Tag::Int16},       {"int32", Tag::Int32},     {"i32", Tag::Int32},     {"int64", Tag::Int64},
      {"i64", Tag::Int64},       {"uint8", Tag::UInt8},     {"u8", Tag::UInt8},      {"uint16", Tag::UInt16},
      {"u16", Tag::UInt16},      {"uint32", Tag::UInt32},   {"u32", Tag::UInt32},    {"uint64", Tag::UInt64},
      {"u64", Tag::UInt64},      {"float32", Tag::Float32}, {"f32", Tag::Float32},   {"float64", Tag::Float64},
      {"f64", Tag::Float64},     {"string", Tag::String},   {"str", Tag::String},    {"binary", Tag::Binary},
      {"bytes", Tag::Binary},    {"timestamp_ns", Tag::TimestampNs}, {"datetime64[ns]", Tag::TimestampNs},
      {"timestamp_nanoseconds", Tag::TimestampNs}};
  for (const auto& [name, tag] : table) {
    if (t == name) return DType(tag);
  }
  if (t.starts_with("list[") && t.ends_with("]") && t.size() > 5) {
    auto child = parse_dtype(t.substr(5, t.size() - 6));
    if (child) return DType::list(*child);
    PyErr_Clear();
  }
  PyErr_Format(PyExc_ValueError, "unknown dtype string: %s", platform::debug_quote(text).c_str());
  return std::nullopt;
}

std::string dtype_text(const DType& d) {
  switch (d.tag()) {
    case Tag::Bool: return "bool";
    case Tag::Int8: return "int8";
    case Tag::Int16: return "int16";
    case Tag::Int32: return "int32";
    case Tag::Int64: return "int64";
    case Tag::UInt8: return "uint8";
    case Tag::UInt16: return "uint16";
    case Tag::UInt32: return "uint32";
    case Tag::UInt64: return "uint64";
    case Tag::Float32: return "float32";
    case Tag::Float64: return "float64";
    case Tag::String: return "string";
    case Tag::Binary: return "binary";
    case Tag::TimestampNs: return "timestamp_nanoseconds";
    case Tag::List: return "list[" + dtype_text(d.child()) + "]";
    case Tag::FixedSizeList: return "fixed_size_list[" + dtype_text(d.child()) + "," + std::to_string(d.size()) + "]";
  }
  return "?";
}

}  // namespace pynuvra::dtype
