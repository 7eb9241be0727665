// NumPy's C API, loaded on first need (never at import of the module). Include
// this header for every PyArray_* use and call ensure() before the first one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL pynuvra_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef PYNUVRA_NUMPY_IMPL
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace pynuvra::numpy {

// Imports NumPy's C API once per process. False with the import's exception
// set when NumPy cannot be imported; a later call tries again. Needs the
// interpreter lock.
bool ensure();

}  // namespace pynuvra::numpy
