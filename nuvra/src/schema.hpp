// Array schemas, attribute values and the stored forms of element types and
// timestamps in the metadata file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nuvra/src/config.hpp"
#include "tessra/src/dtype.hpp"
#include "tessra/src/timestamp.hpp"

namespace nuvra::schema {

// A dataset attribute value. Stored without a tag: on reading, the first of
// Bool, Timestamp, String, Int, Float (in this order) that accepts the value wins.
class Attr {
 public:
  enum class Kind : uint8_t { Bool = 0, Timestamp = 1, String = 2, Int = 3, Float = 4 };

  Attr() : v_(false) {}
  static Attr boolean(bool b) { return Attr(V(std::in_place_index<0>, b)); }
  static Attr timestamp(tessra::timestamp::TimestampNs t) { return Attr(V(std::in_place_index<1>, t)); }
  static Attr string(std::string s) { return Attr(V(std::in_place_index<2>, std::move(s))); }
  static Attr integer(int64_t i) { return Attr(V(std::in_place_index<3>, i)); }
  static Attr floating(double f) { return Attr(V(std::in_place_index<4>, f)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool as_bool() const { return std::get<0>(v_); }
  tessra::timestamp::TimestampNs as_timestamp() const { return std::get<1>(v_); }
  const std::string& as_string() const { return std::get<2>(v_); }
  int64_t as_int() const { return std::get<3>(v_); }
  double as_float() const { return std::get<4>(v_); }

  friend bool operator==(const Attr&, const Attr&) = default;

 private:
  using V = std::variant<bool, tessra::timestamp::TimestampNs, std::string, int64_t, double>;
  explicit Attr(V v) : v_(std::move(v)) {}
  V v_;
};

// One array as one dataset declares it. No relation between the fields is enforced.
struct ArraySchema {
  tessra::dtype::DType dtype;
  std::vector<uint64_t> shape;
  std::vector<uint64_t> chunk_shape;
  std::vector<std::string> dimension_names;
  config::Codec codec = config::Codec::Zstd;

  ArraySchema clone() const { return *this; }
  friend bool operator==(const ArraySchema&, const ArraySchema&) = default;
};

namespace dtype_wire {

inline constexpr size_t kVariantCount = 16;
// Stored names in variant-index order ("bool", ..., "u_int8", ..., "list").
extern const std::string_view kStoredNames[kVariantCount];
// Variant names in index order ("Bool", ..., "TimestampNs", "FixedSizeList", "List").
extern const std::string_view kVariantNames[kVariantCount];

// The variant index of a tag (TimestampNs is 13, FixedSizeList 14, List 15).
size_t variant_of_tag(tessra::dtype::Tag t);
tessra::dtype::Tag tag_of_variant(size_t variant);
// The variant index of an exact stored name.
std::optional<size_t> variant_from_name(std::string_view name);
inline bool variant_is_list(size_t v) { return v == 14 || v == 15; }

}  // namespace dtype_wire

namespace timestamp_ns_wire {

// RFC 3339 text in UTC with 0, 3, 6 or 9 fraction digits, e.g.
// "1970-01-01T00:00:01.500Z".
std::string serialize(int64_t ns);
// Reads an RFC 3339 date-time with any offset; fails outside the signed
// 64-bit nanosecond range or on text that does not parse.
std::expected<int64_t, std::string> deserialize(std::string_view text);

}  // namespace timestamp_ns_wire

}  // namespace nuvra::schema
