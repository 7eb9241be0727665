// Chunk payload encodings of the twelve typed elements.
//
// Fixed-width elements are stored as n * w little-endian bytes. Text is stored
// as n + 1 u32 little-endian offsets (the first 0) followed by the UTF-8 bytes
// of the strings back to back; the count itself is not stored.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "tessra/src/dtype.hpp"
#include "tessra/src/error.hpp"
#include "tessra/src/layout.hpp"
#include "tessra/src/timestamp.hpp"

namespace tessra::array {

// Largest chunk payload the format can describe (chunk lengths are u32).
inline constexpr uint64_t kMaxChunkBytes = std::numeric_limits<uint32_t>::max();

// Fails with InvalidFooter when a payload of `len` bytes cannot be recorded.
error::Result<void> check_chunk_len(uint64_t len);
// The payload length of `count` fixed-width elements of `width` bytes, or
// InvalidFooter when it reaches 2^32 bytes.
error::Result<uint64_t> fixed_chunk_len(uint64_t count, uint64_t width);
// The payload length of `count` strings holding `data_len` bytes in total, or
// InvalidFooter when it reaches 2^32 bytes (offsets would wrap).
error::Result<uint64_t> text_chunk_len(uint64_t count, uint64_t data_len);

// The error for a buffer that cannot be allocated.
error::Error out_of_memory();

// The text payload of `strings`. Fails when the payload would reach 2^32 bytes
// (offsets and chunk lengths are u32), or when memory runs out.
error::Result<std::vector<uint8_t>> encode_offsets(std::span<const std::string> strings);

// The strings of a text payload. Fails with InvalidFooter when a string's byte
// range runs backwards or past the end of the payload. Invalid UTF-8 becomes
// U+FFFD, one per maximal ill-formed subpart.
error::Result<std::vector<std::string>> decode_strings(std::span<const uint8_t> bytes);

// Appends `in` to `out`, replacing each maximal ill-formed UTF-8 subpart with
// U+FFFD.
void append_utf8_lossy(std::string_view in, std::string& out);

// Per-element encoding contract; specialised for the twelve typed elements.
template <class T>
struct ArrayElement;

namespace detail {

template <class T, dtype::Tag kTag>
struct FixedWidthElement {
  static_assert(std::is_trivially_copyable_v<T>);
  using value_type = T;
  static constexpr dtype::Tag tag = kTag;
  static constexpr size_t width = sizeof(T);

  static dtype::DType dtype() { return dtype::DType(kTag); }

  // The payload of `values`: n * w bytes. Fails only when the payload would
  // reach 2^32 bytes or memory runs out.
  static error::Result<std::vector<uint8_t>> encode_chunk(std::span<const T> values) {
    auto checked = fixed_chunk_len(values.size(), width);
    if (!checked) return error::fail(std::move(checked).error());
    const size_t len = static_cast<size_t>(*checked);
    const auto* p = reinterpret_cast<const uint8_t*>(values.data());
    std::vector<uint8_t> out;
    try {
      out.assign(p, p + len);
    } catch (const std::bad_alloc&) {
      return error::fail(out_of_memory());
    }
    return out;
  }

  // floor(L / w) elements; trailing bytes are ignored. Never assumes alignment.
  static error::Result<std::vector<T>> decode_chunk(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size() / width;
    std::vector<T> out;
    try {
      out.resize(n);
    } catch (const std::bad_alloc&) {
      return error::fail(out_of_memory());
    }
    if (n != 0) std::memcpy(static_cast<void*>(out.data()), bytes.data(), n * width);
    return out;
  }
};

}  // namespace detail

template <>
struct ArrayElement<int8_t> : detail::FixedWidthElement<int8_t, dtype::Tag::Int8> {};
template <>
struct ArrayElement<int16_t> : detail::FixedWidthElement<int16_t, dtype::Tag::Int16> {};
template <>
struct ArrayElement<int32_t> : detail::FixedWidthElement<int32_t, dtype::Tag::Int32> {};
template <>
struct ArrayElement<int64_t> : detail::FixedWidthElement<int64_t, dtype::Tag::Int64> {};
template <>
struct ArrayElement<uint8_t> : detail::FixedWidthElement<uint8_t, dtype::Tag::UInt8> {};
template <>
struct ArrayElement<uint16_t> : detail::FixedWidthElement<uint16_t, dtype::Tag::UInt16> {};
template <>
struct ArrayElement<uint32_t> : detail::FixedWidthElement<uint32_t, dtype::Tag::UInt32> {};
template <>
struct ArrayElement<uint64_t> : detail::FixedWidthElement<uint64_t, dtype::Tag::UInt64> {};
template <>
struct ArrayElement<float> : detail::FixedWidthElement<float, dtype::Tag::Float32> {};
template <>
struct ArrayElement<double> : detail::FixedWidthElement<double, dtype::Tag::Float64> {};
template <>
struct ArrayElement<timestamp::TimestampNs>
    : detail::FixedWidthElement<timestamp::TimestampNs, dtype::Tag::TimestampNs> {};

template <>
struct ArrayElement<std::string> {
  using value_type = std::string;
  static constexpr dtype::Tag tag = dtype::Tag::String;

  static dtype::DType dtype() { return dtype::DType(dtype::Tag::String); }
  static error::Result<std::vector<uint8_t>> encode_chunk(std::span<const std::string> values) {
    return encode_offsets(values);
  }
  static error::Result<std::vector<std::string>> decode_chunk(std::span<const uint8_t> bytes) {
    return decode_strings(bytes);
  }
};

// True for the twelve element types with typed operations.
template <class T>
concept TypedElement = requires { ArrayElement<T>::tag; };

// The element that cells of a never-written chunk hold, derived from the
// array's recorded fill value (or its absence) for element type T.
template <class T>
T fill_element(const std::optional<layout::FillValue>& fill);

namespace detail {

// Truncation toward zero, clamped to T's range; NaN gives 0.
template <class T>
T saturating_from_double(double v) {
  if (std::isnan(v)) return T(0);
  double t = std::trunc(v);
  constexpr int bits = std::numeric_limits<T>::digits;  // value bits, sign excluded
  const double upper = std::ldexp(1.0, bits);           // 2^bits, one past the max
  if (t >= upper) return std::numeric_limits<T>::max();
  if constexpr (std::is_signed_v<T>) {
    if (t < -upper) return std::numeric_limits<T>::min();
  } else {
    if (t <= 0) return T(0);
  }
  return static_cast<T>(t);
}

// Nearest float (ties to even); values past the largest float become infinities.
inline float nearest_float(double v) {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double overflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (v >= overflow) return std::numeric_limits<float>::infinity();
  if (v <= -overflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace detail

template <class T>
T fill_element(const std::optional<layout::FillValue>& fill) {
  using K = layout::FillValue::Kind;
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string();
  } else {
    if (!fill) return T{};
    const auto& v = fill->value;
    switch (fill->kind()) {
      case K::Bool:
        if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) return std::get<0>(v) ? T(1) : T(0);
        return T{};
      case K::Int: {
        int64_t i = std::get<1>(v);
        if constexpr (std::is_same_v<T, timestamp::TimestampNs>) return timestamp::TimestampNs(i);
        else if constexpr (std::is_integral_v<T>) return static_cast<T>(static_cast<uint64_t>(i));
        else if constexpr (std::is_same_v<T, float>) return static_cast<float>(i);
        else return static_cast<double>(i);
      }
      case K::UInt: {
        uint64_t u = std::get<2>(v);
        if constexpr (std::is_same_v<T, timestamp::TimestampNs>) return T{};
        else if constexpr (std::is_integral_v<T>) return static_cast<T>(u);
        else if constexpr (std::is_same_v<T, float>) return static_cast<float>(u);
        else return static_cast<double>(u);
      }
      case K::Float: {
        double d = std::get<3>(v);
        if constexpr (std::is_same_v<T, timestamp::TimestampNs>) return T{};
        else if constexpr (std::is_integral_v<T>) return detail::saturating_from_double<T>(d);
        else if constexpr (std::is_same_v<T, float>) return detail::nearest_float(d);
        else return d;
      }
      case K::String:
        return T{};
      case K::Timestamp:
        if constexpr (std::is_same_v<T, timestamp::TimestampNs>) return std::get<5>(v);
        return T{};
    }
    return T{};
  }
}

}  // namespace tessra::array

// Expands M(T) once for each of the twelve typed elements, for the explicit
// instantiations of the typed operations.
#define TESSRA_FOR_EACH_TYPED_ELEMENT(M) \
  M(int8_t)                              \
  M(int16_t)                             \
  M(int32_t)                             \
  M(int64_t)                             \
  M(uint8_t)                             \
  M(uint16_t)                            \
  M(uint32_t)                            \
  M(uint64_t)                            \
  M(float)                               \
  M(double)                              \
  M(std::string)                         \
  M(::tessra::timestamp::TimestampNs)
