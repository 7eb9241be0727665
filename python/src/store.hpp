// The class Nuvra: a Python object holding one store handle.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "nuvra/src/store.hpp"
#include "python/src/binding.hpp"

namespace pynuvra::store {

using PyNuvra = binding::Object<nuvra::store::Nuvra>;

// The class, made once per process.
binding::Class<nuvra::store::Nuvra>& nuvra_class();

}  // namespace pynuvra::store
