// Values of DatasetView members: fill values both ways, statistics values,
// the refusal of element types without a Python form, and the dispatch of a
// typed engine call on an element type. With the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tessra/src/dtype.hpp"
#include "tessra/src/layout.hpp"
#include "tessra/src/stats.hpp"
#include "tessra/src/timestamp.hpp"

namespace pynuvra::dataset_values {

// The fill value of `value` for an array of element type `dtype`; false with
// TypeError, OverflowError or NotImplementedError set.
bool py_to_fill_value(const tessra::dtype::DType& dtype, PyObject* value, tessra::layout::FillValue& out);

// A new list of Python ints.
template <class Int>
PyObject* int_list(const std::vector<Int>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(values[i]);
    if (!v) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

// bool, int, float or str (new reference); None when absent.
PyObject* fill_value_to_py(const std::optional<tessra::layout::FillValue>& fill);

// int, float or a list of byte values (new reference); None when absent.
PyObject* stat_value_to_py(const std::optional<tessra::stats::StatValue>& value);

// Sets NotImplementedError for Bool, Binary and the list types and returns
// true; false for the types the module exposes.
bool refuse_unexposed(const tessra::dtype::DType& dtype);

// Calls f(std::type_identity<T>{}) with the engine element type T of `tag`
// (one of the twelve exposed ones, see refuse_unexposed).
template <class F>
decltype(auto) with_element_type(tessra::dtype::Tag tag, F&& f) {
  using tessra::dtype::Tag;
  switch (tag) {
    case Tag::Int8: return f(std::type_identity<int8_t>{});
    case Tag::Int16: return f(std::type_identity<int16_t>{});
    case Tag::Int32: return f(std::type_identity<int32_t>{});
    case Tag::Int64: return f(std::type_identity<int64_t>{});
    case Tag::UInt8: return f(std::type_identity<uint8_t>{});
    case Tag::UInt16: return f(std::type_identity<uint16_t>{});
    case Tag::UInt32: return f(std::type_identity<uint32_t>{});
    case Tag::UInt64: return f(std::type_identity<uint64_t>{});
    case Tag::Float32: return f(std::type_identity<float>{});
    case Tag::Float64: return f(std::type_identity<double>{});
    case Tag::String: return f(std::type_identity<std::string>{});
    default: return f(std::type_identity<tessra::timestamp::TimestampNs>{});
  }
}

}  // namespace pynuvra::dataset_values
