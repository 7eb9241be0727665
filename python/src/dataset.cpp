// The class DatasetView: metadata and attributes, array definition, fill
// values, statistics and deletion.
#include "python/src/dataset.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/src/checked.hpp"
#include "platform/src/text.hpp"
#include "python/src/attr.hpp"
#include "python/src/dataset_values.hpp"
#include "python/src/dtype.hpp"
#include "python/src/error.hpp"
#include "python/src/runtime.hpp"
#include "tessra/src/array.hpp"

namespace pynuvra::dataset {

using binding::Borrow;
using binding::Ref;

namespace {

// Turns an engine result with no value into None, or into the Python exception that error::raise
// builds from its error. The storage-backed mutators below each end here.
PyObject* unit_or_error(const nuvra::error::Result<void>& r) {
  if (!r) return error::raise(r.error());
  return binding::none();
}

// dict[key] = value, stealing value; false with an exception set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // A null value means its converter already failed with an exception set, so nothing is stored or
  // released. Callers chain these calls with ||, so once one fails the later values are never
  // built.
  if (!value) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  // The reference is dropped whether or not the insertion succeeded, since on success the dict
  // holds its own reference. This lets callers pass a freshly created object inline.
  Py_DECREF(value);
  return rc == 0;
}

// ---- metadata and attributes (in memory, lock held) ----

PyObject* name(PyDatasetView& self) { return binding::py_str(self.rec.name()); }

// Like every member up to repr, this reads the in-memory record; none of them is wrapped in
// runtime::run_blocking.
PyObject* list_arrays(PyDatasetView& self) { return binding::py_str_list(self.rec.list_arrays()); }

// Takes one copy of the dataset metadata and builds a new dict from its attribute map. Changing
// the returned dict does not call set_attribute.
PyObject* attributes(PyDatasetView& self) {
  const nuvra::meta::DatasetMeta meta = self.rec.meta();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : meta.attributes) {
    Ref k = Ref::steal(binding::py_str(key));
    Ref v = Ref::steal(attr::attr_to_py(value));
    // On any failed conversion or insertion this returns null with the exception set. The Ref
    // holders release the partial dict and the current key and value.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

// The value, with the optional dtype name, is converted before the record is touched. A value that
// does not convert therefore leaves the attributes unchanged, and a refusal from the record is
// raised as a Python exception.
PyObject* set_attribute(PyDatasetView& self, std::string key, PyObject* value, std::optional<std::string> dtype) {
  nuvra::schema::Attr a;
  if (!attr::py_to_attr(value, dtype, a)) return nullptr;
  if (auto r = self.rec.set_attribute(key, std::move(a)); !r) return error::raise(r.error());
  return binding::none();
}

PyObject* get_attribute(PyDatasetView& self, std::string key) {
  std::optional<nuvra::schema::Attr> a = self.rec.get_attribute(key);
  // A missing key gives None, not KeyError.
  if (!a) return binding::none();
  return attr::attr_to_py(*a);
}

// Gives None for an undeclared array, otherwise a four-key dict; shape and chunk_shape become
// lists of Python ints through int_list.
PyObject* array_meta(PyDatasetView& self, std::string array) {
  std::optional<nuvra::schema::ArraySchema> schema = self.rec.array_meta(array);
  if (!schema) return binding::none();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // Keys are filled in order and the first failure stops the chain. Its exception stays set and
  // the partial dict is released with its Ref.
  if (!set_item(dict.get(), "dtype", binding::py_str(dtype::dtype_to_string(schema->dtype))) ||
      !set_item(dict.get(), "shape", dataset_values::int_list(schema->shape)) ||
      !set_item(dict.get(), "chunk_shape", dataset_values::int_list(schema->chunk_shape)) ||
      !set_item(dict.get(), "dimension_names", binding::py_str_list(schema->dimension_names))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* repr(PyDatasetView& self) {
  // Example: a dataset with three arrays gives "<DatasetView name=… arrays=3>", with the name as
  // platform::debug_quote renders it.
  return binding::py_str("<DatasetView name=" + platform::debug_quote(self.rec.name()) +
                         " arrays=" + std::to_string(self.rec.list_arrays().size()) + ">");
}

// ---- storage-backed members ----

PyObject* array_stats(PyDatasetView& self, std::string array) {
  // Unlike the members above, this lookup runs inside runtime::run_blocking. Its Result wraps an
  // optional: an engine error raises, while an absent value (the docstring below lists when)
  // returns None.
  auto r = runtime::run_blocking([&] { return self.rec.array_stats(array); });
  if (!r) return error::raise(r.error());
  const std::optional<tessra::stats::ArrayStats>& stats = *r;
  if (!stats) return binding::none();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // row_count and null_count are unsigned 64-bit counts. min and max go through stat_value_to_py,
  // which yields None for an absent bound.
  if (!set_item(dict.get(), "row_count", PyLong_FromUnsignedLongLong(stats->row_count)) ||
      !set_item(dict.get(), "null_count", PyLong_FromUnsignedLongLong(stats->null_count)) ||
      !set_item(dict.get(), "min", dataset_values::stat_value_to_py(stats->min)) ||
      !set_item(dict.get(), "max", dataset_values::stat_value_to_py(stats->max))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* array_fill_value(PyDatasetView& self, std::string array) {
  // Follows the same pattern as array_stats: an engine error raises, and fill_value_to_py turns an
  // absent fill value into None.
  auto r = runtime::run_blocking([&] { return self.rec.array_fill_value(array); });
  if (!r) return error::raise(r.error());
  return dataset_values::fill_value_to_py(*r);
}

// A chunk shape the reads and writes cannot serve is refused before the
// engine records it: one extent per axis, none zero on a non-empty axis.
bool check_chunk_shape(const std::vector<uint64_t>& shape, const std::optional<std::vector<uint64_t>>& chunk) {
  // With no chunk_shape the whole array is one chunk, so there is nothing to match here;
  // check_chunk_bytes still sizes that chunk.
  if (!chunk) return true;
  // Example: shape [4, 4] with chunk_shape [2] raises "chunk_shape has 1 axes but shape has 2".
  if (chunk->size() != shape.size()) {
    PyErr_Format(PyExc_ValueError, "chunk_shape has %zu axes but shape has %zu", chunk->size(), shape.size());
    return false;
  }
  for (size_t d = 0; d < shape.size(); ++d) {
    // A zero extent is allowed only where the axis itself is empty. Shape [4, 0] accepts
    // chunk_shape [2, 0], but [0, 0] fails on axis 0.
    if ((*chunk)[d] == 0 && shape[d] != 0) {
      PyErr_Format(PyExc_ValueError, "chunk_shape is 0 on axis %zu, whose extent is %llu", d,
                   static_cast<unsigned long long>(shape[d]));
      return false;
    }
  }
  return true;
}

// Dimension names xarray can label the array with: one per axis, none empty,
// none repeated.
bool check_dims(const std::vector<std::string>& dims, const std::vector<uint64_t>& shape) {
  // define_array runs this before check_chunk_shape, so a dims mismatch is the error reported
  // first.
  if (dims.size() != shape.size()) {
    PyErr_Format(PyExc_ValueError, "dims has %zu names but shape has %zu axes", dims.size(), shape.size());
    return false;
  }
  for (size_t d = 0; d < dims.size(); ++d) {
    if (dims[d].empty()) {
      PyErr_Format(PyExc_ValueError, "dimension name of axis %zu is empty", d);
      return false;
    }
    // Each name is compared with every earlier one, so the error names the first earlier match.
    // For example, dims ["x", "y", "x"] fails with axes 0 and 2.
    for (size_t e = 0; e < d; ++e) {
      if (dims[e] == dims[d]) {
        binding::raise(PyExc_ValueError, "dimension name " + platform::debug_quote(dims[d]) + " is repeated (axes " +
                                             std::to_string(e) + " and " + std::to_string(d) + ")");
        return false;
      }
    }
  }
  return true;
}

// A chunk whose payload can never be recorded (the format's chunk lengths are
// 32-bit) is refused here, not at every later write: by the lengths a write
// would record (for strings, their offsets with no text).
bool check_chunk_bytes(const tessra::dtype::DType& dtype, const std::vector<uint64_t>& shape,
                       const std::optional<std::vector<uint64_t>>& chunk) {
  // define_array calls this only after check_chunk_shape passed, so a given chunk has one extent
  // per axis and shape[d] below is in range.
  const std::vector<uint64_t>& extents = chunk ? *chunk : shape;
  std::optional<uint64_t> count = 1;
  std::string text;
  for (size_t d = 0; d < extents.size(); ++d) {
    // Example: chunk_shape [1000] over shape [10] counts 10 elements, but the message still shows
    // 1000.
    const uint64_t extent = std::min(extents[d], shape[d]);  // a chunk never holds more than the array
    // Once checked_mul yields no value, count stays empty and later axes skip the multiply; the
    // message then reads "more than 2**64".
    if (count) count = platform::checked_mul(*count, extent);
    text += (d ? ", " : "") + std::to_string(extents[d]);
  }
  // The length helpers serve as a test: a result that converts to false fails the check. Example:
  // float64 with shape [100000, 100000] and no chunk_shape is 10^10 elements, far past the limit
  // of 4 GiB - 1 byte given in the docstring.
  if (count && (dtype.fixed_width() ? tessra::array::fixed_chunk_len(*count, dtype.fixed_width())
                                     : tessra::array::text_chunk_len(*count, 0))) {
    return true;
  }
  binding::raise(PyExc_ValueError,
                 "a chunk of shape [" + text + "] holds " + (count ? std::to_string(*count) : "more than 2**64") + " " +
                     dtype::dtype_to_string(dtype) + " elements, more than the chunk length limit of " +
                     std::to_string(tessra::array::kMaxChunkBytes) +
                     " bytes allows: pass a smaller chunk_shape (the default is the whole array)");
  return false;
}

// The steps run in a fixed order: parse the dtype name, convert fill_value, refuse unexposed
// types, check dims and chunking, then make the typed engine call. Each step returns null with its
// exception set before the next one runs.
PyObject* define_array(PyDatasetView& self, std::string name, std::string dtype_text, std::vector<std::string> dims,
                       std::vector<uint64_t> shape, std::optional<std::vector<uint64_t>> chunk_shape,
                       PyObject* fill_object) {
  tessra::dtype::DType dtype;
  if (!dtype::parse_dtype(dtype_text, dtype)) return nullptr;
  std::optional<tessra::layout::FillValue> fill;
  // Only None means no fill value. Any other object must convert for this dtype, so a bool array
  // with an int fill raises TypeError before refuse_unexposed can raise NotImplementedError.
  if (fill_object != Py_None) {
    tessra::layout::FillValue f;
    if (!dataset_values::py_to_fill_value(dtype, fill_object, f)) return nullptr;
    fill = std::move(f);
  }
  if (dataset_values::refuse_unexposed(dtype)) return nullptr;
  if (!check_dims(dims, shape) || !check_chunk_shape(shape, chunk_shape) ||
      !check_chunk_bytes(dtype, shape, chunk_shape)) {
    return nullptr;
  }
  // with_element_type maps any unlisted tag to TimestampNs in its default branch, after
  // refuse_unexposed above has rejected Bool, Binary, List and FixedSizeList.
  return dataset_values::with_element_type(dtype.tag(), [&](auto type) -> PyObject* {
    using T = typename decltype(type)::type;
    return unit_or_error(runtime::run_blocking([&] {
      // dims, shape, chunk_shape and fill are moved only here, after every check above has read
      // them.
      return self.rec.template define_array<T>(name, std::move(dims), std::move(shape), std::move(chunk_shape),
                                               std::move(fill));
    }));
  });
}

PyObject* delete_array(PyDatasetView& self, std::string name) {
  // Runs through run_blocking like define_array and gives None on success.
  return unit_or_error(runtime::run_blocking([&] { return self.rec.delete_array(name); }));
}

}  // namespace

// Builds the object through the shared class, whose type object the first call to
// dataset_view_class creates.
PyObject* make_dataset_view(nuvra::dataset::DatasetView view) { return dataset_view_class().make(std::move(view)); }

binding::Class<nuvra::dataset::DatasetView>& dataset_view_class() {
  // A function-local static built by this lambda on the first call; the Class it allocates is
  // never deleted here.
  static auto* cls = [] {
    auto* c = new binding::Class<nuvra::dataset::DatasetView>("DatasetView", "nuvra._nuvra.DatasetView");
    // Each docstring opens with a signature line and "--", the CPython convention read as
    // __text_signature__. Members that change the dataset (set_attribute, define_array,
    // delete_array, and write_array from add_io_methods) use Borrow::Exclusive; the others use
    // Borrow::Shared.
    c->getter<"name", &name>(Borrow::Shared);
    c->method<"list_arrays($self)\n--\n\n", &list_arrays>(Borrow::Shared);
    c->method<"attributes($self)\n--\n\nReturns a dict of attribute name -> Python value.", &attributes>(
        Borrow::Shared);
    c->method<"set_attribute($self, key, value, dtype=None)\n--\n\n", &set_attribute>(Borrow::Exclusive);
    c->method<"get_attribute($self, key)\n--\n\n", &get_attribute>(Borrow::Shared);
    c->method<"array_meta($self, array)\n--\n\n"
              "Returns a dict with the keys \"dtype\", \"shape\", \"chunk_shape\" and \"dimension_names\"\n"
              "for `array`, or `None` if the array does not exist in this dataset.",
              &array_meta>(Borrow::Shared);
    c->method<"array_stats($self, array)\n--\n\n"
              "Returns a dict with the keys \"row_count\", \"null_count\", \"min\" and \"max\", or `None`\n"
              "if the array does not exist in this dataset, its statistics have not been\n"
              "computed yet (call `flush()` first), or they describe another array or commit\n"
              "than the data this handle reads (a warning says so; the next flush computes them\n"
              "again). Statistics are computed at flush and describe the last flush: this\n"
              "handle's unflushed writes are not in them, and after an unflushed deletion and\n"
              "new definition of the array (`delete_array` or `Nuvra.delete_dataset`, then\n"
              "`define_array`) the result is `None`, with that warning, until the flush.\n\n"
              "\"row_count\" counts every cell of the array. \"null_count\" counts every cell equal\n"
              "to the fill value, written or not (every NaN for a NaN fill value), or, for an\n"
              "array without a fill value, the cells of chunks never written. Nulls are left out\n"
              "of \"min\" and \"max\", which are `None` when every cell is null; floats are\n"
              "ordered by IEEE total order.",
              &array_stats>(Borrow::Shared);
    c->method<"array_fill_value($self, array)\n--\n\n"
              "Returns the fill value for `array`, or `None` if the array doesn't\n"
              "exist in this dataset or was defined without one.",
              &array_fill_value>(Borrow::Shared);
    c->method<"define_array($self, name, dtype, dims, shape, chunk_shape=None, fill_value=None)\n--\n\n"
              "Define array `name` of this dataset. An axis of 2**32 elements or more is a\n"
              "`RuntimeError` (\"shape extent ... does not fit 32 bits\"), or a `ValueError` when\n"
              "the chunk (by default the whole array) is over the chunk limit of 4 GiB - 1 byte.",
              &define_array>(Borrow::Exclusive);
    add_io_methods(*c);
    c->method<"delete_array($self, name)\n--\n\n", &delete_array>(Borrow::Exclusive);
    c->repr<&repr>(Borrow::Shared);
    return c;
  }();
  return *cls;
}

}  // namespace pynuvra::dataset
