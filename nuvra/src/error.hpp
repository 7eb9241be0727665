// The error type of the store layer: thirteen variants in a fixed order, each
// with its message. Every fallible store operation returns Result<T>.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/src/object_store.hpp"
#include "tessra/src/error.hpp"

namespace nuvra::error {

class Error {
 public:
  // The order is the variant's index.
  enum class Kind : uint8_t {
    DatasetNotFound = 0,
    DatasetExists = 1,
    ArrayNotFound = 2,
    ArrayExists = 3,
    StoreNotFound = 4,
    InvalidName = 5,
    Format = 6,
    Io = 7,
    Meta = 8,
    MetaEncode = 9,
    MetaDecode = 10,
    MetaLz4 = 11,
    ObjectStore = 12,
  };

  static Error dataset_not_found(std::string name) { return Error(Kind::DatasetNotFound, std::move(name)); }
  static Error dataset_exists(std::string name) { return Error(Kind::DatasetExists, std::move(name)); }
  static Error array_not_found(std::string name) { return Error(Kind::ArrayNotFound, std::move(name)); }
  static Error array_exists(std::string name) { return Error(Kind::ArrayExists, std::move(name)); }
  static Error store_not_found() { return Error(Kind::StoreNotFound, std::string()); }
  static Error invalid_name(std::string name) { return Error(Kind::InvalidName, std::move(name)); }
  // An operating-system I/O error, shown with the system's text.
  static Error io(std::error_code code);
  // An I/O error with a text of its own (e.g. "incomplete frame").
  static Error io(std::error_code code, std::string text);
  static Error meta(std::string text) { return Error(Kind::Meta, std::move(text)); }
  static Error meta_encode(std::string text) { return Error(Kind::MetaEncode, std::move(text)); }
  static Error meta_decode(std::string text) { return Error(Kind::MetaDecode, std::move(text)); }
  static Error meta_lz4(std::string text) { return Error(Kind::MetaLz4, std::move(text)); }
  static Error object_store(std::string text) { return Error(Kind::ObjectStore, std::move(text)); }
  // The metadata file `path` is no longer the one this handle read or
  // wrote, and the handle has changes of its own: an ObjectStore error.
  static Error store_changed(std::string_view path);

  // Conversions of the outside errors; implicit so that they pass on unchanged.
  Error(tessra::error::Error format);  // NOLINT(google-explicit-constructor)
  Error(const platform::object_store::ObjectStoreError& e);  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  size_t index() const { return static_cast<size_t>(kind_); }
  // The name (name variants) or the wrapped error's own text (other variants).
  const std::string& text() const { return text_; }
  // The wrapped format error of Format.
  const std::optional<tessra::error::Error>& format_error() const { return format_; }
  std::error_code io_code() const { return io_code_; }
  // True when another writer changed what this handle meant to write
  // (store_changed, or a format error that is a conflict): reopening the
  // store and applying the change again is the way on.
  bool is_conflict() const { return conflict_ || (format_ && format_->is_conflict()); }

  // The message, e.g. "dataset not found: d1".
  std::string fmt() const;
  std::string to_string() const { return fmt(); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<tessra::error::Error> format_;
  std::error_code io_code_;
  bool conflict_ = false;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace nuvra::error

namespace nuvra {

// The name rule of new datasets and arrays: non-empty, no leading '_', no
// '/', no NUL, not "." nor "..", valid UTF-8. Returns InvalidName with the
// whole name otherwise.
error::Result<void> validate_name(std::string_view name);

// Why `name` cannot be one segment of an object path (empty, "." or "..",
// holding '/' or NUL, not UTF-8), or nothing when it can. The part of the
// name rule that any array name of a store must keep.
std::optional<std::string_view> path_segment_fault(std::string_view name);

}  // namespace nuvra
