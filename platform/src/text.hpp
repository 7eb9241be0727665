// Small text helpers shared by error messages.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `s` in double quotes, with quotes, backslashes and control characters
// escaped (\n, \r, \t, \0, otherwise \u{hex}); other bytes kept as they are.
std::string debug_quote(std::string_view s);

}  // namespace platform
