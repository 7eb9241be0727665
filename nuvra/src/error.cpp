/*
 * Builds the store-layer error: it wraps format and object-store errors, makes the stale-metadata
 * conflict and I/O errors, and turns each kind into its message. It also holds the name rules for
 * datasets and arrays, where validate_name adds the leading '_' rule to the path-segment checks.
 */
#include "nuvra/src/error.hpp"

#include "nuvra/src/wire.hpp"

namespace nuvra::error {

// The format error's text becomes text_, and the error itself is kept in format_ so that
// is_conflict and format_error can still ask it.
Error::Error(tessra::error::Error format) : kind_(Kind::Format), text_(format.to_string()) {
  format_ = std::move(format);
}

// conflict_ is set only when the object store reports its Conflict kind.
Error::Error(const platform::object_store::ObjectStoreError& e)
    : kind_(Kind::ObjectStore), text_(e.message()),
      conflict_(e.kind() == platform::object_store::ObjectStoreError::Kind::Conflict) {}

// An ObjectStore error with conflict_ set, so is_conflict is true and callers treat it like any
// other write conflict.
Error Error::store_changed(std::string_view path) {
  Error e(Kind::ObjectStore, "the store was changed by another writer since this handle read it (" +
                                 std::string(path) + " is another version); reopen it and apply the change again");
  e.conflict_ = true;
  return e;
}

Error Error::io(std::error_code code) {
  Error e(Kind::Io, code.message());
  e.io_code_ = code;
  return e;
}

Error Error::io(std::error_code code, std::string text) {
  Error e(Kind::Io, std::move(text));
  e.io_code_ = code;
  return e;
}

// Each kind gets a fixed prefix before text_, except StoreNotFound, whose text is empty. The final
// return is reached only for a Kind value outside the enumerators.
std::string Error::fmt() const {
  switch (kind_) {
    case Kind::DatasetNotFound: return "dataset not found: " + text_;
    case Kind::DatasetExists: return "dataset already exists: " + text_;
    case Kind::ArrayNotFound: return "array not found: " + text_;
    case Kind::ArrayExists: return "array already exists: " + text_;
    case Kind::StoreNotFound: return "store not found at path";
    case Kind::InvalidName:
      return "invalid name '" + text_ + "': must be non-empty, no '/', no '..', no leading '_'";
    case Kind::Format: return "array format error: " + text_;
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Meta: return "metadata error: " + text_;
    case Kind::MetaEncode: return "metadata encode error: " + text_;
    case Kind::MetaDecode: return "metadata decode error: " + text_;
    case Kind::MetaLz4: return "metadata lz4 decompress error: " + text_;
    case Kind::ObjectStore: return "object store error: " + text_;
  }
  return text_;
}

}  // namespace nuvra::error

namespace nuvra {

// The first failing check gives the reason, so "a/\0" is reported as holding '/'.
std::optional<std::string_view> path_segment_fault(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it is a relative directory name";
  if (name.find('/') != std::string_view::npos) return "it holds '/'";
  if (name.find('\0') != std::string_view::npos) return "it holds a NUL byte";
  if (!wire::utf8_valid(name)) return "it is not valid UTF-8";
  return std::nullopt;
}

error::Result<void> validate_name(std::string_view name) {
  // Names are stored as metadata text and array names become object paths.
  if (name.starts_with('_') || path_segment_fault(name)) {
    return error::fail(error::Error::invalid_name(std::string(name)));
  }
  return {};
}

}  // namespace nuvra
