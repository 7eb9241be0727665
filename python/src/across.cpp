// Nuvra.read_array_across and Nuvra.read_array_across_stacked: one Python
// call, one release of the interpreter lock for the whole engine read (the
// per-dataset reads run on the pool), results handed to NumPy without a copy.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/src/text.hpp"
#include "python/src/dataset_values.hpp"
#include "python/src/dtype.hpp"
#include "python/src/error.hpp"
#include "python/src/numpy_bridge.hpp"
#include "python/src/runtime.hpp"
#include "python/src/store.hpp"

namespace pynuvra::store {

using binding::Borrow;
using binding::Ref;
using numpy_bridge::ResultConverter;
using tessra::dtype::Tag;

namespace {

using Region = std::optional<std::vector<uint64_t>>;

// The store-wide element type of `array`, refused when the reads do not
// serve it; nullopt with the exception set.
std::optional<tessra::dtype::DType> across_dtype(const nuvra::store::Nuvra& store, const std::string& array,
                                                 const std::vector<std::string>& names, const char* method) {
  // Checked before the store is consulted, so an empty list fails the same way whether or not the
  // array exists.
  if (names.empty()) {
    binding::raise(PyExc_ValueError, "dataset_names is empty");
    return std::nullopt;
  }
  // No dataset in the store declares the array when this is nullopt, which raises array_not_found.
  std::optional<tessra::dtype::DType> dtype = store.array_dtype(array);
  if (!dtype) {
    error::raise(nuvra::error::Error::array_not_found(array));
    return std::nullopt;
  }
  // Bool, String, Binary and list dtypes are refused with a NotImplementedError that names the
  // calling method; every other tag goes on to the read.
  switch (dtype->tag()) {
    case Tag::Bool:
    case Tag::String:
    case Tag::Binary:
    case Tag::FixedSizeList:
    case Tag::List:
      binding::raise(PyExc_NotImplementedError, std::string(method) + " does not support dtype " + dtype->fmt());
      return std::nullopt;
    default:
      return dtype;
  }
}

// The engine's error of a read across `names`. A dtype mismatch keeps its
// text and is followed by the dataset and array it concerns, with the element
// types as define_array spells them.
PyObject* raise_across_error(const nuvra::store::Nuvra& store, const std::string& array,
                             const std::vector<std::string>& names, const nuvra::error::Error& e) {
  const auto& format = e.format_error();
  // Only a format error of kind DTypeMismatch gets extra context; every other error goes to
  // error::raise unchanged.
  if (!format || format->kind() != tessra::error::Error::Kind::DTypeMismatch) return error::raise(e);
  // Searches the listed datasets in order for the first one whose schema stores the array with the
  // mismatch's expected dtype. The result is nullopt when no listed name qualifies, for example
  // when a name is not in the store.
  std::optional<std::string> dataset = store.meta()->with([&](const nuvra::meta::StoreMeta& m) {
    for (const std::string& name : names) {
      const nuvra::meta::DatasetMeta* ds = m.datasets.find(name);
      const nuvra::schema::ArraySchema* schema = ds ? ds->arrays.find(array) : nullptr;
      if (schema && schema->dtype == format->expected()) return std::optional<std::string>(name);
    }
    return std::optional<std::string>();
  });
  std::string text = e.fmt() + " (";
  // Without a matching dataset the text falls back to "a listed dataset". Both dtypes are spelled
  // with dtype_to_string.
  text += dataset ? "dataset " + platform::debug_quote(*dataset) : std::string("a listed dataset");
  text += " stores array " + platform::debug_quote(array) + " as " + dtype::dtype_to_string(format->expected()) +
          ", not " + dtype::dtype_to_string(format->actual()) +
          " as the store's first dataset declaring it does)";
  // The engine message, extended with the parenthesized context, is raised as RuntimeError.
  return binding::raise(PyExc_RuntimeError, text);
}

// Runs read(std::type_identity<T>, start, shape) with the engine element type
// T of the array, once the arguments passed the checks of both methods.
template <class Read>
PyObject* across(PyNuvra& self, const std::string& array, const std::vector<std::string>& names,
                 const Region& start, const Region& shape, const char* method, Read&& read) {
  auto dtype = across_dtype(self.rec, array, names, method);
  // across_dtype has already set the Python exception.
  if (!dtype) return nullptr;
  // An omitted start or shape reaches the engine as an empty vector.
  std::vector<uint64_t> s = start.value_or(std::vector<uint64_t>());
  std::vector<uint64_t> e = shape.value_or(std::vector<uint64_t>());
  // The lambda is instantiated for every element type with_element_type can pass. The String
  // branch keeps read from being instantiated with std::string, and across_dtype has already
  // refused that tag, so the branch is not reached.
  return dataset_values::with_element_type(dtype->tag(), [&](auto type) -> PyObject* {
    if constexpr (std::is_same_v<typename decltype(type)::type, std::string>) {
      return nullptr;  // refused by across_dtype
    } else {
      return read(type, std::move(s), std::move(e));
    }
  });
}

// The engine returns one optional array per name, in the order of dataset_names. The converter is
// prepared once before the loop. Each present array is handed over with take_owned and converted.
// Any failure returns nullptr, and the partly built list is dropped with its Ref.
PyObject* read_array_across(PyNuvra& self, std::string array, std::vector<std::string> dataset_names,
                            Region start, Region shape) {
  return across(self, array, dataset_names, start, shape, "read_array_across",
                [&](auto type, std::vector<uint64_t> s, std::vector<uint64_t> e) -> PyObject* {
                  using T = typename decltype(type)::type;
                  auto r = runtime::run_blocking([&] {
                    return self.rec.template read_array_across<T>(array, dataset_names, std::move(s), std::move(e));
                  });
                  if (!r) return raise_across_error(self.rec, array, dataset_names, r.error());
                  ResultConverter<T> conv;
                  if (!conv.prepare()) return nullptr;
                  Ref list = Ref::steal(PyList_New(0));
                  if (!list) return nullptr;
                  for (auto& entry : *r) {
                    // An absent entry, meaning a dataset that does not declare the array, becomes
                    // None in the list.
                    Ref item = entry ? Ref::steal(conv.convert(numpy_bridge::take_owned(std::move(*entry))))
                                     : Ref::borrow(Py_None);
                    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
                  }
                  // Ownership of the finished list passes to the caller.
                  return list.release();
                });
}

// The engine returns one stacked array, which is converted whole. A listed dataset lacking the
// array surfaces as an engine error through raise_across_error.
PyObject* read_array_across_stacked(PyNuvra& self, std::string array, std::vector<std::string> dataset_names,
                                    Region start, Region shape) {
  return across(self, array, dataset_names, start, shape, "read_array_across_stacked",
                [&](auto type, std::vector<uint64_t> s, std::vector<uint64_t> e) -> PyObject* {
                  using T = typename decltype(type)::type;
                  auto r = runtime::run_blocking([&] {
                    return self.rec.template read_array_across_stacked<T>(array, dataset_names, std::move(s),
                                                                          std::move(e));
                  });
                  if (!r) return raise_across_error(self.rec, array, dataset_names, r.error());
                  ResultConverter<T> conv;
                  return conv.convert(std::move(*r));
                });
}

}  // namespace

// Each docstring starts with the method signature followed by "--", which CPython reads as the
// text signature shown by help and inspect.
void add_across_methods(binding::Class<StoreRec>& cls) {
  cls.method<"read_array_across($self, array, dataset_names, start=None, shape=None)\n--\n\n"
             "Read the same slice of `array` from many datasets in one call.\n\n"
             "Returns a list of length len(dataset_names): one NumPy array per dataset, or None\n"
             "for datasets that do not declare the array. Serves `open_as_many_xarray_dataset`.",
             &read_array_across>(Borrow::Shared);
  cls.method<"read_array_across_stacked($self, array, dataset_names, start=None, shape=None)\n--\n\n"
             "Like `read_array_across`, but returns one array of shape\n"
             "(len(dataset_names), *per_dataset_shape) instead of a list, saving the caller the\n"
             "stacking step. Fails if a listed dataset does not declare `array`. Serves\n"
             "`open_as_many_xarray_dataset`.",
             &read_array_across_stacked>(Borrow::Shared);
}

}  // namespace pynuvra::store
