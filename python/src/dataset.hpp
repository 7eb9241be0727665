// The Python class DatasetView over the dataset handle
// nuvra::dataset::DatasetView. Metadata, definition, statistics and deletion
// are in dataset.cpp; reads and writes of NumPy arrays in dataset_io.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "nuvra/src/dataset.hpp"
#include "python/src/binding.hpp"

namespace pynuvra::dataset {

using PyDatasetView = binding::Object<nuvra::dataset::DatasetView>;

// The class, with every member; its type object is made on first need.
binding::Class<nuvra::dataset::DatasetView>& dataset_view_class();

// A new DatasetView object holding `view`; null with an exception set.
PyObject* make_dataset_view(nuvra::dataset::DatasetView view);

// Registers write_array, read_array and read_arrays (dataset_io.cpp).
void add_io_methods(binding::Class<nuvra::dataset::DatasetView>& cls);

}  // namespace pynuvra::dataset
