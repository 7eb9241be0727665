/*
 * Checks UTF-8 and renders strings and lists as quoted, escaped text for error messages. The
 * checker skips ASCII eight bytes at a time, then checks each multi-byte sequence's lead byte,
 * length and continuation bytes.
 */
#include "platform/src/text.hpp"

#include "platform/src/checked.hpp"

namespace platform {

bool utf8_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w = platform::load_le<uint64_t>(p + i);
      // Any byte with its top bit set stops the fast loop; the byte-by-byte path below then
      // handles it.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // 0xC0 and 0xC1 can only begin overlong two-byte forms, so they fail here, as do 0xF5 and up
    // and stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;       // overlong
      else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;       // overlong
      else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is invalid; i < n here, so n - i cannot
    // underflow.
    if (n - i < len) return false;
    // Only the second byte's range depends on the lead byte: E0 80 80 fails because 0x80 < 0xA0.
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 16) out += hex[c >> 4];
          out += hex[c & 15];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string debug_list(std::span<const uint64_t> v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  out += ']';
  return out;
}

std::string debug_list(std::span<const std::string> v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(v[i]);
  }
  out += ']';
  return out;
}

}  // namespace platform
