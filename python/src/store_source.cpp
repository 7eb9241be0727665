#include "python/src/store_source.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "platform/src/object_store.hpp"

namespace pynuvra::store_source {

namespace {

constexpr const char* kRebuiltWarning =
    "Successfully reconstructed a store defined in another Python module. Connection pooling will not be "
    "shared across store instances.";

// Makes a store from the constructor arguments a store object reports
// (`__getnewargs_ex__`): null with an exception set on failure.
using Builder = nuvra::array::ObjectStorePtr (*)(PyObject* args, PyObject* kwargs);

// A local path from a str or os.PathLike; false with an exception set.
bool fs_path(PyObject* obj, std::filesystem::path& out);

// LocalStore(prefix=None, *, automatic_cleanup=False, mkdir=False).
nuvra::array::ObjectStorePtr build_local(PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "LocalStore takes at most 1 positional argument (%zd given)", nargs);
    return nullptr;
  }
  PyObject* prefix = nargs == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  bool mkdir = false;
  if (kwargs) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "LocalStore option names must be str");
        return nullptr;
      }
      if (PyUnicode_CompareWithASCIIString(key, "prefix") == 0) {
        prefix = value;
      } else if (PyUnicode_CompareWithASCIIString(key, "mkdir") == 0) {
        const int t = PyObject_IsTrue(value);
        if (t < 0) return nullptr;
        mkdir = t == 1;
      } else if (PyUnicode_CompareWithASCIIString(key, "automatic_cleanup") != 0) {
        // automatic_cleanup only concerns deletions of the other package's store.
        PyErr_Format(PyExc_ValueError, "unsupported LocalStore option %R", key);
        return nullptr;
      }
    }
  }
  std::filesystem::path root = "/";
  if (prefix && prefix != Py_None && !fs_path(prefix, root)) return nullptr;
  if (mkdir) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) {
      PyErr_Format(PyExc_OSError, "cannot create %s: %s", root.c_str(), ec.message().c_str());
      return nullptr;
    }
  }
  auto store = platform::object_store::LocalFileSystem::open(root);
  if (!store) {
    PyErr_SetString(PyExc_ValueError, store.error().to_string().c_str());
    return nullptr;
  }
  return std::move(*store);
}

// The store kinds by class name. Network kinds come with their clients.
struct StoreKind {
  std::string_view class_name;
  Builder build;  // null: not available in this build
};

constexpr StoreKind kStoreKinds[] = {
    {"S3Store", nullptr},   {"GCSStore", nullptr},          {"AzureStore", nullptr},
    {"HTTPStore", nullptr}, {"LocalStore", &build_local},
};

const StoreKind* find_kind(std::string_view class_name) {
  for (const StoreKind& k : kStoreKinds) {
    if (k.class_name == class_name) return &k;
  }
  return nullptr;
}

// "TypeName: text", then ", caused by ..." for each cause: the text of the
// pending exception, which is cleared. Empty when none is set.
std::string take_error_text() {
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  std::string out;
  bool first = true;
  PyObject* cur = exc;
  Py_XINCREF(cur);
  while (cur) {
    std::string part;
    if (PyObject* name = PyType_GetName(Py_TYPE(cur))) {
      if (const char* s = PyUnicode_AsUTF8(name)) part = s;
      Py_DECREF(name);
    }
    if (PyObject* str = PyObject_Str(cur)) {
      if (const char* s = PyUnicode_AsUTF8(str)) part += std::string(": ") + s;
      Py_DECREF(str);
    }
    PyErr_Clear();
    out += first ? part : ", caused by " + part;
    first = false;
    PyObject* cause = PyException_GetCause(cur);
    Py_DECREF(cur);
    cur = cause;
  }
  Py_XDECREF(exc);
  return out;
}

std::string type_name_of(PyObject* obj) {
  std::string out = "?";
  if (PyObject* name = PyType_GetName(Py_TYPE(obj))) {
    if (const char* s = PyUnicode_AsUTF8(name)) out = s;
    Py_DECREF(name);
  }
  PyErr_Clear();
  return out;
}

enum class Outcome { Store, NotAStore, Failed };

// The ObjectStore alternative. Failed leaves an exception set that must
// propagate as it is (a warning turned into an error).
Outcome try_store(PyObject* obj, nuvra::array::ObjectStorePtr& out, std::string& why) {
  const std::string cls = type_name_of(obj);
  const StoreKind* kind = find_kind(cls);
  if (!kind) {
    why = "TypeError: '" + cls + "' object is not a supported store object";
    return Outcome::NotAStore;
  }
  if (!kind->build) {
    why = "TypeError: " + cls + " store objects are not supported yet";
    return Outcome::NotAStore;
  }
  PyObject* newargs = PyObject_CallMethod(obj, "__getnewargs_ex__", nullptr);
  if (!newargs) {
    why = take_error_text();
    return Outcome::NotAStore;
  }
  PyObject *args = nullptr, *kwargs = nullptr;
  if (!PyTuple_Check(newargs) || PyTuple_GET_SIZE(newargs) != 2 ||
      !PyTuple_Check(args = PyTuple_GET_ITEM(newargs, 0)) || !PyDict_Check(kwargs = PyTuple_GET_ITEM(newargs, 1))) {
    Py_DECREF(newargs);
    why = "TypeError: __getnewargs_ex__ of " + cls + " must return (tuple, dict)";
    return Outcome::NotAStore;
  }
  out = kind->build(args, kwargs);
  Py_DECREF(newargs);
  if (!out) {
    why = take_error_text();
    return Outcome::NotAStore;
  }
  if (PyErr_WarnEx(PyExc_RuntimeWarning, kRebuiltWarning, 1) < 0) {
    out.reset();
    return Outcome::Failed;
  }
  return Outcome::Store;
}

bool fs_path(PyObject* obj, std::filesystem::path& out) {
  PyObject* p = PyOS_FSPath(obj);
  if (!p) return false;
  if (!PyUnicode_Check(p)) {
    PyErr_Format(PyExc_TypeError, "expected a str path, got %s", Py_TYPE(p)->tp_name);
    Py_DECREF(p);
    return false;
  }
  PyObject* encoded = PyUnicode_EncodeFSDefault(p);
  Py_DECREF(p);
  if (!encoded) return false;
  const std::string_view bytes(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  if (bytes.find('\0') != std::string_view::npos) {
    Py_DECREF(encoded);
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  out = std::filesystem::path(std::string(bytes));
  Py_DECREF(encoded);
  return true;
}

}  // namespace

std::optional<NuvraSource> extract_source(PyObject* obj) {
  nuvra::array::ObjectStorePtr store;
  std::string store_why;
  switch (try_store(obj, store, store_why)) {
    case Outcome::Store:
      return NuvraSource(std::move(store));
    case Outcome::Failed:
      return std::nullopt;
    case Outcome::NotAStore:
      break;
  }
  std::filesystem::path path;
  if (fs_path(obj, path)) return NuvraSource(std::move(path));
  const std::string path_why = take_error_text();
  const std::string text = "failed to extract enum NuvraSource ('ObjectStore | Path')\n- variant ObjectStore (ObjectStore): " +
                           store_why + "\n- variant Path (Path): " + path_why;
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return std::nullopt;
}

}  // namespace pynuvra::store_source
