#include "python/src/attr.hpp"

namespace pynuvra::attr {

using nuvra::schema::Attr;

std::optional<Attr> py_to_attr(PyObject* value, const std::optional<std::string>& dtype) {
  if (dtype && (*dtype == "datetime64[ns]" || *dtype == "timestamp_ns")) {
    long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    return Attr::timestamp(tessra::timestamp::TimestampNs(v));
  }
  if (Py_IS_TYPE(value, &PyBool_Type)) return Attr::boolean(value == Py_True);
  if (PyUnicode_Check(value)) return Attr::string(PyUnicode_AsUTF8(value));
  if (PyLong_Check(value)) return Attr::integer(PyLong_AsLongLong(value));
  if (PyFloat_Check(value)) return Attr::floating(PyFloat_AsDouble(value));
  PyErr_SetString(PyExc_ValueError, "unsupported attribute type");
  return std::nullopt;
}

PyObject* attr_to_py(const Attr& a) {
  switch (a.kind()) {
    case Attr::Kind::Bool: return PyBool_FromLong(a.as_bool());
    case Attr::Kind::Timestamp: return PyLong_FromLongLong(a.as_timestamp().ns);
    case Attr::Kind::String: return PyUnicode_FromStringAndSize(a.as_string().data(), a.as_string().size());
    case Attr::Kind::Int: return PyLong_FromLongLong(a.as_int());
    case Attr::Kind::Float: return PyFloat_FromDouble(a.as_float());
  }
  Py_RETURN_NONE;
}

}  // namespace pynuvra::attr
