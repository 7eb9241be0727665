// The Python class Nuvra over the store handle nuvra::store::Nuvra.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

#include "nuvra/src/store.hpp"
#include "python/src/binding.hpp"

namespace pynuvra::store {

// The record of a Nuvra object: the store handle and what it was opened
// from (an absolute path as str, or the store object passed), which
// `Nuvra.source` gives back and the unflushed-store warning names.
struct StoreRec : nuvra::store::Nuvra {
  StoreRec(nuvra::store::Nuvra store, binding::Ref src)
      : nuvra::store::Nuvra(std::move(store)), source(std::move(src)) {}
  binding::Ref source;
};

using PyNuvra = binding::Object<StoreRec>;

// The class, with every member; its type object is made on first need.
binding::Class<StoreRec>& nuvra_class();

// A new DatasetView object of the dataset `name` (the lock released while it
// is opened), or null with the mapped error set.
PyObject* open_view(PyNuvra& self, const std::string& name);

// Registers read_array_across and read_array_across_stacked (across.cpp).
void add_across_methods(binding::Class<StoreRec>& cls);

}  // namespace pynuvra::store
