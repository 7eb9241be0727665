#include "python/src/store_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/src/object_store.hpp"
#include "platform/src/object_store/factory.hpp"
#include "python/src/binding.hpp"
#include "python/src/dtype.hpp"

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

// ---- network kinds ----------------------------------------------------------------------------

using platform::object_store::StoreConfig;

// Maps the constructor arguments of a network store object onto the keys of
// platform::object_store::make_store.
struct NetworkKind {
  std::string_view class_name;
  std::string_view factory_kind;  // "s3", "gcs", "azure", "http"
  std::string_view name_key;      // the one positional argument: bucket, container or URL
  bool has_config;                // takes `config` and further keyword configuration
  std::span<const std::string_view> key_prefixes;  // stripped: "aws_", "google_", ...
  std::span<const std::pair<std::string_view, std::string_view>> aliases;
};

constexpr std::string_view kS3Prefixes[] = {"aws_"};
constexpr std::pair<std::string_view, std::string_view> kS3Aliases[] = {
    {"bucket_name", "bucket"}, {"endpoint_url", "endpoint"}, {"token", "session_token"}};
constexpr std::string_view kGcsPrefixes[] = {"google_"};
constexpr std::pair<std::string_view, std::string_view> kGcsAliases[] = {
    {"bucket_name", "bucket"}, {"service_account_path", "service_account"}};
constexpr std::string_view kAzurePrefixes[] = {"azure_storage_", "azure_"};
constexpr std::pair<std::string_view, std::string_view> kAzureAliases[] = {
    {"access_key", "account_key"}, {"master_key", "account_key"}, {"sas_token", "sas_key"}};

constexpr NetworkKind kS3{"S3Store", "s3", "bucket", true, kS3Prefixes, kS3Aliases};
constexpr NetworkKind kGcs{"GCSStore", "gcs", "bucket", true, kGcsPrefixes, kGcsAliases};
constexpr NetworkKind kAzure{"AzureStore", "azure", "container_name", true, kAzurePrefixes, kAzureAliases};
constexpr NetworkKind kHttp{"HTTPStore", "http", "url", false, {}, {}};

// Client options passed on under their own names.
constexpr std::string_view kClientKeys[] = {"allow_http", "timeout", "connect_timeout", "proxy_url",
                                            "pool_max_idle_per_host"};
// Client options that only tune connections; the HTTP client chooses these itself.
constexpr std::string_view kIgnoredClientKeys[] = {
    "http1_only", "http2_only", "http2_keep_alive_interval", "http2_keep_alive_timeout",
    "http2_keep_alive_while_idle", "pool_idle_timeout", "randomize_addresses", "user_agent", "default_content_type"};

template <typename Range>
bool contains(const Range& r, std::string_view v) {
  return std::find(std::begin(r), std::end(r), v) != std::end(r);
}

// A str as UTF-8; false with an exception set.
bool utf8(PyObject* s, std::string& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) return false;
  out.assign(p, static_cast<size_t>(n));
  return true;
}

// A configuration value as text: str, bool, int, float, os.PathLike, or a
// duration (anything with total_seconds(), e.g. datetime.timedelta) in
// milliseconds. None leaves `out` empty (the key is unset). False with an
// exception set. Messages name the key, never the value (it may be a secret).
bool value_text(PyObject* v, const std::string& key, std::optional<std::string>& out) {
  out.reset();
  if (v == Py_None) return true;
  if (PyBool_Check(v)) {
    out = v == Py_True ? "true" : "false";
    return true;
  }
  std::string text;
  if (PyUnicode_Check(v)) {
    if (!utf8(v, text)) return false;
    if (text.find('\0') != std::string::npos) {
      PyErr_Format(PyExc_ValueError, "option \"%s\" contains a NUL character", key.c_str());
      return false;
    }
    out = std::move(text);
    return true;
  }
  if (PyLong_Check(v) || PyFloat_Check(v)) {
    binding::Ref s = binding::Ref::steal(PyObject_Str(v));
    if (!s || !utf8(s.get(), text)) return false;
    out = std::move(text);
    return true;
  }
  if (PyObject_HasAttrString(v, "total_seconds")) {
    binding::Ref secs = binding::Ref::steal(PyObject_CallMethod(v, "total_seconds", nullptr));
    if (!secs) return false;
    const double d = PyFloat_AsDouble(secs.get());
    if (d == -1.0 && PyErr_Occurred()) return false;
    if (!(d >= 0 && d <= 1e9)) {
      PyErr_Format(PyExc_ValueError, "option \"%s\": the duration must be between 0 and 1e9 seconds", key.c_str());
      return false;
    }
    out = std::to_string(static_cast<uint64_t>(std::llround(d * 1000))) + "ms";
    return true;
  }
  if (PyObject_HasAttrString(v, "__fspath__")) {
    std::filesystem::path p;
    if (!fs_path(v, p)) return false;
    out = p.native();
    return true;
  }
  PyErr_Format(PyExc_TypeError, "option \"%s\" must be str, bool, int, float or a duration, not %s", key.c_str(),
               Py_TYPE(v)->tp_name);
  return false;
}

// Collects one store object's options under the factory's names, refusing a
// key given twice under different spellings.
class ConfigBuilder {
 public:
  explicit ConfigBuilder(const NetworkKind& kind) : kind_(kind) {}

  // A configuration key in any of the other package's spellings
  // ("AWS_ENDPOINT", "aws_endpoint", "endpoint").
  bool add_config(PyObject* key, PyObject* value) {
    std::string k;
    if (!key_text(key, k)) return false;
    k = dtype::ascii_lower(k);
    for (std::string_view p : kind_.key_prefixes) {
      if (k.starts_with(p)) {
        k.erase(0, p.size());
        break;
      }
    }
    for (const auto& [from, to] : kind_.aliases) {
      if (k == from) k = to;
    }
    return add(std::move(k), value);
  }

  // A client option (`client_options`): passed on, dropped when it only tunes
  // connections, or refused.
  bool add_client_option(PyObject* key, PyObject* value) {
    std::string k;
    if (!key_text(key, k)) return false;
    k = dtype::ascii_lower(k);
    if (contains(kIgnoredClientKeys, k)) return true;
    if (k == "allow_invalid_certificates") {
      std::optional<std::string> v;
      if (!value_text(value, k, v)) return false;
      if (!v || dtype::ascii_lower(*v) == "false") return true;
      PyErr_SetString(PyExc_ValueError,
                      "client option \"allow_invalid_certificates\" is not supported: certificates are always verified");
      return false;
    }
    if (!contains(kClientKeys, k)) {
      PyErr_Format(PyExc_ValueError,
                   "unsupported client option \"%s\" (supported: allow_http, timeout, connect_timeout, proxy_url, "
                   "pool_max_idle_per_host)",
                   k.c_str());
      return false;
    }
    return add(std::move(k), value);
  }

  // `retry_config`: its max_retries; the backoff and the overall timeout are the client's own.
  bool add_retry_config(PyObject* retry) {
    if (retry == Py_None) return true;
    if (!PyMapping_Check(retry)) {
      PyErr_Format(PyExc_TypeError, "retry_config must be a dict, not %s", Py_TYPE(retry)->tp_name);
      return false;
    }
    return for_each_item(retry, [&](PyObject* key, PyObject* value) {
      std::string k;
      if (!key_text(key, k)) return false;
      if (k == "max_retries") return add("max_retries", value);
      if (k == "backoff" || k == "retry_timeout") return true;
      PyErr_Format(PyExc_ValueError, "unsupported retry_config key \"%s\"", k.c_str());
      return false;
    });
  }

  bool add(std::string key, PyObject* value) {
    std::optional<std::string> text;
    if (!value_text(value, key, text)) return false;
    if (!text) return true;
    if (!config_.emplace(key, std::move(*text)).second) {
      PyErr_Format(PyExc_ValueError, "%s option \"%s\" is given twice", std::string(kind_.class_name).c_str(),
                   key.c_str());
      return false;
    }
    return true;
  }

  // Calls f(key, value) for each item of a mapping; false with an exception set.
  template <typename F>
  static bool for_each_item(PyObject* mapping, F&& f) {
    binding::Ref items = binding::Ref::steal(PyMapping_Items(mapping));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
        PyErr_SetString(PyExc_TypeError, "mapping items must be pairs");
        return false;
      }
      if (!f(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1))) return false;
    }
    return true;
  }

  const StoreConfig& config() const { return config_; }

 private:
  static bool key_text(PyObject* key, std::string& out) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "option names must be str, not %s", Py_TYPE(key)->tp_name);
      return false;
    }
    return utf8(key, out);
  }

  const NetworkKind& kind_;
  StoreConfig config_;
};

// Rebuilds S3Store(bucket=None, *, prefix, config, client_options,
// retry_config, credential_provider, **config), GCSStore and AzureStore alike
// (container_name in place of bucket), or HTTPStore(url, *, client_options,
// retry_config), and makes the store through the factory.
nuvra::array::ObjectStorePtr build_network(const NetworkKind& kind, PyObject* args, PyObject* kwargs) {
  const std::string cls(kind.class_name);
  ConfigBuilder b(kind);
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "%s takes at most 1 positional argument (%zd given)", cls.c_str(), nargs);
    return nullptr;
  }
  if (nargs == 1 && !b.add(std::string(kind.name_key), PyTuple_GET_ITEM(args, 0))) return nullptr;
  const bool ok = !kwargs || ConfigBuilder::for_each_item(kwargs, [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%s option names must be str", cls.c_str());
      return false;
    }
    std::string k;
    if (!utf8(key, k)) return false;
    if (k == "credential_provider") {
      if (value == Py_None) return true;
      PyErr_Format(PyExc_TypeError,
                   "%s with a credential_provider is not supported: give the credentials in the store's "
                   "configuration or through the environment",
                   cls.c_str());
      return false;
    }
    if (k == "client_options" || k == "config") {
      if (value == Py_None) return true;
      if (k == "config" && !kind.has_config) {
        PyErr_Format(PyExc_ValueError, "unsupported %s option \"config\"", cls.c_str());
        return false;
      }
      if (!PyMapping_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s %s must be a dict, not %s", cls.c_str(), k.c_str(), Py_TYPE(value)->tp_name);
        return false;
      }
      return ConfigBuilder::for_each_item(value, [&](PyObject* ck, PyObject* cv) {
        return k == "config" ? b.add_config(ck, cv) : b.add_client_option(ck, cv);
      });
    }
    if (k == "retry_config") return b.add_retry_config(value);
    if (k == "prefix" || k == kind.name_key) return b.add(k, value);
    if (kind.has_config) return b.add_config(key, value);
    PyErr_Format(PyExc_ValueError, "unsupported %s option \"%s\"", cls.c_str(), k.c_str());
    return false;
  });
  if (!ok) return nullptr;
  StoreConfig config = b.config();
  // The storage emulator's address, as the other package finds it.
  if (kind.factory_kind == "azure" && !config.contains("endpoint") && config.contains("use_emulator")) {
    if (const char* url = std::getenv("AZURITE_BLOB_STORAGE_URL"); url && *url) config["endpoint"] = url;
  }
  // Makes no request; at most reads a small key file.
  auto store = platform::object_store::make_store(kind.factory_kind, config);
  if (!store) {
    PyErr_SetString(PyExc_ValueError, store.error().to_string().c_str());
    return nullptr;
  }
  return std::move(*store);
}

// The store kinds by class name; a null builder refuses the kind with `refusal`.
struct StoreKind {
  std::string_view class_name;
  Builder build;
  std::string_view refusal;
};

constexpr StoreKind kStoreKinds[] = {
    {"S3Store", [](PyObject* a, PyObject* k) { return build_network(kS3, a, k); }, {}},
    {"GCSStore", [](PyObject* a, PyObject* k) { return build_network(kGcs, a, k); }, {}},
    {"AzureStore", [](PyObject* a, PyObject* k) { return build_network(kAzure, a, k); }, {}},
    {"HTTPStore", [](PyObject* a, PyObject* k) { return build_network(kHttp, a, k); }, {}},
    {"LocalStore", &build_local, {}},
    {"MemoryStore", nullptr, "in-memory store objects of other packages cannot be used: their contents stay there"},
};

const StoreKind* find_kind(std::string_view class_name) {
  for (const StoreKind& k : kStoreKinds) {
    if (k.class_name == class_name) return &k;
  }
  return nullptr;
}

// "TypeName: text", then ", caused by ..." for each cause: the text of the
// pending exception, which is cleared. Empty when none is set. A cause chain
// that loops back ends at the first exception seen again.
std::string take_error_text() {
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  std::string out;
  bool first = true;
  std::vector<binding::Ref> seen;  // kept alive, so no address is reused
  PyObject* cur = exc;
  Py_XINCREF(cur);
  while (cur) {
    if (std::any_of(seen.begin(), seen.end(), [&](const binding::Ref& r) { return r.get() == cur; })) {
      Py_DECREF(cur);
      break;
    }
    seen.push_back(binding::Ref::borrow(cur));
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
    why = "TypeError: " + std::string(kind->refusal);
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

namespace {

// The scheme of `text` when it starts with one and "://" (a letter, then
// letters, digits, "+", "-" or "."), lower-cased; empty otherwise.
std::string url_scheme(std::string_view text) {
  const size_t end = text.find("://");
  if (end == std::string_view::npos || end == 0) return {};
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0])) return {};
  for (size_t i = 1; i < end; ++i) {
    const char c = text[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return dtype::ascii_lower(std::string(text.substr(0, end)));
}

// What to pass instead of a URL of `scheme`.
std::string instead_of(const std::string& scheme) {
  auto store = [](std::string_view cls, std::string_view what) {
    return "pass an obstore " + std::string(cls) + " (obstore.store." + std::string(cls) + ") for " +
           std::string(what) + ", or a local path";
  };
  if (scheme == "s3" || scheme == "s3a") return store("S3Store", "S3 stores");
  if (scheme == "gs" || scheme == "gcs") return store("GCSStore", "Google Cloud Storage");
  if (scheme == "az" || scheme == "azure" || scheme == "abfs" || scheme == "abfss") {
    return store("AzureStore", "Azure Blob Storage");
  }
  if (scheme == "http" || scheme == "https") return store("HTTPStore", "HTTP (WebDAV) stores");
  if (scheme == "file") return "pass a local path without file://";
  return "pass an obstore store object (obstore.store.S3Store, GCSStore, AzureStore, HTTPStore or LocalStore), "
         "or a local path";
}

}  // namespace

bool refuse_url(const char* method, PyObject* obj) {
  binding::Ref text = binding::Ref::steal(PyOS_FSPath(obj));
  if (!text) return false;
  if (!PyUnicode_Check(text.get())) return true;
  // As the path is encoded: text that is not UTF-8 is a path too.
  binding::Ref encoded = binding::Ref::steal(PyUnicode_EncodeFSDefault(text.get()));
  if (!encoded) return false;
  const std::string scheme = url_scheme(std::string_view(
      PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()))));
  if (scheme.empty()) return true;
  PyErr_Format(PyExc_ValueError, "%s got the URL %R; %s", method, text.get(), instead_of(scheme).c_str());
  return false;
}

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
