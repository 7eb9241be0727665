// Attribute values (interim until the module foundation provides them).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "nuvra/src/schema.hpp"

namespace pynuvra::attr {

std::optional<nuvra::schema::Attr> py_to_attr(PyObject* value, const std::optional<std::string>& dtype);
PyObject* attr_to_py(const nuvra::schema::Attr& a);

}  // namespace pynuvra::attr
