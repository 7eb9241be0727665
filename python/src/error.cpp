#include "python/src/error.hpp"

#include <string>
#include <system_error>

namespace pynuvra::error {

namespace {

using Kind = nuvra::error::Error::Kind;

// The wrapped I/O error's own text; an operating-system error ends with its
// number, "No such file or directory (os error 2)".
std::string io_text(const nuvra::error::Error& e) {
  std::error_code code = e.io_code();
  bool os_error = code && (code.category() == std::system_category() || code.category() == std::generic_category());
  if (os_error && e.text() == code.message()) return e.text() + " (os error " + std::to_string(code.value()) + ")";
  return e.text();
}

}  // namespace

binding::Ref to_py_err(const nuvra::error::Error& e) {
  PyObject* type = PyExc_RuntimeError;
  std::string message;
  switch (e.kind()) {
    case Kind::DatasetNotFound:
      type = PyExc_KeyError;
      message = "dataset not found: " + e.text();
      break;
    case Kind::DatasetExists:
      type = PyExc_FileExistsError;
      message = "dataset already exists: " + e.text();
      break;
    case Kind::ArrayNotFound:
      type = PyExc_KeyError;
      message = "array not found: " + e.text();
      break;
    case Kind::ArrayExists:
      type = PyExc_FileExistsError;
      message = "array already exists: " + e.text();
      break;
    case Kind::StoreNotFound:
      type = PyExc_FileNotFoundError;
      message = "store not found at path";
      break;
    case Kind::InvalidName:
      type = PyExc_ValueError;
      message = "invalid name: " + e.text();
      break;
    case Kind::Io:
      type = PyExc_OSError;
      message = io_text(e);
      break;
    case Kind::Format:
    case Kind::Meta:
    case Kind::MetaEncode:
    case Kind::MetaDecode:
    case Kind::MetaLz4:
    case Kind::ObjectStore:
      message = e.fmt();
      break;
  }
  // Engine texts may hold bytes that are not UTF-8 (paths): show them escaped.
  binding::Ref text = binding::Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
  if (!text) return {};
  // One argument: OSError made so carries no errno, strerror or filename.
  return binding::Ref::steal(PyObject_CallOneArg(type, text.get()));
}

PyObject* raise(const nuvra::error::Error& e) {
  binding::Ref exc = to_py_err(e);
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

}  // namespace pynuvra::error
