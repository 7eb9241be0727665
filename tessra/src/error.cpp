/*
 * Builds Error values and renders them in two ways. plain_text gives the message by kind, and
 * to_string appends the quoted object name when one is set. debug gives a variant-style form with
 * the text quoted. block_out_of_range and dtype_mismatch leave text_ empty and store their data in
 * dedicated fields, from which their messages are built.
 */
#include "tessra/src/error.hpp"

#include "platform/src/text.hpp"

namespace tessra::error {

namespace {

std::string quoted(const std::string& s) { return platform::debug_quote(s); }

}  // namespace

Error Error::io(std::error_code code) {
  // The text comes from the code's own message; the overload below keeps the code but takes the
  // caller's text.
  Error e(Kind::Io, code.message());
  e.io_code_ = code;
  return e;
}

Error Error::io(std::error_code code, std::string text) {
  Error e(Kind::Io, std::move(text));
  e.io_code_ = code;
  return e;
}

Error Error::block_out_of_range(uint32_t block_id) {
  Error e(Kind::BlockOutOfRange, std::string());
  e.block_id_ = block_id;
  return e;
}

Error Error::dtype_mismatch(dtype::DType expected, dtype::DType actual) {
  Error e(Kind::DTypeMismatch, std::string());
  e.expected_ = std::move(expected);
  e.actual_ = std::move(actual);
  return e;
}

std::string Error::to_string() const {
  // With no object name set, no suffix is added.
  if (object_.empty()) return plain_text();
  return plain_text() + " (object " + quoted(object_) + ")";
}

std::string Error::plain_text() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::InvalidFooter: return "invalid footer: " + text_;
    case Kind::ArrayNotFound: return "array not found: " + text_;
    case Kind::BlockOutOfRange: return "block out of range: " + std::to_string(block_id_);
    case Kind::Codec: return "codec error: " + text_;
    case Kind::Storage: return "storage error: " + text_;
    case Kind::ArrayAlreadyExists: return "array already exists: " + text_;
    case Kind::DTypeMismatch:
      // For example, "dtype mismatch: expected Float32, got List { child: Int64 }".
      return "dtype mismatch: expected " + expected_.fmt() + ", got " + actual_.fmt();
  }
  // Reached only for a kind value outside the listed ones; the text is returned as it is.
  return text_;
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + quoted(text_) + ")";
    case Kind::Serialization: return "Serialization(" + quoted(text_) + ")";
    case Kind::InvalidFooter: return "InvalidFooter(" + quoted(text_) + ")";
    case Kind::ArrayNotFound: return "ArrayNotFound { name: " + quoted(text_) + " }";
    case Kind::BlockOutOfRange:
      return "BlockOutOfRange { block_id: " + std::to_string(block_id_) + " }";
    case Kind::Codec: return "Codec(" + quoted(text_) + ")";
    case Kind::Storage: return "Storage(" + quoted(text_) + ")";
    case Kind::ArrayAlreadyExists: return "ArrayAlreadyExists { name: " + quoted(text_) + " }";
    case Kind::DTypeMismatch:
      return "DTypeMismatch { expected: " + expected_.fmt() + ", actual: " + actual_.fmt() + " }";
  }
  return text_;
}

}  // namespace tessra::error
