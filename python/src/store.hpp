// The Python class Nuvra over the store handle nuvra::store::Nuvra.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "nuvra/src/store.hpp"
#include "python/src/binding.hpp"

namespace pynuvra::store {

using PyNuvra = binding::Object<nuvra::store::Nuvra>;

// The class, with every member; its type object is made on first need.
binding::Class<nuvra::store::Nuvra>& nuvra_class();

// A new DatasetView object of the dataset `name` (the lock released while it
// is opened), or null with the mapped error set.
PyObject* open_view(PyNuvra& self, const std::string& name);

// Registers read_array_across and read_array_across_stacked (across.cpp).
void add_across_methods(binding::Class<nuvra::store::Nuvra>& cls);

}  // namespace pynuvra::store
