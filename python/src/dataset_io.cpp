// DatasetView.read_array, read_arrays and write_array: NumPy arrays in and
// out of one dataset.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/src/text.hpp"
#include "python/src/dataset.hpp"
#include "python/src/dataset_values.hpp"
#include "python/src/dtype.hpp"
#include "python/src/error.hpp"
#include "python/src/numpy_bridge.hpp"
#include "python/src/runtime.hpp"

namespace pynuvra::dataset {

using binding::Borrow;
using binding::Ref;
using numpy_bridge::InputStatus;

namespace {

using Region = std::optional<std::vector<uint64_t>>;

// ---- reads ----

// The array `name` of the dataset over [start, start + shape), or None when
// the dataset does not declare it. The engine's result is handed to NumPy
// without a copy when nothing else holds it.
PyObject* read_one(PyDatasetView& self, const std::string& name, const std::vector<uint64_t>& start,
                   const std::vector<uint64_t>& shape) {
  // The schema is read from memory first, so an undeclared array returns None without an engine
  // call. Its dtype also picks the element type T for the typed read.
  std::optional<nuvra::schema::ArraySchema> schema = self.rec.array_meta(name);
  if (!schema) return binding::none();
  // Bool, Binary and list arrays raise NotImplementedError here instead of being read.
  if (dataset_values::refuse_unexposed(schema->dtype)) return nullptr;
  return dataset_values::with_element_type(schema->dtype.tag(), [&](auto type) -> PyObject* {
    using T = typename decltype(type)::type;
    // The region is passed as given. By the read_array docstring, a start or shape of the wrong
    // length (empty included) is replaced, so empty vectors read the whole array.
    auto r = runtime::run_blocking([&] { return self.rec.template read_array<T>(name, start, shape); });
    if (!r) return error::raise(r.error());
    // An engine result that carries no array also yields None.
    if (!*r) return binding::none();
    numpy_bridge::ResultConverter<T> conv;
    // The engine array is moved out of the result into take_owned, then converted by the
    // ResultConverter for T.
    return conv.convert(numpy_bridge::take_owned(std::move(**r)));
  });
}

PyObject* read_array(PyDatasetView& self, std::string name, Region start, Region shape) {
  // Omitted start and shape become empty vectors, which the rule in the docstring below turns into
  // zeros and the array's full shape.
  return read_one(self, name, start.value_or(std::vector<uint64_t>()), shape.value_or(std::vector<uint64_t>()));
}

PyObject* read_arrays(PyDatasetView& self, std::vector<std::string> names, Region start, Region shape) {
  // start and shape are resolved once and shared by every name, so each array is read over the
  // same region, clipped to its own extent.
  const std::vector<uint64_t> s = start.value_or(std::vector<uint64_t>());
  const std::vector<uint64_t> e = shape.value_or(std::vector<uint64_t>());
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const std::string& name : names) {
    // A read error stops the loop and drops the whole dict. An undeclared name is not an error,
    // since read_one returns None for it.
    Ref value = Ref::steal(read_one(self, name, s, e));
    if (!value) return nullptr;
    Ref key = Ref::steal(binding::py_str(name));
    // A repeated name is read again, and its later value replaces the earlier entry.
    if (!key || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// ---- writes ----

PyObject* unit_or_error(const nuvra::error::Result<void>& r) {
  // Maps Result<void> to None or a raised exception; each write path ends here.
  if (!r) return error::raise(r.error());
  return binding::none();
}

// Raises the refusal of an input array; `wrong_type` is the TypeError text.
PyObject* refuse_input(InputStatus status, PyObject* array, const std::string& wrong_type) {
  // Each refusal status maps to its own exception type. For TooManyDims, set_too_many_dims builds
  // the message from the array itself.
  switch (status) {
    case InputStatus::WrongType: return binding::raise(PyExc_TypeError, wrong_type);
    case InputStatus::NotContiguous: return binding::raise(PyExc_ValueError, numpy_bridge::kNotContiguous);
    case InputStatus::TooManyDims:
      numpy_bridge::set_too_many_dims(array);
      return nullptr;
    case InputStatus::Ok: break;
  }
  // Reached for InputStatus::Ok, which callers pass only after a refusal, or for a value outside
  // the enum; either is reported as SystemError.
  return binding::raise(PyExc_SystemError, "input accepted");
}

template <class T>
PyObject* write_numbers(PyDatasetView& self, const std::string& name, std::vector<uint64_t>& start, PyObject* data,
                        const tessra::dtype::DType& dtype) {
  // The array stays referenced, and its buffer in place, until the write returns.
  Ref keep = Ref::borrow(data);
  // number_input fills in.view with a typed view whose data pointer is the input buffer, or
  // returns the reason it cannot.
  numpy_bridge::NumberInput<T> in;
  const InputStatus status = numpy_bridge::number_input(keep.get(), in);
  if (status != InputStatus::Ok) {
    const std::string quoted = platform::debug_quote(name);
    // Timestamp arrays take int64 input, so their message names int64 and the view call instead of
    // the array's own dtype name.
    const std::string text =
        std::is_same_v<T, tessra::timestamp::TimestampNs>
            ? "expected numpy ndarray with dtype int64 (use arr.view(np.int64) for datetime64[ns]) for array " + quoted
            : "expected numpy ndarray with dtype " + dtype::dtype_to_string(dtype) + " for array " + quoted;
    return refuse_input(status, keep.get(), text);
  }
  // An unaligned buffer (valid for NumPy) is read through an aligned copy:
  // the engine reads its input as T.
  std::vector<T> aligned;
  // Example: an int64 view at an address ending in 4 gives 4 % 8 != 0. Its n elements (n * 8
  // bytes) are copied into aligned and the view is repointed there; aligned outlives the write
  // because it lives until the function returns.
  if (reinterpret_cast<uintptr_t>(in.view.data) % alignof(T) != 0) {
    const uint64_t n = in.view.size();
    aligned.resize(static_cast<size_t>(n));
    std::memcpy(static_cast<void*>(aligned.data()), in.view.data, static_cast<size_t>(n) * sizeof(T));
    in.view.data = aligned.data();
  }
  // Region checks (past the end, wrong axis count) belong to the engine and surface as
  // RuntimeError, as the docstring shows.
  return unit_or_error(runtime::run_blocking([&] { return self.rec.template write_array<T>(name, start, in.view); }));
}

// Input is converted to an object array first, then to one std::string per cell, which the typed
// write reads through a view.
PyObject* write_strings(PyDatasetView& self, const std::string& name, std::vector<uint64_t>& start, PyObject* data) {
  InputStatus status = InputStatus::Ok;
  // as_object_array returns a new reference, or null with an exception set. status is reported
  // separately, so a returned object can still be refused.
  Ref objects = Ref::steal(numpy_bridge::as_object_array(data, status));
  if (!objects) return nullptr;
  const std::string wrong = "expected numpy ndarray of object/bytes/unicode strings for array " +
                            platform::debug_quote(name);
  if (status != InputStatus::Ok) return refuse_input(status, objects.get(), wrong);
  std::optional<numpy_bridge::StringInput> in = numpy_bridge::string_cells(objects.get(), status);
  // string_cells fails in two ways: with status Ok an exception is already set and null is
  // returned as is; any other status is a refusal raised here.
  if (!in) {
    return status == InputStatus::Ok ? nullptr : refuse_input(status, objects.get(), wrong);
  }
  // from_vec's error text is raised as ValueError. cells owns the strings that the view below
  // points at, for the whole write.
  auto cells = platform::NdArray<std::string>::from_vec(in->shape, std::move(in->cells));
  if (!cells) return binding::raise(PyExc_ValueError, cells.error());
  platform::NdView<std::string> view{cells->data().data(), cells->shape()};
  return unit_or_error(
      runtime::run_blocking([&] { return self.rec.template write_array<std::string>(name, start, view); }));
}

PyObject* write_array(PyDatasetView& self, std::string name, std::vector<uint64_t> start, PyObject* data) {
  // Unlike reads, a write to an undeclared array is an error: array_not_found is raised instead of
  // returning None.
  std::optional<nuvra::schema::ArraySchema> schema = self.rec.array_meta(name);
  if (!schema) return error::raise(nuvra::error::Error::array_not_found(name));
  if (dataset_values::refuse_unexposed(schema->dtype)) return nullptr;
  return dataset_values::with_element_type(schema->dtype.tag(), [&](auto type) -> PyObject* {
    using T = typename decltype(type)::type;
    // String arrays branch at compile time to write_strings, so write_numbers is instantiated only
    // for the other element types.
    if constexpr (std::is_same_v<T, std::string>) {
      return write_strings(self, name, start, data);
    } else {
      return write_numbers<T>(self, name, start, data, schema->dtype);
    }
  });
}

}  // namespace

void add_io_methods(binding::Class<nuvra::dataset::DatasetView>& cls) {
  // The write is registered with Borrow::Exclusive and both reads with Borrow::Shared, matching
  // the split used in dataset_view_class.
  cls.method<"write_array($self, name, start, data)\n--\n\n"
             "Write `data` into the region of array `name` that starts at `start`; it reaches\n"
             "storage at the next flush.\n\n"
             "`data` must be a NumPy array of the array's element type (else `TypeError`), and\n"
             "C-contiguous (else `ValueError`). A region that reaches past the array's end, or\n"
             "a `start` or `data` of another number of axes than the array, is a `RuntimeError`\n"
             "(\"invalid footer: write region [3, 5) exceeds array size 4 on axis 0\"). An array\n"
             "whose record in its array file does not match the declared element type and shape\n"
             "(an interrupted flush, a damaged file) raises the `RuntimeError` its read raises,\n"
             "and nothing is written.",
             &write_array>(Borrow::Exclusive);
  cls.method<"read_array($self, name, start=None, shape=None)\n--\n\n"
             "Read an array. If `start` and `shape` are omitted, reads the full array.\n"
             "Returns `None` if the array doesn't exist in this dataset.\n\n"
             "A region that reaches past the array's end is clipped to it without an error: of\n"
             "a 4x4 array, start [3, 0] and shape [2, 4] give shape (1, 4), and start [10, 10]\n"
             "and shape [2, 2] give (0, 0). A `start` or `shape` whose length is not the array's\n"
             "number of axes is replaced by zeros or by the array's shape.",
             &read_array>(Borrow::Shared);
  cls.method<"read_arrays($self, names, start=None, shape=None)\n--\n\n"
             "Bulk-read several arrays of this dataset in one call.\n\n"
             "Returns a dict mapping each name to a NumPy array, or to `None` for arrays the\n"
             "dataset lacks; the same `start` and `shape` apply to every array. Meant for\n"
             "per-dataset loops (parallel workers, say) where building an xarray dataset\n"
             "through `Nuvra.open_as_xarray_dataset` costs more than the I/O.",
             &read_arrays>(Borrow::Shared);
}

}  // namespace pynuvra::dataset
