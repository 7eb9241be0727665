// Element-type texts: NumPy-style names to tessra::dtype::DType and back.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "tessra/src/dtype.hpp"

namespace pynuvra::dtype {

// The element type of a text, compared after lowering ASCII letters; no
// trimming. Nests through "list[C]" and "fixed_size_list[C, N]" without
// recursion. Never raises.
std::optional<tessra::dtype::DType> parse_dtype_inner(std::string_view text);

// Trims Unicode white space, then parse_dtype_inner; ValueError
// "unknown dtype string: \"...\"" (the text before trimming) otherwise:
// false with the exception set.
bool parse_dtype(std::string_view text, tessra::dtype::DType& out);

// The one canonical text: "int8", "timestamp_nanoseconds", "list[int8]",
// "fixed_size_list[int8,3]".
std::string dtype_to_string(const tessra::dtype::DType& dtype);

// Lowers ASCII capitals only.
std::string ascii_lower(std::string_view s);

}  // namespace pynuvra::dtype
