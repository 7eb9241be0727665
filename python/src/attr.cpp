/*
 * Converts attribute values between Python objects and schema Attr values. When a dtype name is
 * given, py_to_attr lowers it and looks it up in a table of spellings to choose a conversion kind;
 * otherwise it infers the kind from the Python type. attr_to_py maps each Attr kind back to a
 * Python object, and timestamps come back as plain integer nanoseconds.
 */
#include "python/src/attr.hpp"

#include <string_view>

#include "platform/src/text.hpp"
#include "python/src/binding.hpp"
#include "python/src/dtype.hpp"

namespace pynuvra::attr {

using nuvra::schema::Attr;

namespace {

// Many dtype spellings share one kind. Every integer width, signed or unsigned, is stored as an
// int64 Attr.
enum class Kind { Bool, Int, Float, String, Timestamp };

struct TypeName {
  std::string_view text;
  Kind kind;
};

// Entries are lowercase and are matched exactly against the lowered name by linear search.
constexpr TypeName kTypeNames[] = {
    {"bool", Kind::Bool},
    {"i8", Kind::Int},          {"i16", Kind::Int},        {"i32", Kind::Int},    {"i64", Kind::Int},
    {"u8", Kind::Int},          {"u16", Kind::Int},        {"u32", Kind::Int},    {"u64", Kind::Int},
    {"int8", Kind::Int},        {"int16", Kind::Int},      {"int32", Kind::Int},  {"int64", Kind::Int},
    {"uint8", Kind::Int},       {"uint16", Kind::Int},     {"uint32", Kind::Int}, {"uint64", Kind::Int},
    {"f32", Kind::Float},       {"f64", Kind::Float},      {"float32", Kind::Float},
    {"float64", Kind::Float},   {"str", Kind::String},     {"string", Kind::String},
    {"timestamp_ns", Kind::Timestamp}, {"datetime64[ns]", Kind::Timestamp},
    {"timestamp_nanoseconds", Kind::Timestamp},
};

// out is assigned only after the binding converter succeeds, so it is left unchanged on failure.
// Int and Timestamp share the int64 path and differ only in the Attr built. The final return false
// is reached only for a value outside the enum.
bool convert_as(Kind kind, PyObject* value, Attr& out) {
  switch (kind) {
    case Kind::Bool: {
      bool b = false;
      if (!binding::Arg<bool>::convert(value, b)) return false;
      out = Attr::boolean(b);
      return true;
    }
    case Kind::Int:
    case Kind::Timestamp: {
      int64_t i = 0;
      if (!binding::Arg<int64_t>::convert(value, i)) return false;
      out = kind == Kind::Int ? Attr::integer(i) : Attr::timestamp(tessra::timestamp::TimestampNs(i));
      return true;
    }
    case Kind::Float: {
      double f = 0;
      if (!binding::Arg<double>::convert(value, f)) return false;
      out = Attr::floating(f);
      return true;
    }
    case Kind::String: {
      std::string s;
      if (!binding::Arg<std::string>::convert(value, s)) return false;
      out = Attr::string(std::move(s));
      return true;
    }
  }
  return false;
}

}  // namespace

bool py_to_attr(PyObject* value, const std::optional<std::string>& dtype, Attr& out) {
  // An explicit dtype decides the conversion regardless of the Python type. An unknown name raises
  // ValueError showing the lowered spelling.
  if (dtype) {
    std::string lowered = dtype::ascii_lower(*dtype);
    for (const TypeName& n : kTypeNames) {
      if (n.text == lowered) return convert_as(n.kind, value, out);
    }
    binding::raise(PyExc_ValueError, "unknown attribute dtype: " + platform::debug_quote(lowered));
    return false;
  }
  // bool is tested before int because a Python bool also passes PyLong_Check.
  if (PyBool_Check(value)) return convert_as(Kind::Bool, value, out);
  if (PyUnicode_Check(value)) return convert_as(Kind::String, value, out);
  if (PyLong_Check(value)) return convert_as(Kind::Int, value, out);
  if (PyFloat_Check(value)) return convert_as(Kind::Float, value, out);
  // If PyType_GetName fails, its own exception is left set and no ValueError is raised.
  binding::Ref name = binding::Ref::steal(PyType_GetName(Py_TYPE(value)));
  if (name) PyErr_Format(PyExc_ValueError, "unsupported attribute type: %R", name.get());
  return false;
}

PyObject* attr_to_py(const Attr& attr) {
  switch (attr.kind()) {
    case Attr::Kind::Bool: return binding::py_bool(attr.as_bool());
    // The timestamp kind is not kept on the way back: the result is the integer count of
    // nanoseconds.
    case Attr::Kind::Timestamp: return PyLong_FromLongLong(attr.as_timestamp().ns);
    case Attr::Kind::String: return binding::py_str(attr.as_string());
    case Attr::Kind::Int: return PyLong_FromLongLong(attr.as_int());
    case Attr::Kind::Float: return PyFloat_FromDouble(attr.as_float());
  }
  return binding::none();
}

}  // namespace pynuvra::attr
