/*
 * Supplies the shared helpers that build errors and check byte ranges and paths, the
 * ObjectStoreError factories that pair a specific kind with a broad ErrorKind and a message, and
 * the parsing and manipulation of ObjectPath. A path built by parse has no leading or trailing
 * slash and no empty, ".", ".." or NUL-bearing segment; the empty path stands for the root. The
 * other path methods split, join and compare on single slashes and depend on that form.
 */
#include "platform/src/object_store.hpp"
#include "platform/src/object_store/internal.hpp"

#include <cerrno>

namespace platform::object_store {

namespace detail {

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Control bytes, DEL, double quote and backslash become \x followed by two lowercase hex
    // digits, so a message can quote any path on one line: a tab, 0x09, becomes \x09. Bytes from
    // 0x80 upward pass unchanged.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}


ObjectStoreError out_of_memory(std::string_view what, uint64_t n) {
  return ObjectStoreError::other("out of memory: cannot allocate " + std::to_string(n) +
                                 " bytes for " + std::string(what));
}

Result<void> check_range(std::string_view path, uint64_t start, uint64_t end, uint64_t size) {
  // start may equal end (an empty range) and end may equal size: 0..0 on an empty object passes,
  // while 5..4 or 0..11 on 10 bytes fail.
  if (start > end || end > size) {
    return err(ObjectStoreError::invalid_range(
        "invalid range " + std::to_string(start) + ".." + std::to_string(end) + " for object " +
        std::string(path) + " of " + std::to_string(size) + " bytes"));
  }
  return {};
}


Result<void> require_object_path(const ObjectPath& path) {
  // Only the empty path is refused; every non-empty path that parse accepts may name an object.
  if (path.empty()) return err(ObjectStoreError::invalid_path("", "empty path names no object"));
  return {};
}
}  // namespace detail

using detail::err;
using detail::escaped;

// ---------------------------------------------------------------- errors

std::string_view error_kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::AlreadyExists: return "already exists";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::Retryable: return "retryable";
    case ErrorKind::Invalid: return "invalid";
    case ErrorKind::Other: return "other";
  }
  // Reached only for a value that matches none of the enumerators.
  return "other";
}

namespace {

ErrorKind errno_kind(std::error_code code) {
  // Codes from other categories carry no errno meaning and map to Other.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return ErrorKind::Other;
  }
  // Transient conditions (EAGAIN, EINTR, ETIMEDOUT, EBUSY) are Retryable; access and
  // read-only-filesystem errors are PermissionDenied; anything unlisted is Other.
  switch (code.value()) {
    case EEXIST: return ErrorKind::AlreadyExists;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::PermissionDenied;
    case EAGAIN:
    case EINTR:
    case ETIMEDOUT:
    case EBUSY: return ErrorKind::Retryable;
    case EINVAL:
    case EISDIR:
    case ENAMETOOLONG: return ErrorKind::Invalid;
    default: return ErrorKind::Other;
  }
}

}  // namespace

ObjectStoreError ObjectStoreError::not_found(std::string_view path) {
  return ObjectStoreError(Kind::NotFound, ErrorKind::NotFound, "object not found: " + std::string(path));
}

ObjectStoreError ObjectStoreError::invalid_path(std::string_view path, std::string_view reason) {
  return ObjectStoreError(Kind::InvalidPath, ErrorKind::Invalid,
                          "invalid object path \"" + escaped(path) + "\": " + std::string(reason));
}

ObjectStoreError ObjectStoreError::invalid_range(std::string text) {
  return ObjectStoreError(Kind::InvalidRange, ErrorKind::Invalid, std::move(text));
}

ObjectStoreError ObjectStoreError::io(std::string_view what, std::string_view path,
                                      std::error_code code) {
  return ObjectStoreError(
      Kind::Io, errno_kind(code),
      "I/O error (" + std::string(what) + " " + std::string(path) + "): " + code.message(), code);
}

ObjectStoreError ObjectStoreError::injected(std::string text) {
  return ObjectStoreError(Kind::Injected, ErrorKind::Other, std::move(text));
}

ObjectStoreError ObjectStoreError::other(std::string text) {
  return ObjectStoreError(Kind::Other, ErrorKind::Other, std::move(text));
}

ObjectStoreError ObjectStoreError::network(ErrorKind kind, std::string text,
                                           std::optional<int> status) {
  // A network error with the broad kind NotFound also gets the specific kind NotFound, so it
  // matches what not_found produces.
  ObjectStoreError e(kind == ErrorKind::NotFound ? Kind::NotFound : Kind::Network, kind,
                     std::move(text));
  e.http_status_ = status;
  return e;
}

// ---------------------------------------------------------------- paths

Result<ObjectPath> ObjectPath::parse(std::string_view text) {
  std::string_view t = text;
  // Only one leading and one trailing slash are dropped: "/a/b/" parses as a/b, but "//a" still
  // fails on an empty segment.
  if (!t.empty() && t.front() == '/') t.remove_prefix(1);
  if (!t.empty() && t.back() == '/') t.remove_suffix(1);
  // Both "" and "/" give the root path.
  if (t.empty()) return ObjectPath();
  size_t pos = 0;
  while (true) {
    size_t slash = t.find('/', pos);
    std::string_view seg = t.substr(pos, slash == std::string_view::npos ? t.npos : slash - pos);
    // A doubled slash, as in a//b, yields an empty segment and fails.
    if (seg.empty()) return err(ObjectStoreError::invalid_path(text, "empty segment"));
    if (seg == "." || seg == "..") {
      return err(ObjectStoreError::invalid_path(
          text, "segment \"" + std::string(seg) + "\" is not allowed"));
    }
    if (seg.find('\0') != std::string_view::npos) {
      return err(ObjectStoreError::invalid_path(text, "NUL byte"));
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // The trimmed text is kept, so as_string of the result may differ from the input; callers
  // compare the two to reject keys that needed trimming.
  return ObjectPath(std::string(t));
}

std::vector<std::string_view> ObjectPath::segments() const {
  std::vector<std::string_view> out;
  std::string_view t = text_;
  size_t pos = 0;
  // The root path yields no segments at all, not one empty segment.
  while (!t.empty()) {
    size_t slash = t.find('/', pos);
    out.push_back(t.substr(pos, slash == t.npos ? t.npos : slash - pos));
    if (slash == t.npos) break;
    pos = slash + 1;
  }
  return out;
}

std::string_view ObjectPath::filename() const {
  // The text after the last slash, or the whole path when there is none; the root gives an empty
  // name.
  size_t slash = text_.rfind('/');
  return slash == std::string::npos ? std::string_view(text_) : std::string_view(text_).substr(slash + 1);
}

ObjectPath ObjectPath::parent() const {
  size_t slash = text_.rfind('/');
  // The parent of a one-segment path is the root, and the root's parent is again the root.
  return slash == std::string::npos ? ObjectPath() : ObjectPath(text_.substr(0, slash));
}

ObjectPath ObjectPath::join(const ObjectPath& other) const {
  // The root is the identity on either side, so joining never produces a leading or doubled slash.
  if (text_.empty()) return other;
  if (other.text_.empty()) return *this;
  return ObjectPath(text_ + "/" + other.text_);
}

bool ObjectPath::starts_with(const ObjectPath& prefix) const {
  // The root is a prefix of every path and each path is a prefix of itself; otherwise the match
  // must end at a slash, so a/b starts with a but ab does not.
  if (prefix.text_.empty() || text_ == prefix.text_) return true;
  return text_.size() > prefix.text_.size() && text_.starts_with(prefix.text_) &&
         text_[prefix.text_.size()] == '/';
}

// a/b/c less a gives b/c; a less a gives the root; a less the root gives a unchanged; b less a
// gives nothing.
std::optional<ObjectPath> ObjectPath::strip_prefix(const ObjectPath& prefix) const {
  if (!starts_with(prefix)) return std::nullopt;
  if (prefix.text_.empty()) return *this;
  if (text_ == prefix.text_) return ObjectPath();
  return ObjectPath(text_.substr(prefix.text_.size() + 1));
}

}  // namespace platform::object_store
