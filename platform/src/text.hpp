// Small text helpers shared by error messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// `s` in double quotes, with quotes, backslashes and control characters
// escaped (\n, \r, \t, \0, otherwise \u{hex}); other bytes kept as they are.
std::string debug_quote(std::string_view s);

// Whether `s` is valid UTF-8: no overlong forms, surrogates or code points
// above U+10FFFF.
bool utf8_valid(std::string_view s);

// "[1, 2, 3]"
std::string debug_list(std::span<const uint64_t> v);
// "[\"a\", \"b\"]", each item as debug_quote gives it.
std::string debug_list(std::span<const std::string> v);

}  // namespace platform
