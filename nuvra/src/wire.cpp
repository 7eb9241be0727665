/*
 * Builds reader error texts in a fixed wording, renders floats as shortest round-trip decimal text
 * for messages and JSON, checks and repairs UTF-8, and converts a buffered Content value into
 * attribute values and element types. check_utf8 underlies utf8_valid, utf8_lossy and utf8_error,
 * and shortest_digits feeds both unexpected_float and json_float. An element type arrives either
 * as a sequence [variant, args] or as a map with "type" and "args" keys. dtype_from_content
 * resolves the variant and hands the arguments to dtype_args_from_content, which calls back into
 * dtype_from_content for a list's child. Failures come back as DR error values, not exceptions.
 */
#include "nuvra/src/wire.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/src/text.hpp"

namespace nuvra::wire {

std::string DeError::text() const {
  if (!positioned()) return msg;
  return msg + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_length(size_t len, std::string_view expected) {
  return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

// The wording follows the count: 0 gives "there are no variants", 1 gives "expected `a`", 2 gives
// "expected `a` or `b`", and 3 or more give "expected one of `a`, `b`, `c`". names must point at
// count entries.
std::string unknown_variant(std::string_view variant, const std::string_view* names, size_t count) {
  std::string out = "unknown variant `" + std::string(variant) + "`, ";
  if (count == 0) return out + "there are no variants";
  out += "expected ";
  if (count == 1) return out + "`" + std::string(names[0]) + "`";
  if (count == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out += "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

namespace {

// Validates UTF-8 strictly (no surrogates, no overlong forms, at most U+10FFFF).
// Returns the valid prefix length and the length of the bad sequence (0 when
// the input ends inside a sequence).
struct Utf8Check {
  size_t valid_up_to;
  bool ok;
  size_t error_len;
};

// Only lead bytes C2..DF, E0..EF and F0..F4 start a multi-byte sequence. Continuation bytes, C0,
// C1 and F5..FF fail at once with error_len 1. The second byte's range is narrowed: after E0 to
// A0..BF and after F0 to 90..BF (no overlong forms), after ED to 80..9F (no surrogates), and after
// F4 to 80..8F (nothing above U+10FFFF).
Utf8Check check_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return {i, false, 1};
    }
    for (size_t k = 1; k <= need; ++k) {
      // Running out of input inside a sequence reports error_len 0 even when every byte seen so
      // far was a valid continuation.
      if (i + k >= n) return {i, false, 0};
      unsigned char d = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      // The bytes already accepted count as part of the bad sequence. For E2 82 41 the check fails
      // at k = 2, giving valid_up_to 0 and error_len 2.
      if (d < l || d > h) return {i, false, k};
    }
    i += need + 1;
  }
  return {n, true, 0};
}

}  // namespace

bool utf8_valid(std::string_view s) { return check_utf8(s).ok; }

// Each pass copies the valid prefix and writes one U+FFFD (the bytes EF BF BD) per bad sequence,
// then skips error_len bytes. A truncated tail (error_len 0) is dropped whole under one
// replacement. "a\xFFb" becomes "a", U+FFFD, "b".
std::string utf8_lossy(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    Utf8Check c = check_utf8(s);
    out.append(s.substr(0, c.valid_up_to));
    if (c.ok) break;
    out += "\xEF\xBF\xBD";
    size_t skip = c.error_len == 0 ? s.size() - c.valid_up_to : c.error_len;
    s.remove_prefix(c.valid_up_to + skip);
  }
  return out;
}

std::string utf8_error(std::string_view bytes) {
  Utf8Check c = check_utf8(bytes);
  std::string where;
  // For E2 82 41 the text ends "invalid utf-8 sequence of 2 bytes from index 0". For a lone
  // trailing E2 it ends "incomplete utf-8 byte sequence from index 0".
  if (c.error_len == 0)
    where = "incomplete utf-8 byte sequence from index " + std::to_string(c.valid_up_to);
  else
    where = "invalid utf-8 sequence of " + std::to_string(c.error_len) + " bytes from index " +
            std::to_string(c.valid_up_to);
  return "string found to be invalid utf8: " + where;
}

std::string unexpected_unsigned(uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string unexpected_signed(int64_t v) { return "integer `" + std::to_string(v) + "`"; }

void shortest_digits(double v, std::string& digits, int& point) {
  char buf[64];
  // Scientific to_chars without a precision gives the shortest form that reads back to the same
  // double; 1234.5 gives "1.2345e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = t.find('e');
  digits.clear();
  for (char c : t.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars does not take a leading '+', so it is skipped, while '-' is parsed as part of the
  // number. For "1.2345e+03", exp is 3 and point is 4: 0.12345 × 10^4.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
  point = exp + 1;
}

std::string unexpected_float(double v) {
  std::string out;
  if (std::isnan(v)) {
    out = "NaN";
  } else if (std::isinf(v)) {
    out = v < 0 ? "-inf" : "inf";
  } else {
    if (std::signbit(v)) out += '-';
    // Zero never reaches shortest_digits; signbit has already written the '-' for -0.0, which
    // therefore reads "-0.0".
    if (v == 0) {
      out += "0.0";
    } else {
      std::string d;
      int point;
      shortest_digits(v, d, point);
      const int len = static_cast<int>(d.size());
      // Placement examples: 0.001 gives digits "1" with point -2, so "0.001"; 1e20 gives "1" with
      // point 21, so "1" plus twenty zeros plus ".0"; 1234.5 gives point 4 inside "12345", so
      // "1234.5".
      if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + d;
      } else if (point >= len) {
        out += d + std::string(static_cast<size_t>(point - len), '0') + ".0";
      } else {
        out += d.substr(0, static_cast<size_t>(point)) + "." + d.substr(static_cast<size_t>(point));
      }
    }
  }
  return "floating point `" + out + "`";
}

std::string unexpected_str(std::string_view s) { return "string " + platform::debug_quote(s); }

std::string json_float(double v) {
  std::string out;
  if (std::signbit(v)) out += '-';
  if (v == 0) return out + "0.0";
  std::string d;
  int kk;
  shortest_digits(v, d, kk);
  const int len = static_cast<int>(d.size());
  // k is how many zeros follow the digits before the decimal point; a negative k means the point
  // falls inside or before the digits.
  const int k = kk - len;
  // Integral values with at most 16 digits before the point are written in full: 1e15 gives
  // "1000000000000000.0", but 1e16 (kk 17) falls through to "1e16".
  if (0 <= k && kk <= 16) {
    out += d + std::string(static_cast<size_t>(k), '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    out += d.substr(0, static_cast<size_t>(kk)) + "." + d.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0." + std::string(static_cast<size_t>(-kk), '0') + d;
  } else if (len == 1) {
    out += d + "e" + std::to_string(kk - 1);
  } else {
    out += d.substr(0, 1) + "." + d.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Unit: return "unit value";
    case Content::Kind::Bool: return c.b ? "boolean `true`" : "boolean `false`";
    case Content::Kind::U64: return unexpected_unsigned(c.u);
    case Content::Kind::I64: return unexpected_signed(c.i);
    case Content::Kind::F64: return unexpected_float(c.f);
    case Content::Kind::Str: return unexpected_str(c.s);
    case Content::Kind::Bytes: return "byte array";
    case Content::Kind::Seq: return "sequence";
    case Content::Kind::Map: return "map";
    case Content::Kind::Ext: return "newtype struct";
  }
  // Reached only for a kind value outside the enumerators.
  return "unit value";
}

// Tries the Attr variants in order. Bytes must be valid UTF-8 to count as text. Text that parses
// as a wire timestamp becomes a timestamp, and any other text becomes a string.
DR<schema::Attr> attr_from_content(const Content& c) {
  using schema::Attr;
  switch (c.kind) {
    case Content::Kind::Bool: return Attr::boolean(c.b);
    case Content::Kind::Str:
    case Content::Kind::Bytes: {
      if (c.kind == Content::Kind::Bytes && !utf8_valid(c.s)) break;
      if (auto ts = schema::timestamp_ns_wire::deserialize(c.s))
        return Attr::timestamp(tessra::timestamp::TimestampNs(*ts));
      return Attr::string(c.s);
    }
    case Content::Kind::U64:
      // Unsigned values above INT64_MAX become a double and may lose low digits; 2^64 - 1 turns
      // into 18446744073709551616.0.
      if (c.u <= static_cast<uint64_t>(INT64_MAX)) return Attr::integer(static_cast<int64_t>(c.u));
      return Attr::floating(static_cast<double>(c.u));
    case Content::Kind::I64: return Attr::integer(c.i);
    case Content::Kind::F64: return Attr::floating(c.f);
    default: break;
  }
  // Unit, Seq, Map and Ext values, as well as bytes that are not UTF-8, end here.
  return derr("data did not match any variant of untagged enum Attr");
}

std::string unit_variant_expecting(size_t variant) {
  // variant indexes kVariantNames directly, so it must already be below kVariantCount.
  return "unit variant DTypeRepr::" + std::string(schema::dtype_wire::kVariantNames[variant]);
}

std::string struct_variant_expecting(size_t variant) {
  return "struct variant DTypeRepr::" + std::string(schema::dtype_wire::kVariantNames[variant]);
}

std::string unknown_dtype_variant(std::string_view name) {
  return unknown_variant(name, schema::dtype_wire::kStoredNames, schema::dtype_wire::kVariantCount);
}

tessra::dtype::DType plain_dtype(size_t variant) {
  return tessra::dtype::DType(schema::dtype_wire::tag_of_variant(variant));
}

tessra::dtype::DType list_dtype(size_t variant, tessra::dtype::DType child, uint32_t size) {
  // Only variant 14 takes size. For every other list variant the size is ignored, which is why
  // callers pass 0 there.
  if (variant == 14) return tessra::dtype::DType::fixed_size_list(std::move(child), size);
  return tessra::dtype::DType::list(std::move(child));
}

namespace {

// A variant identifier: a name (text or bytes) or an index.
DR<size_t> variant_ident_from_content(const Content& c) {
  // Unknown byte names pass through utf8_lossy so the message stays valid text. An index must be
  // below kVariantCount, and signed integers are refused as the wrong type.
  switch (c.kind) {
    case Content::Kind::Str:
    case Content::Kind::Bytes: {
      if (auto v = schema::dtype_wire::variant_from_name(c.s)) return *v;
      return derr(unknown_dtype_variant(c.kind == Content::Kind::Str ? c.s : utf8_lossy(c.s)));
    }
    case Content::Kind::U64:
      if (c.u < schema::dtype_wire::kVariantCount) return static_cast<size_t>(c.u);
      return derr(invalid_value(unexpected_unsigned(c.u), kDTypeIndexExpecting));
    default: return derr(invalid_type(describe(c), "variant identifier"));
  }
}

// The name of an element type given as an enum: a text, or a one-entry map
// from the name to unit.
DR<size_t> variant_enum_from_content(const Content& c) {
  // Unlike variant_ident_from_content, bytes and integer indexes are refused here with "string or
  // map".
  if (c.kind == Content::Kind::Str) return variant_ident_from_content(c);
  if (c.kind == Content::Kind::Map) {
    if (c.map_size() != 1) return derr(invalid_value("map", "map with a single key"));
    auto v = variant_ident_from_content(c.key(0));
    if (!v) return v;
    if (c.value(0).kind != Content::Kind::Unit)
      return derr(invalid_type(describe(c.value(0)), "unit variant"));
    return v;
  }
  return derr(invalid_type(describe(c), "string or map"));
}

// 0 none of the two, 1 "type", 2 "args".
DR<int> tag_or_content_key(const Content& k) {
  // Keys that match neither name nor index give 0 and are skipped by the caller. Only keys that
  // are not Str, Bytes or U64 are errors.
  switch (k.kind) {
    case Content::Kind::Str:
    case Content::Kind::Bytes: return k.s == "type" ? 1 : k.s == "args" ? 2 : 0;
    case Content::Kind::U64: return k.u == 0 ? 1 : k.u == 1 ? 2 : 0;
    default: return derr(invalid_type(describe(k), kTagContentExpecting));
  }
}

std::string expected_in(size_t count, const char* what) {
  // expected_in(2, "sequence") gives "2 elements in sequence".
  return std::to_string(count) + (count == 1 ? " element in " : " elements in ") + what;
}

}  // namespace

DR<tessra::dtype::DType> dtype_args_from_content(size_t variant, const Content& c) {
  // A non-list variant takes no arguments, so only a Unit value is accepted.
  if (!schema::dtype_wire::variant_is_list(variant)) {
    if (c.kind == Content::Kind::Unit) return plain_dtype(variant);
    return derr(invalid_type(describe(c), unit_variant_expecting(variant)));
  }
  if (c.kind != Content::Kind::Map) return derr(invalid_type(describe(c), struct_variant_expecting(variant)));
  const bool fixed = variant == 14;
  std::optional<tessra::dtype::DType> child;
  std::optional<uint32_t> size;
  for (size_t e = 0; e < c.map_size(); ++e) {
    const Content& k = c.key(e);
    const Content& v = c.value(e);
    // -1 marks an unknown field, which is skipped. The "size" field is recognised only for the
    // fixed variant, so for a plain list it is ignored too.
    int field = -1;  // 0 child, 1 size
    if (k.kind == Content::Kind::Str || k.kind == Content::Kind::Bytes) {
      if (k.s == "child") field = 0;
      else if (fixed && k.s == "size") field = 1;
    } else if (k.kind == Content::Kind::U64) {
      if (k.u == 0) field = 0;
      else if (fixed && k.u == 1) field = 1;
    } else {
      return derr(invalid_type(describe(k), "field identifier"));
    }
    if (field == 0) {
      if (child) return derr(duplicate_field("child"));
      auto d = dtype_from_content(v);
      if (!d) return derr(d.error());
      child = std::move(*d);
    } else if (field == 1) {
      if (size) return derr(duplicate_field("size"));
      // size takes U64 up to UINT32_MAX, or I64 in 0..UINT32_MAX; -1 or 2^32 both give
      // invalid_value against "u32".
      if (v.kind == Content::Kind::U64) {
        if (v.u > UINT32_MAX) return derr(invalid_value(unexpected_unsigned(v.u), "u32"));
        size = static_cast<uint32_t>(v.u);
      } else if (v.kind == Content::Kind::I64) {
        if (v.i < 0 || v.i > static_cast<int64_t>(UINT32_MAX))
          return derr(invalid_value(unexpected_signed(v.i), "u32"));
        size = static_cast<uint32_t>(v.i);
      } else {
        return derr(invalid_type(describe(v), "u32"));
      }
    }
  }
  // child is checked before size, so a fixed list with neither reports the missing child.
  if (!child) return derr(missing_field("child"));
  if (fixed && !size) return derr(missing_field("size"));
  return list_dtype(variant, std::move(*child), size.value_or(0));
}

DR<tessra::dtype::DType> dtype_from_content(const Content& c) {
  if (c.kind == Content::Kind::Seq) {
    // Errors come out in reading order: empty, then a bad variant, then a lone element, then bad
    // arguments, and only then too many elements. A three-entry sequence with a valid head gives
    // "invalid length 3, expected 2 elements in sequence".
    if (c.seq.empty()) return derr(invalid_length(0, kDTypeExpecting));
    auto v = variant_ident_from_content(c.seq[0]);
    if (!v) return derr(v.error());
    if (c.seq.size() < 2) return derr(invalid_length(1, kDTypeExpecting));
    auto d = dtype_args_from_content(*v, c.seq[1]);
    if (!d) return d;
    if (c.seq.size() > 2) return derr(invalid_length(c.seq.size(), expected_in(2, "sequence")));
    return d;
  }
  if (c.kind != Content::Kind::Map) return derr(invalid_type(describe(c), kDTypeExpecting));
  // Pointers into c's entries; they stay valid while c lives, which covers the rest of this call.
  const Content* tag = nullptr;
  const Content* args = nullptr;
  for (size_t e = 0; e < c.map_size(); ++e) {
    const Content& k = c.key(e);
    const Content& v = c.value(e);
    auto key = tag_or_content_key(k);
    if (!key) return derr(key.error());
    if (*key == 1) {
      if (tag) return derr(duplicate_field("type"));
      tag = &v;
    } else if (*key == 2) {
      if (args) return derr(duplicate_field("args"));
      args = &v;
    }
  }
  if (!tag) return derr(missing_field("type"));
  auto v = variant_enum_from_content(*tag);
  if (!v) return derr(v.error());
  // args may be left out only for non-list variants, which then need no arguments.
  if (!args) {
    if (schema::dtype_wire::variant_is_list(*v)) return derr(missing_field("args"));
    return plain_dtype(*v);
  }
  return dtype_args_from_content(*v, *args);
}

}  // namespace nuvra::wire
