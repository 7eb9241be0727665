// The only mapping of store errors to Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "nuvra/src/error.hpp"
#include "python/src/binding.hpp"

namespace pynuvra::error {

// The exception for `e`: a built-in class made with exactly one argument, its
// message. Null only when the interpreter itself fails (exception set).
binding::Ref to_py_err(const nuvra::error::Error& e);

// Raises the exception of `e`; always returns null, for `return raise(e);`.
PyObject* raise(const nuvra::error::Error& e);

}  // namespace pynuvra::error
