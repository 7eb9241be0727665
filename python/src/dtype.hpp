// Element-type texts (interim until the module foundation provides them).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "tessra/src/dtype.hpp"

namespace pynuvra::dtype {

// The element type of `text`; nullopt with ValueError set.
std::optional<tessra::dtype::DType> parse_dtype(const std::string& text);
// The canonical text.
std::string dtype_text(const tessra::dtype::DType& dtype);

}  // namespace pynuvra::dtype
