// The class Nuvra: store handle members, labelled-array entry points.
// The reads across datasets are in across.cpp.
#include "python/src/store.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/src/text.hpp"
#include "python/src/dataset.hpp"
#include "python/src/dtype.hpp"
#include "python/src/error.hpp"
#include "python/src/runtime.hpp"
#include "python/src/store_source.hpp"

namespace pynuvra::store {

// The `source` argument: the store it names and the object as passed.
struct SourceArg {
  // The store the argument names. This file reads it either as a filesystem path or as an
  // object-store pointer.
  store_source::NuvraSource source;
  // The argument as it was passed, borrowed. For a path, refuse_url inspects it; for any other
  // source, source_value hands it back unchanged.
  binding::Ref object;
};

}  // namespace pynuvra::store

namespace pynuvra::binding {

template <>
struct Arg<store::SourceArg> {
  // Conversion used by the binding layer. It returns false with extract_source's exception still
  // set (a TypeError, or a warning turned into an error) and fills both fields only on success.
  static bool convert(PyObject* o, store::SourceArg& out) {
    auto s = store_source::extract_source(o);
    if (!s) return false;
    out.source = std::move(*s);
    out.object = Ref::borrow(o);
    return true;
  }
};

}  // namespace pynuvra::binding

namespace pynuvra::store {

using binding::Borrow;
using binding::Ref;
using nuvra::config::Codec;
using nuvra::config::MetaFormat;

namespace {

// Matching is case-insensitive: "ZSTD" gives Zstd, and both "none" and "uncompressed" give
// Uncompressed. Any other text raises ValueError quoting the lower-cased text, returns false and
// leaves `out` untouched.
bool parse_codec(const std::string& text, Codec& out) {
  const std::string t = dtype::ascii_lower(text);
  if (t == "zstd") {
    out = Codec::Zstd;
  } else if (t == "lz4") {
    out = Codec::Lz4;
  } else if (t == "none" || t == "uncompressed") {
    out = Codec::Uncompressed;
  } else {
    binding::raise(PyExc_ValueError,
                   "unknown codec: " + platform::debug_quote(t) + " (expected 'zstd', 'lz4', or 'none')");
    return false;
  }
  return true;
}

// Matching is case-insensitive, as with codecs; "mp" is accepted as a short form of "msgpack".
bool parse_meta_format(const std::string& text, MetaFormat& out) {
  const std::string t = dtype::ascii_lower(text);
  if (t == "json") {
    out = MetaFormat::Json;
  } else if (t == "msgpack" || t == "mp") {
    out = MetaFormat::MsgPack;
  } else {
    binding::raise(PyExc_ValueError,
                   "unknown meta_format: " + platform::debug_quote(t) + " (expected 'json' or 'msgpack')");
    return false;
  }
  return true;
}

// What `Nuvra.source` gives for the argument: a path made absolute (a worker
// process may run in another directory), or the store object itself.
Ref source_value(const SourceArg& source) {
  const auto* path = std::get_if<std::filesystem::path>(&source.source);
  if (!path) return source.object;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(*path, ec);
  // When absolute() fails, the path is used as given instead of raising.
  const std::string text = (ec ? *path : absolute).string();
  // The text is decoded with the filesystem encoding, so path bytes that are not UTF-8 still
  // round-trip. If decoding fails, the Ref is null with the error set, and store_or_error checks
  // for that.
  return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A new Nuvra object, or the mapped error.
PyObject* store_or_error(nuvra::error::Result<nuvra::store::Nuvra>&& r, const SourceArg& source) {
  // An engine failure is mapped first, so the source value is only built for a store that opened.
  if (!r) return error::raise(r.error());
  Ref value = source_value(source);
  // A null value means decoding the path failed; the new store handle in `r` is then dropped
  // without being wrapped.
  if (!value) return nullptr;
  return nuvra_class().make(std::move(*r), std::move(value));
}

// A store dropped with changes no flush wrote loses them (nothing is flushed
// here); like an unclosed file, it says so with a ResourceWarning.
void warn_if_unflushed(PyNuvra& self) {
  if (!self.rec.has_unflushed_changes()) return;
  // Any pending exception is set aside so the warning call neither sees it nor clobbers it, and it
  // is restored unchanged afterwards.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (PyErr_ResourceWarning(nullptr, 1,
                            "nuvra store %R dropped with unflushed changes; they are lost "
                            "(call flush() or close(), or use the store in a with block)",
                            self.rec.source ? self.rec.source.get() : Py_None) < 0) {
    PyErr_WriteUnraisable(nullptr);  // a filter turned the warning into an error
  }
  PyErr_Restore(type, value, tb);
}

// Returns a new reference, or None when the record holds no source.
PyObject* source(PyNuvra& self) { return Py_NewRef(self.rec.source ? self.rec.source.get() : Py_None); }

PyObject* unit_or_error(const nuvra::error::Result<void>& r) {
  if (!r) return error::raise(r.error());
  return binding::none();
}

PyObject* create(SourceArg source, std::string codec, std::string meta_format, std::string meta_compression) {
  Codec c{}, mc{};
  MetaFormat mf{};
  // All three names are parsed before any storage work. meta_compression uses the codec names. The
  // first bad name raises, and the ones after it are not parsed.
  if (!parse_codec(codec, c) || !parse_meta_format(meta_format, mf) || !parse_codec(meta_compression, mc)) {
    return nullptr;
  }
  if (auto* path = std::get_if<std::filesystem::path>(&source.source)) {
    if (!store_source::refuse_url("Nuvra.create", source.object.get())) return nullptr;
    return store_or_error(runtime::run_blocking([&] { return nuvra::store::Nuvra::create_path(*path, c, mf, mc); }),
                          source);
  }
  // Any non-path source is read as an object store; the store is made there with a
  // default-constructed ObjectPath.
  auto& os = std::get<nuvra::array::ObjectStorePtr>(source.source);
  auto r = runtime::run_blocking(
      [&] { return nuvra::store::Nuvra::create(os, platform::object_store::ObjectPath(), c, mf, mc); });
  return store_or_error(std::move(r), source);
}

PyObject* open(SourceArg source) {
  if (auto* path = std::get_if<std::filesystem::path>(&source.source)) {
    // The same URL refusal as in create, with the method name in the message.
    if (!store_source::refuse_url("Nuvra.open", source.object.get())) return nullptr;
    return store_or_error(runtime::run_blocking([&] { return nuvra::store::Nuvra::open_path(*path); }), source);
  }
  auto& os = std::get<nuvra::array::ObjectStorePtr>(source.source);
  return store_or_error(
      runtime::run_blocking([&] { return nuvra::store::Nuvra::open(os, platform::object_store::ObjectPath()); }),
      source);
}

PyObject* create_dataset(PyNuvra& self, std::string name) {
  // The dataset is created with the lock released; the engine's result is then wrapped as a
  // DatasetView object.
  auto r = runtime::run_blocking([&] { return self.rec.create_dataset(name); });
  if (!r) return error::raise(r.error());
  return dataset::make_dataset_view(std::move(*r));
}

PyObject* open_dataset(PyNuvra& self, std::string name) { return open_view(self, name); }

PyObject* delete_dataset(PyNuvra& self, std::string name) {
  // Returns None on success or raises the mapped engine error; the lock is released while the
  // dataset is removed.
  return unit_or_error(runtime::run_blocking([&] { return self.rec.delete_dataset(name); }));
}

// These listing and existence queries call the handle directly with the lock held, not through
// run_blocking.
PyObject* list_datasets(PyNuvra& self) { return binding::py_str_list(self.rec.list_datasets()); }

PyObject* list_arrays(PyNuvra& self) { return binding::py_str_list(self.rec.list_arrays()); }

PyObject* dataset_exists(PyNuvra& self, std::string name) { return binding::py_bool(self.rec.dataset_exists(name)); }

// The engine decides what is pending; a handle with nothing to commit writes nothing.
PyObject* flush(PyNuvra& self) { return unit_or_error(runtime::run_blocking([&] { return self.rec.flush(); })); }

PyObject* compact(PyNuvra& self) { return unit_or_error(runtime::run_blocking([&] { return self.rec.compact(); })); }

// Returns self as a new reference, so `with Nuvra.open(...) as s` binds the same object.
PyObject* enter(PyNuvra& self) { return Py_NewRef(reinterpret_cast<PyObject*>(&self)); }

// The exception details are ignored: the store is flushed whatever the block's outcome. Returning
// None does not suppress the block's exception; an error from the flush itself propagates.
PyObject* exit(PyNuvra& self, PyObject*, PyObject*, PyObject*) { return flush(self); }

PyObject* repr(PyNuvra& self) {
  // The datasets are listed on every call just to count them.
  return binding::py_str("<Nuvra datasets=" + std::to_string(self.rec.list_datasets().size()) + ">");
}

// ---- labelled arrays: the companion module does the work ----

// nuvra.xarray.<name>, looked up anew on every call.
Ref companion(const char* name) {
  // PyImport_ImportModule returns the module cached in sys.modules after the first import, so a
  // repeat lookup is cheap. An attribute changed at run time is still seen.
  Ref module = Ref::steal(PyImport_ImportModule("nuvra.xarray"));
  if (!module) return Ref();
  return Ref::steal(PyObject_GetAttrString(module.get(), name));
}

// Calls `fn` with the positional arguments of `args` (a new tuple, stolen).
PyObject* call_with(const Ref& fn, PyObject* args) {
  // A null tuple means building it failed with an error set; that error passes through. Otherwise
  // the tuple is released after the call, whatever the call's result.
  if (!args) return nullptr;
  PyObject* out = PyObject_Call(fn.get(), args, nullptr);
  Py_DECREF(args);
  return out;
}

PyObject* add_xarray_dataset(PyNuvra& self, PyObject* ds, std::string name, PyObject* chunks,
                             PyObject* fill_value) {
  Ref fn = companion("_write_xarray_new_dataset");
  if (!fn) return nullptr;
  Ref py_name = Ref::steal(binding::py_str(name));
  if (!py_name) return nullptr;
  // Self, ds, name, chunks and fill_value are passed positionally. The companion's return value is
  // discarded, and the method gives None.
  Ref result = Ref::steal(call_with(fn, PyTuple_Pack(5, reinterpret_cast<PyObject*>(&self), ds, py_name.get(),
                                                      chunks, fill_value)));
  if (!result) return nullptr;
  return binding::none();
}

PyObject* open_as_xarray_dataset(PyNuvra& self, std::string name) {
  // The view is opened first, so every later failure must drop its reference to avoid a leak.
  PyObject* view = open_view(self, name);
  if (!view) return nullptr;
  Ref fn = companion("_view_to_xarray");
  if (!fn) {
    Py_DECREF(view);
    return nullptr;
  }
  PyObject* args = PyTuple_New(1);
  if (!args) {
    Py_DECREF(view);
    return nullptr;
  }
  // The view is now owned by the tuple; the tuple's release in call_with also releases the view.
  PyTuple_SET_ITEM(args, 0, view);  // the tuple takes the reference over
  return call_with(fn, args);
}

PyObject* open_as_many_xarray_dataset(PyNuvra& self, std::vector<std::string> names, std::string concat_dim,
                                      bool parallel) {
  Ref fn = companion("_nuvra_to_xarray_many");
  if (!fn) return nullptr;
  Ref list = Ref::steal(binding::py_str_list(names));
  Ref dim = Ref::steal(binding::py_str(concat_dim));
  // If either conversion failed, the Ref that did succeed releases its object on return.
  if (!list || !dim) return nullptr;
  return call_with(fn, PyTuple_Pack(4, reinterpret_cast<PyObject*>(&self), list.get(), dim.get(),
                                    parallel ? Py_True : Py_False));
}

}  // namespace

PyObject* open_view(PyNuvra& self, const std::string& name) {
  // This is shared by open_dataset and open_as_xarray_dataset; the dataset is opened with the lock
  // released.
  auto r = runtime::run_blocking([&] { return self.rec.open_dataset(name); });
  if (!r) return error::raise(r.error());
  return dataset::make_dataset_view(std::move(*r));
}

binding::Class<StoreRec>& nuvra_class() {
  // Built once, on first call, by the static initialiser; the class object is never freed. Members
  // that change the store through the handle take Exclusive, and those that only read it take
  // Shared. The creators, the source getter and the two xarray builders that receive self take
  // None and reach the store only through the Python companion.
  static binding::Class<StoreRec>* cls = [] {
    auto* c = new binding::Class<StoreRec>("Nuvra", "nuvra._nuvra.Nuvra");
    c->method<"create(source, codec=\"zstd\", meta_format=\"json\", meta_compression=\"none\")\n--\n\n"
              "Create a new store.\n\n"
              "`source` is a local file-system path (str or os.PathLike) or a store object made by a\n"
              "Python object-store package (S3, GCS, Azure); its credentials and configuration are\n"
              "that package's business. A path that starts with a URL scheme and \"://\" (\"s3://b/x\")\n"
              "is refused with ValueError: pass the store object instead.",
              &create>(Borrow::None);
    c->method<"open(source)\n--\n\n"
              "Open an existing store.\n\n"
              "`source` takes the same kinds as in `create`. The codec, metadata format and metadata\n"
              "compression come from the stored files. A handle that changes nothing writes nothing,\n"
              "on close too.",
              &open>(Borrow::None);
    c->method<"create_dataset($self, name)\n--\n\n", &create_dataset>(Borrow::Exclusive);
    c->method<"open_dataset($self, name)\n--\n\n", &open_dataset>(Borrow::Shared);
    c->method<"delete_dataset($self, name)\n--\n\n", &delete_dataset>(Borrow::Exclusive);
    c->method<"list_datasets($self)\n--\n\n", &list_datasets>(Borrow::Shared);
    c->method<"list_arrays($self)\n--\n\n", &list_arrays>(Borrow::Shared);
    c->method<"dataset_exists($self, name)\n--\n\n", &dataset_exists>(Borrow::Shared);
    c->method<"flush($self)\n--\n\n"
              "Write the in-memory metadata and every array file's pending changes to storage.\n\n"
              "A handle with nothing to commit writes nothing (a reader never writes).",
              &flush>(Borrow::Exclusive);
    // close is the same function as flush, registered under a second name.
    c->method<"close($self)\n--\n\nFinal flush; alias for `flush()`. Mirrors the context-manager exit.", &flush>(
        Borrow::Exclusive);
    c->method<"compact($self)\n--\n\n"
              "Compact the array files in place, reclaiming the space of deleted arrays;\n"
              "the files of array names that no dataset declares any more are removed.\n\n"
              "Safe beside writers in other handles or processes: the metadata file is\n"
              "written again (its version counter raised) before anything undeclared is\n"
              "left out, so a flush on its way fails instead of losing data, and a flush\n"
              "that got there first makes this call fail (RuntimeError, reopen and compact\n"
              "again). Files already compact are not rewritten; objects that do not read\n"
              "as the store's are left alone with a warning; where the store has no\n"
              "metadata file nothing is changed.",
              &compact>(Borrow::Exclusive);
    c->method<"__enter__($self)\n--\n\n", &enter>(Borrow::None);
    // This member is Exclusive because it flushes.
    c->method<"__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n", &exit>(Borrow::Exclusive);
    c->method<"add_xarray_dataset($self, ds, name, chunks=None, fill_value=None)\n--\n\n"
              "Append an nuvra dataset populated from an `xarray.Dataset`.\n\n"
              "Dask-backed variables are streamed one chunk at a time, with the dask\n"
              "chunk shape becoming the nuvra chunk shape unless overridden via `chunks`.\n\n"
              "`fill_value` overrides the per-array fill value: a bare scalar applies to\n"
              "numeric arrays, a `{var: scalar}` dict targets named variables (`None`\n"
              "disables the default for that variable). When omitted, arrays default to a\n"
              "sentinel fill so mask_and_scale'd missing cells are recorded as null: `NaN`\n"
              "for floats, `NaT` for `datetime64[ns]`, and `\"\"` for strings (integers have\n"
              "none).",
              &add_xarray_dataset>(Borrow::None);
    c->method<"open_as_xarray_dataset($self, name)\n--\n\n"
              "Open `name` and return it as an `xarray.Dataset` (eager read).",
              &open_as_xarray_dataset>(Borrow::Shared);
    c->method<"open_as_many_xarray_dataset($self, names, concat_dim=\"dataset\", parallel=True)\n--\n\n"
              "Open many datasets and return them stacked along `concat_dim` as a\n"
              "single lazy `xarray.Dataset`. nuvra-native equivalent of\n"
              "`xr.open_mfdataset(...)`. See [`nuvra.xarray._nuvra_to_xarray_many`]\n"
              "for the actual builder.\n\n"
              "Every named dataset must have the first one's data variables (element types,\n"
              "dimensions, shapes) and coordinates (1-D ones equal by value): KeyError for a\n"
              "missing name, ValueError naming the first dataset that differs.\n\n"
              "The result computes on any dask scheduler. On dask.distributed, worker\n"
              "processes open the store from `source` themselves and see only what was\n"
              "flushed: call `flush()` before computing there.",
              &open_as_many_xarray_dataset>(Borrow::None);
    c->getter<"source", &source>(Borrow::None);
    // The cross-dataset reads are registered on this same class object.
    add_across_methods(*c);
    c->repr<&repr>(Borrow::Shared);
    // Runs when an object is dropped: it warns about unflushed changes but never writes them.
    c->finalizer(&warn_if_unflushed);
    return c;
  }();
  return *cls;
}

}  // namespace pynuvra::store
