// The error type of the array-file format package. Every fallible operation
// returns Result<T>: its value or one Error. Nothing throws.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "tessra/src/dtype.hpp"

namespace tessra::error {

class Error {
 public:
  enum class Kind : uint8_t {
    Io,
    Serialization,
    InvalidFooter,
    ArrayNotFound,
    BlockOutOfRange,
    Codec,
    Storage,
    ArrayAlreadyExists,
    DTypeMismatch,
  };

  // An operating-system I/O error, displayed with the system's own text.
  static Error io(std::error_code code);
  // An I/O error of a given kind with a text of its own (e.g. "early eof").
  static Error io(std::error_code code, std::string text);
  static Error io_from_errno(int err) { return io(std::error_code(err, std::generic_category())); }
  static Error serialization(std::string text) { return Error(Kind::Serialization, std::move(text)); }
  static Error invalid_footer(std::string text) { return Error(Kind::InvalidFooter, std::move(text)); }
  static Error array_not_found(std::string name) { return Error(Kind::ArrayNotFound, std::move(name)); }
  static Error block_out_of_range(uint32_t block_id);
  static Error codec(std::string text) { return Error(Kind::Codec, std::move(text)); }
  static Error storage(std::string text) { return Error(Kind::Storage, std::move(text)); }
  // A Storage error for a write refused because another writer changed the
  // object (or made it) since this handle read it: nothing was written.
  static Error conflict(std::string text) {
    Error e(Kind::Storage, std::move(text));
    e.conflict_ = true;
    return e;
  }
  static Error array_already_exists(std::string name) {
    return Error(Kind::ArrayAlreadyExists, std::move(name));
  }
  static Error dtype_mismatch(dtype::DType expected, dtype::DType actual);

  Kind kind() const { return kind_; }
  // True for a conflict(): another writer got there first.
  bool is_conflict() const { return conflict_; }
  // The text of Serialization, InvalidFooter, Codec, Storage and Io; the name
  // of ArrayNotFound and ArrayAlreadyExists.
  const std::string& text() const { return text_; }
  const std::string& name() const { return text_; }
  uint32_t block_id() const { return block_id_; }
  std::error_code io_code() const { return io_code_; }
  const dtype::DType& expected() const { return expected_; }
  const dtype::DType& actual() const { return actual_; }

  // The same error naming the stored object it came from: the display text
  // ends with ` (object "<path>")`.
  Error in_object(std::string object) && {
    object_ = std::move(object);
    return std::move(*this);
  }
  const std::string& object() const { return object_; }

  // The display text, e.g. "block out of range: 3".
  std::string to_string() const;
  // The diagnostic form, e.g. "BlockOutOfRange { block_id: 3 }".
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  // to_string without the object.
  std::string plain_text() const;

  Kind kind_;
  std::string text_;
  uint32_t block_id_ = 0;
  std::error_code io_code_;
  dtype::DType expected_;
  dtype::DType actual_;
  std::string object_;
  bool conflict_ = false;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tessra::error

// The two propagation macros of every layer: the error passes on unchanged,
// converted implicitly where the caller's error type wraps it (the store's
// error wraps format and object-store errors).
// Propagates the error of a Result expression, otherwise yields nothing.
#define TESSRA_TRY_VOID(expr)                                           \
  do {                                                                  \
    auto&& tessra_try_r_ = (expr);                                      \
    if (!tessra_try_r_) return std::unexpected(std::move(tessra_try_r_).error()); \
  } while (0)

// Binds the value of a Result expression to `var`, or propagates its error.
#define TESSRA_TRY_CONCAT_(a, b) a##b
#define TESSRA_TRY_NAME_(line) TESSRA_TRY_CONCAT_(tessra_try_v_, line)
#define TESSRA_TRY(var, expr)                                                        \
  auto TESSRA_TRY_NAME_(__LINE__) = (expr);                                          \
  if (!TESSRA_TRY_NAME_(__LINE__))                                                   \
    return std::unexpected(std::move(TESSRA_TRY_NAME_(__LINE__)).error());           \
  var = std::move(*TESSRA_TRY_NAME_(__LINE__))
