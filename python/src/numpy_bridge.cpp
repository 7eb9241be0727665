/*
 * Moves engine arrays into NumPy and reads NumPy input for the engine. hand_over puts an
 * OwnedBuffer on the heap inside a named capsule. array_over then builds an ndarray over the
 * buffer's data with row-major strides and makes the capsule its base, so the buffer is freed when
 * the capsule goes. strings_to_numpy makes str objects first and hands over their pointer block
 * the same way. check_number_input accepts a C-contiguous ndarray of an equivalent dtype and
 * returns its shape and data pointer without a copy. String input passes through as_object_array,
 * then string_cells, which reads each element as UTF-8; string_cells and set_too_many_dims rely on
 * an earlier call having loaded the API.
 */
#include "python/src/numpy_bridge.hpp"

#include <climits>
#include <cstring>
#include <limits>
#include <new>

#include "platform/src/checked.hpp"
#include "python/src/numpy.hpp"
#include "tessra/src/array.hpp"

namespace pynuvra::numpy_bridge {

// I64 and timestamps use NPY_LONG, the C long, so builds where long is not 8 bytes are refused.
static_assert(sizeof(long) == 8, "NPY_LONG must be int64");
// Timestamps share int64's width, so their buffer is handed over as NPY_LONG and viewed as
// datetime64[ns].
static_assert(sizeof(tessra::timestamp::TimestampNs) == sizeof(int64_t));

namespace {

// Must match the name given to PyCapsule_New in hand_over, or PyCapsule_GetPointer in
// release_capsule yields null.
constexpr const char* kCapsuleName = "nuvra._nuvra.buffer";

// The numbers behind an element type.
struct ElemInfo {
  // NumPy type number used for the descriptor.
  int type_num;
  // Bytes per element, the innermost stride.
  size_t width;
};

ElemInfo info(Elem e) {
  switch (e) {
    case Elem::I8: return {NPY_BYTE, 1};
    case Elem::I16: return {NPY_SHORT, 2};
    case Elem::I32: return {NPY_INT, 4};
    case Elem::I64: return {NPY_LONG, 8};
    case Elem::U8: return {NPY_UBYTE, 1};
    case Elem::U16: return {NPY_USHORT, 2};
    case Elem::U32: return {NPY_UINT, 4};
    case Elem::U64: return {NPY_ULONG, 8};
    case Elem::F32: return {NPY_FLOAT, 4};
    case Elem::F64: return {NPY_DOUBLE, 8};
    case Elem::Timestamp: return {NPY_LONG, 8};
    case Elem::String: return {NPY_OBJECT, sizeof(PyObject*)};
  }
  // Reached only for values outside the enumerators.
  return {NPY_OBJECT, sizeof(PyObject*)};
}

// Where a zero-size array points: NumPy allocates memory of its own for a
// null data pointer, which would defeat the base object.
alignas(16) char g_empty[16];

// Runs when the capsule is destroyed, that is when the last array based on it is gone. Deleting
// the OwnedBuffer calls its release on the owner.
void release_capsule(PyObject* capsule) {
  auto* b = static_cast<OwnedBuffer*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  delete b;
}

// Object references owned by a capsule: released one by one, then the block.
struct ObjectRefs {
  // Its data block is the object array's element memory; each entry holds one reference.
  std::vector<PyObject*> refs;
  ~ObjectRefs() {
    for (PyObject* o : refs) Py_XDECREF(o);
  }
};

// Dimensions and row-major byte strides as NumPy wants them; false with a
// ValueError when an extent or a stride does not fit.
bool numpy_geometry(std::span<const uint64_t> shape, size_t width, std::vector<npy_intp>& dims,
                    std::vector<npy_intp>& strides) {
  const size_t n = shape.size();
  dims.resize(n);
  strides.resize(n);
  uint64_t acc = width;
  bool overflow = false;
  for (size_t d = n; d-- > 0;) {
    if (shape[d] > static_cast<uint64_t>(std::numeric_limits<npy_intp>::max())) {
      PyErr_Format(PyExc_ValueError, "array extent %llu on axis %zu is too large for NumPy",
                   static_cast<unsigned long long>(shape[d]), d);
      return false;
    }
    dims[d] = static_cast<npy_intp>(shape[d]);
    strides[d] = overflow ? static_cast<npy_intp>(width) : static_cast<npy_intp>(acc);
    // Zero extents count as 1 so the strides stay usable. For shape {0,5} and width 4, the strides
    // are {20,4}; for {2,3,4} and width 8, they are {96,32,8}.
    auto next = platform::checked_mul<uint64_t>(acc, shape[d] == 0 ? 1 : shape[d]);
    if (!next || *next > static_cast<uint64_t>(std::numeric_limits<npy_intp>::max())) {
      overflow = true;
    } else {
      acc = *next;
    }
  }
  return true;
}

// The array over `data` whose lifetime `base` carries; steals `base`.
PyObject* array_over(void* data, Elem elem, std::span<const uint64_t> shape, PyObject* base) {
  // Checked before any NumPy call. Every failure path below drops base, because the function
  // steals it.
  if (shape.size() > kMaxDims) {
    Py_DECREF(base);
    PyErr_Format(PyExc_ValueError, "result has %zu dimensions; at most %zu are supported", shape.size(),
                 kMaxDims);
    return nullptr;
  }
  const ElemInfo ei = info(elem);
  std::vector<npy_intp> dims, strides;
  if (!numpy_geometry(shape, ei.width, dims, strides)) {
    Py_DECREF(base);
    return nullptr;
  }
  PyArray_Descr* descr = PyArray_DescrFromType(ei.type_num);
  if (!descr) {
    Py_DECREF(base);
    return nullptr;
  }
  // Steals descr.
  PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(dims.size()), dims.data(),
                                       strides.data(), data ? data : g_empty, NPY_ARRAY_WRITEABLE, nullptr);
  // Creation failed before the base was attached, so base is still this function's to drop.
  if (!arr) {
    Py_DECREF(base);
    return nullptr;
  }
  // Steals base, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), base) < 0) {
    // The base was stolen even on this failure, so only the array is dropped.
    Py_DECREF(arr);
    return nullptr;
  }
  return arr;
}

}  // namespace

bool ensure_api() { return numpy::ensure(); }

PyObject* hand_over(OwnedBuffer buffer, Elem elem, std::span<const uint64_t> shape) {
  if (!ensure_api()) return nullptr;
  // Read before the move, which empties `buffer`.
  void* data = buffer.data;
  OwnedBuffer* heap = nullptr;
  try {
    // The heap copy lives until release_capsule. On bad_alloc the local buffer still owns the data
    // and frees it on return.
    heap = new OwnedBuffer(std::move(buffer));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  PyObject* capsule = PyCapsule_New(heap, kCapsuleName, release_capsule);
  if (!capsule) {
    // Deleting the heap copy releases the data, since no capsule exists to do it.
    delete heap;
    return nullptr;
  }
  // array_over steals the capsule, so on its failures destroying the capsule frees the buffer.
  return array_over(data, elem, shape, capsule);
}

PyObject* strings_to_numpy(const std::vector<std::string>& cells, std::span<const uint64_t> shape) {
  if (!ensure_api()) return nullptr;
  // Raises the rank ValueError through array_over with a None base before any str object is made.
  if (shape.size() > kMaxDims) return array_over(nullptr, Elem::String, shape, Py_NewRef(Py_None));
  auto objects = std::make_unique<ObjectRefs>();
  objects->refs.reserve(cells.size());
  for (const std::string& s : cells) {
    PyObject* str = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (!str) return nullptr;  // ObjectRefs releases what was made
    objects->refs.push_back(str);
  }
  // With no cells this may be null, and array_over then points the array at g_empty.
  void* data = objects->refs.data();
  OwnedBuffer buffer;
  buffer.data = data;
  // From here the buffer, not the unique_ptr, owns the references and releases them through
  // ObjectRefs.
  buffer.owner = objects.release();
  buffer.release = [](void* p) { delete static_cast<ObjectRefs*>(p); };
  return hand_over(std::move(buffer), Elem::String, shape);
}

// Goes through the Python-level numpy.dtype call; each failing step returns null with its
// exception set.
PyObject* datetime64_ns_dtype() {
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (!numpy) return nullptr;
  PyObject* dtype_fn = PyObject_GetAttrString(numpy, "dtype");
  Py_DECREF(numpy);
  if (!dtype_fn) return nullptr;
  PyObject* dtype = PyObject_CallFunction(dtype_fn, "s", "datetime64[ns]");
  Py_DECREF(dtype_fn);
  return dtype;
}

// The int64 array's reference is dropped whether or not view succeeds; a successful view keeps the
// original alive as its base.
PyObject* view_as(PyObject* int64_array, PyObject* dtype) {
  PyObject* view = PyObject_CallMethod(int64_array, "view", "O", dtype);
  Py_DECREF(int64_array);
  return view;
}

// Expects an ndarray, as passed when check_number_input or string_cells reported TooManyDims.
void set_too_many_dims(PyObject* array) {
  PyErr_Format(PyExc_ValueError, "input numpy array has %d dimensions; at most %zu are supported",
               PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array)), kMaxDims);
}

InputStatus check_number_input(PyObject* obj, Elem elem, std::vector<uint64_t>& shape, const void*& data) {
  if (!ensure_api()) {
    // An import failure is cleared and reported as WrongType, so callers may try other input paths
    // with no exception pending.
    PyErr_Clear();
    return InputStatus::WrongType;
  }
  if (!PyArray_Check(obj)) return InputStatus::WrongType;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  PyArray_Descr* want = PyArray_DescrFromType(info(elem).type_num);
  if (!want) {
    PyErr_Clear();
    return InputStatus::WrongType;
  }
  const bool same = PyArray_EquivTypes(PyArray_DESCR(arr), want);
  Py_DECREF(want);
  if (!same) return InputStatus::WrongType;
  // Checked after the dtype, so a non-contiguous array of the wrong dtype reports WrongType.
  if (!PyArray_IS_C_CONTIGUOUS(arr)) return InputStatus::NotContiguous;
  const int nd = PyArray_NDIM(arr);
  if (nd > static_cast<int>(kMaxDims)) return InputStatus::TooManyDims;
  const npy_intp* dims = PyArray_DIMS(arr);
  shape.assign(dims, dims + nd);
  // Borrowed: valid only while the caller keeps obj alive.
  data = PyArray_DATA(arr);
  return InputStatus::Ok;
}

PyObject* as_object_array(PyObject* data, InputStatus& status) {
  status = InputStatus::Ok;
  if (!ensure_api()) return nullptr;
  PyObject* converted = PyObject_CallMethod(data, "astype", "s", "object");
  if (!converted) return nullptr;
  if (!PyArray_Check(converted) ||
      PyArray_TYPE(reinterpret_cast<PyArrayObject*>(converted)) != NPY_OBJECT) {
    // The converted object is still returned and owned by the caller, even with status WrongType.
    status = InputStatus::WrongType;
  }
  return converted;
}

namespace {

// The UTF-8 text of one element of a string input: false with TypeError set.
bool element_text(PyObject* item, std::string& out) {
  if (item && PyUnicode_Check(item)) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item, &len);
    if (utf8) {
      out.assign(utf8, static_cast<size_t>(len));
      return true;
    }
    // Falls out of the branch chain to the TypeError below, not into the sequence branch.
    PyErr_Clear();  // a lone surrogate: neither text nor bytes
  } else if (item && PyBytes_Check(item)) {
    tessra::array::append_utf8_lossy(
        std::string_view(PyBytes_AS_STRING(item), static_cast<size_t>(PyBytes_GET_SIZE(item))), out);
    return true;
  } else if (item && PyByteArray_Check(item)) {
    tessra::array::append_utf8_lossy(
        std::string_view(PyByteArray_AS_STRING(item), static_cast<size_t>(PyByteArray_GET_SIZE(item))), out);
    return true;
  } else if (item && PySequence_Check(item)) {
    // A sequence of integers 0..255.
    const Py_ssize_t n = PySequence_Size(item);
    bool ok = n >= 0;
    std::string bytes;
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
      PyObject* v = PySequence_GetItem(item, i);
      long b = -1;
      // PyLong_AsLong gives -1 on error, so failures and out-of-range values both fail the 0..255
      // check. [104,105] becomes "hi".
      if (v && PyIndex_Check(v)) b = PyLong_AsLong(v);
      Py_XDECREF(v);
      if (b < 0 || b > 255) {
        ok = false;
      } else {
        bytes.push_back(static_cast<char>(b));
      }
    }
    // Drops any error from the size, item or integer calls so that the TypeError below is the one
    // raised.
    PyErr_Clear();
    if (ok) {
      tessra::array::append_utf8_lossy(bytes, out);
      return true;
    }
  }
  // A null item is named as None. If getting the name or its repr fails, that exception stays set
  // in place of the TypeError.
  PyObject* type_name = PyType_GetName(Py_TYPE(item ? item : Py_None));
  PyObject* shown = type_name ? PyObject_Repr(type_name) : nullptr;
  Py_XDECREF(type_name);
  if (shown) {
    PyErr_Format(PyExc_TypeError, "string array element must be str or bytes, got %U", shown);
    Py_DECREF(shown);
  }
  return false;
}

}  // namespace

std::optional<StringInput> string_cells(PyObject* object_array, InputStatus& status) {
  status = InputStatus::Ok;
  auto* arr = reinterpret_cast<PyArrayObject*>(object_array);
  if (!PyArray_IS_C_CONTIGUOUS(arr)) {
    status = InputStatus::NotContiguous;
    return std::nullopt;
  }
  const int nd = PyArray_NDIM(arr);
  if (nd > static_cast<int>(kMaxDims)) {
    status = InputStatus::TooManyDims;
    return std::nullopt;
  }
  StringInput in;
  const npy_intp* dims = PyArray_DIMS(arr);
  in.shape.assign(dims, dims + nd);
  const npy_intp count = PyArray_SIZE(arr);
  try {
    // Cells start empty, since element_text appends for bytes input; an allocation failure becomes
    // MemoryError.
    in.cells.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return std::nullopt;
  }
  // C-contiguous: the elements lie one after another in row-major order.
  auto* items = static_cast<PyObject**>(PyArray_DATA(arr));
  // Stops at the first bad element with the TypeError set and status still Ok, which tells the
  // caller it is an exception rather than a refusal.
  for (npy_intp i = 0; i < count; ++i) {
    if (!element_text(items[i], in.cells[static_cast<size_t>(i)])) return std::nullopt;
  }
  return in;
}

}  // namespace pynuvra::numpy_bridge
