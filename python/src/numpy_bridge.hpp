// NumPy arrays to and from engine arrays.
//
// Results: an owned engine buffer becomes a NumPy array without a copy; the
// buffer moves into a capsule that is the array's base and frees it (after
// releasing each reference, for object arrays) when the last dependent array
// is gone. Timestamps are handed over as int64 and viewed as datetime64[ns].
// Inputs: a C-contiguous NumPy array of the element's dtype is read in place
// (any alignment); string input is converted to UTF-8 strings first.
//
// Every function here runs with the interpreter lock held. Failures return
// null (or false) with a Python exception set; nothing is left half made.
// NumPy's C API is imported on first use. At most 32 axes cross either way.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/src/ndarray.hpp"
#include "tessra/src/timestamp.hpp"

namespace pynuvra::numpy_bridge {

inline constexpr size_t kMaxDims = 32;

// Imports NumPy's C API once; false with the import's exception set.
bool ensure_api();

// ---- element types ----

enum class Elem : uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, Timestamp, String };

template <class T>
constexpr Elem elem_of() {
  if constexpr (std::is_same_v<T, int8_t>) return Elem::I8;
  else if constexpr (std::is_same_v<T, int16_t>) return Elem::I16;
  else if constexpr (std::is_same_v<T, int32_t>) return Elem::I32;
  else if constexpr (std::is_same_v<T, int64_t>) return Elem::I64;
  else if constexpr (std::is_same_v<T, uint8_t>) return Elem::U8;
  else if constexpr (std::is_same_v<T, uint16_t>) return Elem::U16;
  else if constexpr (std::is_same_v<T, uint32_t>) return Elem::U32;
  else if constexpr (std::is_same_v<T, uint64_t>) return Elem::U64;
  else if constexpr (std::is_same_v<T, float>) return Elem::F32;
  else if constexpr (std::is_same_v<T, double>) return Elem::F64;
  else if constexpr (std::is_same_v<T, tessra::timestamp::TimestampNs>) return Elem::Timestamp;
  else {
    static_assert(std::is_same_v<T, std::string>, "not a typed element");
    return Elem::String;
  }
}

// ---- results ----

// A buffer of fixed-width elements on its way to NumPy: moved out of the
// engine's vector, freed by `release` with its vector.
struct OwnedBuffer {
  void* data = nullptr;
  void* owner = nullptr;  // the heap vector the data lives in
  void (*release)(void* owner) = nullptr;

  OwnedBuffer() = default;
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  OwnedBuffer(OwnedBuffer&& o) noexcept
      : data(std::exchange(o.data, nullptr)), owner(std::exchange(o.owner, nullptr)),
        release(std::exchange(o.release, nullptr)) {}
  ~OwnedBuffer() {
    if (owner) release(owner);
  }

  template <class T, class A>
  static OwnedBuffer take(std::vector<T, A>&& v) {
    using Vec = std::vector<T, A>;
    auto* heap = new Vec(std::move(v));
    OwnedBuffer b;
    b.data = heap->data();
    b.owner = heap;
    b.release = [](void* p) { delete static_cast<Vec*>(p); };
    return b;
  }
};

// The NumPy array (new reference) over `buffer` with the dtype of `elem`
// (int64 for timestamps) and the row-major `shape`; the buffer moves into
// the array's base. Strings are not fixed-width: use `strings_to_numpy`.
PyObject* hand_over(OwnedBuffer buffer, Elem elem, std::span<const uint64_t> shape);

// An object array of new str objects, one per string, in row-major order.
PyObject* strings_to_numpy(const std::vector<std::string>& cells, std::span<const uint64_t> shape);

// numpy.dtype("datetime64[ns]") (new reference).
PyObject* datetime64_ns_dtype();
// `int64_array.view(dtype)`; steals `int64_array`.
PyObject* view_as(PyObject* int64_array, PyObject* dtype);

// An engine array owned outright: the shared result's buffer moved out when
// no one else holds it, else copied.
template <class T>
platform::NdArray<T> take_owned(platform::SharedNdArray<T>&& shared) {
  if (shared.use_count() == 1) {
    // The engine builds its results as non-const objects behind a const
    // pointer; the only holder may take them apart.
    auto& a = const_cast<platform::NdArray<T>&>(*shared);
    platform::NdArray<T> out = std::move(a);
    shared.reset();
    return out;
  }
  platform::NdArray<T> copy = *shared;
  shared.reset();
  return copy;
}

// Converts engine results of element type T to NumPy, one call's worth: the
// datetime64[ns] dtype is made once (by `prepare`, or by the first
// timestamp conversion) and serves every array.
template <class T>
class ResultConverter {
 public:
  ResultConverter() = default;
  ResultConverter(const ResultConverter&) = delete;
  ResultConverter& operator=(const ResultConverter&) = delete;
  ~ResultConverter() { Py_XDECREF(dtype_); }

  // Makes the timestamp dtype now; a no-op for other types.
  bool prepare() {
    if constexpr (elem_of<T>() == Elem::Timestamp) {
      if (!dtype_) dtype_ = datetime64_ns_dtype();
      return dtype_ != nullptr;
    }
    return true;
  }

  // New reference, or null with an exception set. The array is consumed.
  PyObject* convert(platform::NdArray<T>&& a) {
    const std::vector<uint64_t> shape = a.shape();
    if constexpr (elem_of<T>() == Elem::String) {
      PyObject* out = strings_to_numpy(a.data(), shape);
      a = platform::NdArray<T>();
      return out;
    } else {
      PyObject* raw = hand_over(OwnedBuffer::take(std::move(a).into_vec()), elem_of<T>(), shape);
      if constexpr (elem_of<T>() == Elem::Timestamp) {
        if (!raw || !prepare()) {
          Py_XDECREF(raw);
          return nullptr;
        }
        return view_as(raw, dtype_);
      }
      return raw;
    }
  }

 private:
  PyObject* dtype_ = nullptr;
};

// ---- inputs ----

enum class InputStatus : uint8_t {
  Ok,
  WrongType,      // not an ndarray of the required dtype
  NotContiguous,  // not C-contiguous
  TooManyDims,    // more than kMaxDims axes
};

// The ValueError text of a refused non-contiguous input.
inline constexpr const char* kNotContiguous = "input numpy array must be C-contiguous";
// Sets the ValueError of an ndarray input of more than kMaxDims axes.
void set_too_many_dims(PyObject* array);

// A read-only view of a number or timestamp input, read in place. The view
// borrows the array's buffer: the caller keeps `array` referenced until the
// engine is done with the view.
template <class T>
struct NumberInput {
  platform::NdView<T> view;
};

// Checks `obj` for element type `elem` (not String) and fills `shape` and
// `data` on success. Sets no exception.
InputStatus check_number_input(PyObject* obj, Elem elem, std::vector<uint64_t>& shape, const void*& data);

template <class T>
InputStatus number_input(PyObject* obj, NumberInput<T>& out) {
  const void* data = nullptr;
  std::vector<uint64_t> shape;
  InputStatus s = check_number_input(obj, elem_of<T>(), shape, data);
  if (s == InputStatus::Ok) {
    out.view.data = static_cast<const T*>(data);
    out.view.shape = std::move(shape);
  }
  return s;
}

// The string cells of an object array, in row-major order.
struct StringInput {
  std::vector<uint64_t> shape;
  std::vector<std::string> cells;
};

// `data.astype("object")` (new reference) when it is an object ndarray:
// status WrongType when the result is none; null with the exception of
// `astype` when it raised.
PyObject* as_object_array(PyObject* data, InputStatus& status);
// Checks the object array (contiguity, rank) and takes its elements: str as
// UTF-8, bytes-like as UTF-8 with ill-formed parts replaced by U+FFFD.
// NotContiguous or TooManyDims without an exception; on an element that is
// neither, returns nullopt with the TypeError set.
std::optional<StringInput> string_cells(PyObject* object_array, InputStatus& status);

}  // namespace pynuvra::numpy_bridge
