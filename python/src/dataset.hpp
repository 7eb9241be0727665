// The class DatasetView: a Python object holding one dataset handle.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "nuvra/src/dataset.hpp"
#include "python/src/binding.hpp"

namespace pynuvra::dataset {

using PyDatasetView = binding::Object<nuvra::dataset::DatasetView>;

// The class, made once per process.
binding::Class<nuvra::dataset::DatasetView>& dataset_view_class();

}  // namespace pynuvra::dataset
