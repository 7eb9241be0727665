// The `source` argument of Nuvra.create and Nuvra.open: a store object of a
// Python object-store package, rebuilt here from its class name and
// constructor arguments, or a local file-system path.
//
// Store kinds are looked up by class name in one table: S3Store, GCSStore,
// AzureStore and HTTPStore are made by platform::object_store::make_store from
// their configuration and client options (the other package's key spellings
// mapped onto the factory's; `prefix` narrows the store), LocalStore directly.
// In-memory stores of other packages are never stores here: their contents
// cannot be shared. A Python credential provider is refused: it would have to
// be called from the engine's threads. Runs with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <filesystem>
#include <optional>
#include <variant>

#include "nuvra/src/array.hpp"

namespace pynuvra::store_source {

// NuvraSource: an object-store handle or a local path.
using NuvraSource = std::variant<nuvra::array::ObjectStorePtr, std::filesystem::path>;

// The source of `obj`; nullopt with an exception set otherwise (TypeError
// listing why each alternative failed, or the exception of a warning filter
// that turned the rebuild's RuntimeWarning into an error).
std::optional<NuvraSource> extract_source(PyObject* obj);

// False with a ValueError set when `obj`, taken by `method` (e.g.
// "Nuvra.create") as a local path, is text that starts with a URL scheme
// and "://" ("s3://bucket/x"): the message names the store object to pass.
bool refuse_url(const char* method, PyObject* obj);

}  // namespace pynuvra::store_source
