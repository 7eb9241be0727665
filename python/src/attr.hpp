// Dataset attribute values: Python objects to nuvra::schema::Attr and back.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "nuvra/src/schema.hpp"

namespace pynuvra::attr {

// `value` as an attribute, of the named type when `dtype` is given, else by
// its Python type (bool, str, int, float). False with the exception set:
// ValueError for an unknown dtype or an unsupported type, the conversion's
// TypeError / OverflowError / UnicodeEncodeError unchanged.
bool py_to_attr(PyObject* value, const std::optional<std::string>& dtype, nuvra::schema::Attr& out);

// A new bool, int (timestamps as nanoseconds), str or float.
PyObject* attr_to_py(const nuvra::schema::Attr& attr);

}  // namespace pynuvra::attr
