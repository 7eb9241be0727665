// Shared pieces of the metadata readers and writers: the reader error, the
// texts of reader messages, float text forms, UTF-8 checks, and a generic
// buffered value with the conversions that work on it (attribute values,
// element types whose arguments came before their name).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nuvra/src/schema.hpp"
#include "tessra/src/dtype.hpp"

namespace nuvra::wire {

// A reader error; JSON errors carry a line (from 1) and column, 0 for none yet.
struct DeError {
  std::string msg;
  size_t line = 0;
  size_t column = 0;
  bool positioned() const { return line != 0; }
  // The message with " at line L column C" when positioned.
  std::string text() const;
};

template <class T>
using DR = std::expected<T, DeError>;

inline std::unexpected<DeError> derr(std::string msg) { return std::unexpected<DeError>(DeError{std::move(msg)}); }
inline std::unexpected<DeError> derr(DeError e) { return std::unexpected<DeError>(std::move(e)); }

// Message templates.
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(size_t len, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_variant(std::string_view variant, const std::string_view* names, size_t count);
std::string utf8_error(std::string_view bytes);

// Descriptions of met values.
std::string unexpected_unsigned(uint64_t v);
std::string unexpected_signed(int64_t v);
std::string unexpected_float(double v);
std::string unexpected_str(std::string_view s);

// Shortest round-trip text of a finite float as JSON writes it: always with a
// decimal point or an exponent ("1.0", "1e20", "1.5e-7").
std::string json_float(double v);
// The shortest round-trip digits of a finite non-zero |v| and the decimal
// exponent: |v| = 0.DIGITS * 10^point.
void shortest_digits(double v, std::string& digits, int& point);

// Whether the bytes are valid UTF-8 (no surrogates, no overlong forms).
bool utf8_valid(std::string_view s);
// Text with invalid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// A buffered value of either encoding.
struct Content {
  enum class Kind : uint8_t { Unit, Bool, U64, I64, F64, Str, Bytes, Seq, Map, Ext };
  Kind kind = Kind::Unit;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;  // Str, Bytes, Ext
  std::vector<Content> seq;
  std::vector<Content> map;  // keys and values alternately
  size_t map_size() const { return map.size() / 2; }
  const Content& key(size_t i) const { return map[2 * i]; }
  const Content& value(size_t i) const { return map[2 * i + 1]; }
};

std::string describe(const Content& c);

// An attribute value from a buffered value (first variant that accepts it).
DR<schema::Attr> attr_from_content(const Content& c);
// The arguments of element-type variant `variant` from a buffered value.
DR<tessra::dtype::DType> dtype_args_from_content(size_t variant, const Content& c);
// A whole element type from a buffered value.
DR<tessra::dtype::DType> dtype_from_content(const Content& c);

// Element-type construction from a variant and its arguments.
tessra::dtype::DType plain_dtype(size_t variant);
tessra::dtype::DType list_dtype(size_t variant, tessra::dtype::DType child, uint32_t size);

inline constexpr std::string_view kDTypeExpecting = "adjacently tagged enum DTypeRepr";
inline constexpr std::string_view kTagContentExpecting = "\"type\", \"args\", or other ignored fields";
std::string unit_variant_expecting(size_t variant);
std::string struct_variant_expecting(size_t variant);
std::string unknown_dtype_variant(std::string_view name);
inline constexpr std::string_view kDTypeIndexExpecting = "variant index 0 <= i < 16";

}  // namespace nuvra::wire
