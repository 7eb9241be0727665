/*
 * Converts Python fill values into engine FillValue objects for a given element type, and turns
 * fill values and statistics values back into Python objects. It also refuses element types the
 * bindings do not expose. Every failure leaves a CPython exception set and returns false or null.
 * Going into FillValue, the object is first classified by its Python class and checked against the
 * dtype's tag; integers are then checked against the tag's range. Unsigned ranges are first tested
 * by comparing Python ints, before any C conversion.
 */
#include "python/src/dataset_values.hpp"

#include <string_view>
#include <variant>

#include "python/src/dtype.hpp"

namespace pynuvra::dataset_values {

using tessra::dtype::DType;
using tessra::dtype::Tag;
using tessra::layout::FillValue;

namespace {

// The Python class of a fill value, by its type and not by conversions.
enum class Kind { Bool, Int, Float, Text, Other };

Kind classify(PyObject* v) {
  // The exact-type test must come first: bool subclasses int, so PyLong_Check accepts True. With
  // this order True counts as Bool and is refused as an int fill, while other int subclasses still
  // count as Int.
  if (Py_IS_TYPE(v, &PyBool_Type)) return Kind::Bool;
  if (PyLong_Check(v)) return Kind::Int;
  if (PyFloat_Check(v)) return Kind::Float;
  if (PyUnicode_Check(v)) return Kind::Text;
  return Kind::Other;
}

std::string canonical(const DType& dtype) { return dtype::dtype_to_string(dtype); }

bool wrong_kind(const DType& dtype, const char* phrase, PyObject* value) {
  std::string type_name = "?";
  // If the type name cannot be read, "?" is shown in the message.
  if (PyObject* name = PyType_GetName(Py_TYPE(value))) {
    if (const char* s = PyUnicode_AsUTF8(name)) type_name = s;
    Py_DECREF(name);
  }
  // Any error left by the name lookup is discarded so the TypeError replaces it. The function
  // always returns false, so callers can return its result directly.
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "fill_value for %s array must be %s, got %s", canonical(dtype).c_str(), phrase,
               type_name.c_str());
  return false;
}

// OverflowError "fill_value {} is out of range for {}" / "... is negative".
bool range_error(const DType& dtype, PyObject* value, bool negative) {
  // If str() of the value fails, that exception is kept and false is returned without the
  // OverflowError.
  PyObject* shown = PyObject_Str(value);
  if (!shown) return false;
  if (negative) {
    PyErr_Format(PyExc_OverflowError, "fill_value %U is negative; %s is unsigned", shown, canonical(dtype).c_str());
  } else {
    PyErr_Format(PyExc_OverflowError, "fill_value %U is out of range for %s", shown, canonical(dtype).c_str());
  }
  Py_DECREF(shown);
  return false;
}

bool signed_fill(const DType& dtype, PyObject* value, FillValue& out) {
  // PyLong_AsLongLong raises OverflowError outside the signed 64-bit range. Since -1 is also a
  // valid value, only -1 together with a set error means failure.
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) return false;
  // Int64 and TimestampNs keep the full 64-bit bounds through the default case. Example: 200 for
  // Int8 exceeds 127 and raises "out of range". Timestamp fills are stored as FillValue::Int here.
  long long lo = INT64_MIN, hi = INT64_MAX;
  switch (dtype.tag()) {
    case Tag::Int8: lo = INT8_MIN, hi = INT8_MAX; break;
    case Tag::Int16: lo = INT16_MIN, hi = INT16_MAX; break;
    case Tag::Int32: lo = INT32_MIN, hi = INT32_MAX; break;
    default: break;
  }
  if (v < lo || v > hi) return range_error(dtype, value, false);
  out = FillValue::Int(v);
  return true;
}

// Compares `value` with the int of decimal `text`: <0, 0, >0; -2 on error.
int compare_with(PyObject* value, const char* text) {
  PyObject* bound = PyLong_FromString(text, nullptr, 10);
  if (!bound) return -2;
  const int lt = PyObject_RichCompareBool(value, bound, Py_LT);
  // Greater-than is evaluated only when less-than is false, so a value below the bound needs one
  // comparison.
  const int gt = lt == 0 ? PyObject_RichCompareBool(value, bound, Py_GT) : 0;
  Py_DECREF(bound);
  if (lt < 0 || gt < 0) return -2;
  return lt ? -1 : (gt ? 1 : 0);
}

bool unsigned_fill(const DType& dtype, PyObject* value, FillValue& out) {
  // Taken as a signed 128-bit integer first.
  const int above = compare_with(value, "170141183460469231731687063715884105727");
  const int below = compare_with(value, "-170141183460469231731687063715884105728");
  if (above == -2 || below == -2) return false;
  if (above > 0 || below < 0) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert to a 128-bit integer");
    return false;
  }
  const int sign = compare_with(value, "0");
  if (sign == -2) return false;
  if (sign < 0) return range_error(dtype, value, true);
  const unsigned long long v = PyLong_AsUnsignedLongLong(value);
  // A real UINT64_MAX also comes back as all ones, so only PyErr_Occurred tells it apart from
  // overflow.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();  // above 2^64 - 1
    return range_error(dtype, value, false);
  }
  unsigned long long hi = UINT64_MAX;
  switch (dtype.tag()) {
    case Tag::UInt8: hi = UINT8_MAX; break;
    case Tag::UInt16: hi = UINT16_MAX; break;
    case Tag::UInt32: hi = UINT32_MAX; break;
    default: break;
  }
  if (v > hi) return range_error(dtype, value, false);
  out = FillValue::UInt(v);
  return true;
}

}  // namespace

bool py_to_fill_value(const DType& dtype, PyObject* value, FillValue& out) {
  const Kind k = classify(value);
  switch (dtype.tag()) {
    case Tag::Bool:
      if (k != Kind::Bool) return wrong_kind(dtype, "a bool", value);
      // The identity test works because Python has only the two bool singletons.
      out = FillValue::Bool(value == Py_True);
      return true;
    case Tag::Int8:
    case Tag::Int16:
    case Tag::Int32:
    case Tag::Int64:
    case Tag::TimestampNs:
      if (k != Kind::Int) return wrong_kind(dtype, "an int", value);
      return signed_fill(dtype, value, out);
    case Tag::UInt8:
    case Tag::UInt16:
    case Tag::UInt32:
    case Tag::UInt64:
      if (k != Kind::Int) return wrong_kind(dtype, "a non-negative int", value);
      return unsigned_fill(dtype, value, out);
    case Tag::Float32:
    case Tag::Float64: {
      if (k != Kind::Int && k != Kind::Float) return wrong_kind(dtype, "a float or int", value);
      // Ints are accepted for float arrays through PyLong_AsDouble, which raises OverflowError for
      // ints too large for a double. Float32 arrays still receive a double here.
      const double d = k == Kind::Int ? PyLong_AsDouble(value) : PyFloat_AsDouble(value);
      if (d == -1.0 && PyErr_Occurred()) return false;
      out = FillValue::Float(d);
      return true;
    }
    case Tag::String: {
      if (k != Kind::Text) return wrong_kind(dtype, "a str", value);
      Py_ssize_t len = 0;
      // The UTF-8 bytes are copied with their length, so embedded NUL characters survive. A str
      // that cannot be encoded as UTF-8 fails with its exception set.
      const char* s = PyUnicode_AsUTF8AndSize(value, &len);
      if (!s) return false;
      out = FillValue::String(std::string(s, static_cast<size_t>(len)));
      return true;
    }
    case Tag::Binary:
      PyErr_SetString(PyExc_NotImplementedError, "fill_value for binary arrays is not yet supported");
      return false;
    case Tag::List:
    case Tag::FixedSizeList:
      PyErr_SetString(PyExc_NotImplementedError, "fill_value for list / fixed_size_list arrays is not supported");
      return false;
  }
  // Reached only for a tag value outside the cases above.
  PyErr_SetString(PyExc_SystemError, "unknown element type");
  return false;
}

PyObject* fill_value_to_py(const std::optional<FillValue>& fill) {
  if (!fill) Py_RETURN_NONE;
  const auto& v = fill->value;
  switch (fill->kind()) {
    // Each std::get index is paired with its Kind case; a mismatched pair would throw
    // std::bad_variant_access.
    case FillValue::Kind::Bool: return PyBool_FromLong(std::get<0>(v) ? 1 : 0);
    case FillValue::Kind::Int: return PyLong_FromLongLong(std::get<1>(v));
    case FillValue::Kind::UInt: return PyLong_FromUnsignedLongLong(std::get<2>(v));
    case FillValue::Kind::Float: return PyFloat_FromDouble(std::get<3>(v));
    case FillValue::Kind::String: {
      const std::string& s = std::get<4>(v);
      // Bytes that are not valid UTF-8 become U+FFFD replacement characters instead of raising.
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    }
    // Timestamps come back as plain int nanoseconds, the same int64 form write_array takes for
    // timestamp data.
    case FillValue::Kind::Timestamp: return PyLong_FromLongLong(std::get<5>(v).ns);
  }
  Py_RETURN_NONE;
}

PyObject* stat_value_to_py(const std::optional<tessra::stats::StatValue>& value) {
  if (!value) Py_RETURN_NONE;
  using K = tessra::stats::StatValue::Kind;
  const auto& v = value->value;
  switch (value->kind()) {
    case K::Int: return PyLong_FromLongLong(std::get<0>(v));
    case K::UInt: return PyLong_FromUnsignedLongLong(std::get<1>(v));
    case K::Float: return PyFloat_FromDouble(std::get<2>(v));
    // Byte-valued bounds become a list of ints through int_list.
    case K::Bytes: return int_list(std::get<3>(v));
    case K::Timestamp: return PyLong_FromLongLong(std::get<4>(v).ns);
  }
  Py_RETURN_NONE;
}

bool refuse_unexposed(const DType& dtype) {
  // define_array, read_one and write_array call this before with_element_type, so its dispatch
  // never sees these tags.
  switch (dtype.tag()) {
    case Tag::Bool:
      PyErr_SetString(PyExc_NotImplementedError,
                      "Bool arrays are not supported by the underlying array-file format package");
      return true;
    case Tag::Binary:
      PyErr_SetString(PyExc_NotImplementedError, "Binary arrays are not yet exposed in the Python bindings");
      return true;
    case Tag::List:
    case Tag::FixedSizeList:
      PyErr_SetString(PyExc_NotImplementedError,
                      "List / FixedSizeList arrays are not yet exposed in the Python bindings");
      return true;
    default:
      return false;
  }
}

}  // namespace pynuvra::dataset_values
