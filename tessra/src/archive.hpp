// The archive encoding of stored records (footers, statistics sidecars): a
// little-endian layout without field names in which records refer to their
// variable-length data by relative pointers, referred data precedes the record
// that refers to it, and the one root record ends the archive.
//
// Writing is two steps per record: `write_deps` appends everything the record
// refers to (out-of-line texts, vector elements, boxed values) and returns the
// positions it remembered; then `write` fills the record's fixed bytes where
// its container placed it. Reading claims every referred range in the order
// the writer laid it out, validating bounds, order, alignment and values
// before anything is decoded; a failed read yields no value.
//
// To archive a new record type T, specialise `Archived<T>`:
//
//   template <> struct archive::Archived<MyRec> {
//     static constexpr size_t kSize = 32, kAlign = 8;
//     struct Deps { archive::StrRef name; archive::VecRef items; };
//     static Deps write_deps(Writer& w, const MyRec& v) {
//       return {w.write_string_deps(v.name), w.write_vector(std::span(v.items))};
//     }                                       // in declared field order
//     static void write(RecordOut out, const MyRec& v, const Deps& d) {
//       out.put_string(0, v.name, d.name);
//       out.put_vector(16, d.items);
//     }
//     static bool read(Reader& r, size_t pos, MyRec& out) {
//       return r.read_string(pos + 0, out.name) &&
//              r.read_vector(pos + 16, out.items);  // same order as write_deps
//     }
//   };
//
// Records without referred data use `NoDeps`. Then `write_archive(root)` /
// `read_archive<Root>(bytes)` handle a whole archive, and `append_trailer` /
// `locate_archive` the 12-byte trailer (u64 LE archive length, 4-byte magic)
// that follows an archive inside its object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/src/checked.hpp"
#include "tessra/src/error.hpp"

namespace tessra::archive {

// The one text of every archive failure (writer and reader alike).
extern const char* const kFailureText;
// Serialization error carrying kFailureText.
error::Error failure();
// failure(), after logging at DEBUG (target "tessra::archive") the check that
// rejected an archive of `archive_bytes` bytes and the position it concerns.
// A null `check` is a tag or value of a record out of its range.
error::Error rejected(const char* check, size_t position, size_t archive_bytes);

// Strict UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool valid_utf8(const uint8_t* p, size_t n);

// Longest inline string.
inline constexpr size_t kInlineMax = 16;
// Strings this long or longer cannot be written.
inline constexpr uint64_t kMaxStringLen = uint64_t{1} << 62;

// Remembered position of a vector's element array, and its length.
struct VecRef {
  size_t pos = 0;
  uint64_t count = 0;
};
// Remembered position of an out-of-line text (unused for inline strings).
struct StrRef {
  size_t pos = 0;
};
struct NoDeps {};

template <class T>
struct Archived;

class Writer;

// The fixed bytes of one archived record at absolute position `pos`, zeroed
// before `write` fills them. Valid until the writer appends again.
class RecordOut {
 public:
  RecordOut(uint8_t* data, size_t pos) : data_(data), pos_(pos) {}

  size_t pos() const { return pos_; }
  uint8_t* data() const { return data_; }

  template <class T>
  void put(size_t off, T v) const {
    platform::store_le<T>(data_ + off, v);
  }
  void put_bool(size_t off, bool v) const { data_[off] = v ? 1 : 0; }
  // A relative pointer at `off` whose base is `base_off`, both record offsets.
  void put_rel(size_t off, size_t base_off, size_t target) const {
    put<int64_t>(off, static_cast<int64_t>(target) - static_cast<int64_t>(pos_ + base_off));
  }
  // A 16-byte vector field: relative pointer (base: the field), then count.
  void put_vector(size_t off, VecRef v) const {
    put_rel(off, off, v.pos);
    put<uint64_t>(off + 8, v.count);
  }
  // A 16-byte string field, inline or out-of-line (`r` from write_string_deps).
  void put_string(size_t off, std::string_view s, StrRef r) const;
  // An embedded record or enumeration payload at `off`.
  RecordOut at(size_t off) const { return RecordOut(data_ + off, pos_ + off); }

 private:
  uint8_t* data_;
  size_t pos_;
};

// Appends an archive in one forward pass. Allocation failure surfaces as
// std::bad_alloc, caught by write_archive.
class Writer {
 public:
  size_t pos() const { return buf_.size(); }
  // Appends the fewest zero bytes that make pos() a multiple of `align`.
  void pad(size_t align) {
    size_t r = buf_.size() % align;
    if (r != 0) buf_.resize(buf_.size() + (align - r), 0);
  }
  // Appends raw bytes; returns their position.
  size_t append(const void* p, size_t n) {
    size_t at = buf_.size();
    buf_.resize(at + n);
    if (n != 0) std::memcpy(buf_.data() + at, p, n);
    return at;
  }
  // Appends n zero bytes; returns their position.
  size_t grow(size_t n) {
    size_t at = buf_.size();
    buf_.resize(at + n, 0);
    return at;
  }
  uint8_t* at(size_t pos) { return buf_.data() + pos; }

  // Marks the archive unwritable (string too long, invalid text).
  void set_failed() { failed_ = true; }
  bool failed() const { return failed_; }

  // Text of a string field that does not fit inline; validates the string.
  StrRef write_string_deps(std::string_view s);

  // Dependents of every element, padding, then the element array.
  template <class T>
  VecRef write_vector(std::span<const T> items);
  template <class T>
  VecRef write_vector(const std::vector<T>& items) {
    return write_vector(std::span<const T>(items));
  }

  // A separately stored value: its dependents, padding, the value.
  template <class T>
  size_t write_box(const T& v);

  std::vector<uint8_t>& bytes() { return buf_; }

 private:
  std::vector<uint8_t> buf_;
  bool failed_ = false;
};

// A claimed range [start, end) of the archive.
struct Claim {
  size_t start = 0;
  size_t end = 0;
};

// Validating reader over an archive in a 16-byte-aligned buffer. Positions are
// only loaded once the range holding them has been claimed.
class Reader {
 public:
  Reader(const uint8_t* data, size_t len, size_t upper) : data_(data), len_(len), hi_(upper) {}

  template <class T>
  T load(size_t pos) const {
    return platform::load_le<T>(data_ + pos);
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  size_t lower() const { return lo_; }
  size_t upper() const { return hi_; }
  void set_lower(size_t v) { lo_ = v; }
  void set_upper(size_t v) { hi_ = v; }

  // Checks the claim of count × size bytes at base + rel with alignment
  // `align`: no overflow, aligned, and inside [lower, upper).
  bool claim(size_t base, int64_t rel, uint64_t count, size_t size, size_t align, Claim& out) const;

  // Validates a claim and runs `visit` with the upper bound lowered to its
  // start; afterwards the lower bound moves past the claim.
  template <class F>
  bool visit(const Claim& c, F&& visit) {
    size_t saved = hi_;
    hi_ = c.start;
    if (!visit()) return false;
    hi_ = saved;
    lo_ = c.end;
    return true;
  }

  // A bool byte at pos: 0 or 1.
  bool read_bool(size_t pos, bool& out) const {
    uint8_t b = data_[pos];
    if (b > 1) return reject("bool byte neither 0 nor 1", pos);
    out = b == 1;
    return true;
  }
  // A 16-byte string field at `field`.
  bool read_string(size_t field, std::string& out);
  // A 16-byte vector field at `field`.
  template <class T>
  bool read_vector(size_t field, std::vector<T>& out);
  // A boxed value whose relative pointer is at `ptr`.
  template <class T>
  bool read_box(size_t ptr, T& out);

  // Records the first failed check (a static text) and its position; false.
  bool reject(const char* check, size_t position) const;
  // The first failed check, or null when a record's own test failed.
  const char* failed_check() const { return check_; }
  size_t failed_at() const { return check_at_; }

 private:
  const uint8_t* data_;
  size_t len_;
  size_t lo_ = 0;
  size_t hi_;
  mutable const char* check_ = nullptr;
  mutable size_t check_at_ = 0;
};

// ---- scalar element types -------------------------------------------------

template <class T>
struct ArchivedScalar {
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
  static constexpr size_t kSize = sizeof(T);
  static constexpr size_t kAlign = sizeof(T);
  static constexpr bool kPod = true;  // stored as its own little-endian bytes
  using Deps = NoDeps;
  static Deps write_deps(Writer&, const T&) { return {}; }
  static void write(RecordOut out, const T& v, const Deps&) { out.put<T>(0, v); }
  static bool read(Reader& r, size_t pos, T& out) {
    out = r.load<T>(pos);
    return true;
  }
};

template <> struct Archived<uint8_t> : ArchivedScalar<uint8_t> {};
template <> struct Archived<int8_t> : ArchivedScalar<int8_t> {};
template <> struct Archived<uint16_t> : ArchivedScalar<uint16_t> {};
template <> struct Archived<int16_t> : ArchivedScalar<int16_t> {};
template <> struct Archived<uint32_t> : ArchivedScalar<uint32_t> {};
template <> struct Archived<int32_t> : ArchivedScalar<int32_t> {};
template <> struct Archived<uint64_t> : ArchivedScalar<uint64_t> {};
template <> struct Archived<int64_t> : ArchivedScalar<int64_t> {};
template <> struct Archived<float> : ArchivedScalar<float> {};
template <> struct Archived<double> : ArchivedScalar<double> {};

// A pair of unsigned indices, stored first then second.
template <class U>
struct Archived<std::pair<U, U>> {
  static constexpr size_t kSize = 2 * sizeof(U);
  static constexpr size_t kAlign = sizeof(U);
  using Deps = NoDeps;
  static Deps write_deps(Writer&, const std::pair<U, U>&) { return {}; }
  static void write(RecordOut out, const std::pair<U, U>& v, const Deps&) {
    out.put<U>(0, v.first);
    out.put<U>(sizeof(U), v.second);
  }
  static bool read(Reader& r, size_t pos, std::pair<U, U>& out) {
    out.first = r.load<U>(pos);
    out.second = r.load<U>(pos + sizeof(U));
    return true;
  }
};

template <>
struct Archived<std::string> {
  static constexpr size_t kSize = 16;
  static constexpr size_t kAlign = 8;
  using Deps = StrRef;
  static Deps write_deps(Writer& w, const std::string& s) { return w.write_string_deps(s); }
  static void write(RecordOut out, const std::string& s, const Deps& d) { out.put_string(0, s, d); }
  static bool read(Reader& r, size_t pos, std::string& out) { return r.read_string(pos, out); }
};

template <class T>
concept PodArchived = requires { Archived<T>::kPod; } && Archived<T>::kPod;

// ---- template definitions -------------------------------------------------

template <class T>
VecRef Writer::write_vector(std::span<const T> items) {
  using A = Archived<T>;
  using Deps = typename A::Deps;
  std::vector<Deps> deps;
  if constexpr (!std::is_empty_v<Deps>) {
    deps.reserve(items.size());
    for (const T& item : items) deps.push_back(A::write_deps(*this, item));
  }
  pad(A::kAlign);
  size_t start = grow(items.size() * A::kSize);
  if constexpr (PodArchived<T>) {
    if (!items.empty()) std::memcpy(at(start), items.data(), items.size() * A::kSize);
  } else {
    uint8_t* base = at(start);
    for (size_t i = 0; i < items.size(); ++i) {
      RecordOut out(base + i * A::kSize, start + i * A::kSize);
      if constexpr (std::is_empty_v<Deps>) {
        A::write(out, items[i], Deps{});
      } else {
        A::write(out, items[i], deps[i]);
      }
    }
  }
  return VecRef{start, items.size()};
}

template <class T>
size_t Writer::write_box(const T& v) {
  using A = Archived<T>;
  auto deps = A::write_deps(*this, v);
  pad(A::kAlign);
  size_t start = grow(A::kSize);
  A::write(RecordOut(at(start), start), v, deps);
  return start;
}

template <class T>
bool Reader::read_vector(size_t field, std::vector<T>& out) {
  using A = Archived<T>;
  Claim c;
  uint64_t count = load<uint64_t>(field + 8);
  if (!claim(field, load<int64_t>(field), count, A::kSize, A::kAlign, c)) return false;
  // count × kSize fits inside the claimed range, so the allocation is bounded
  // by the archive's size.
  size_t n = static_cast<size_t>(count);
  if constexpr (PodArchived<T>) {
    out.resize(n);
    if (n != 0) std::memcpy(out.data(), data_ + c.start, n * A::kSize);
    lo_ = c.end;
    return true;
  } else {
    out.clear();
    out.reserve(n);
    return visit(c, [&] {
      for (size_t i = 0; i < n; ++i) {
        T v{};
        if (!A::read(*this, c.start + i * A::kSize, v)) return false;
        out.push_back(std::move(v));
      }
      return true;
    });
  }
}

template <class T>
bool Reader::read_box(size_t ptr, T& out) {
  using A = Archived<T>;
  Claim c;
  if (!claim(ptr, load<int64_t>(ptr), 1, A::kSize, A::kAlign, c)) return false;
  return visit(c, [&] { return A::read(*this, c.start, out); });
}

// ---- whole archives -------------------------------------------------------

// Archive of `root`: its dependents, padding to its alignment, the root.
// `reserve_extra` bytes of capacity are kept free after it (for a trailer).
template <class Root>
error::Result<std::vector<uint8_t>> write_archive(const Root& root, size_t reserve_extra = 0) {
  using A = Archived<Root>;
  try {
    Writer w;
    auto deps = A::write_deps(w, root);
    w.pad(A::kAlign);
    size_t start = w.grow(A::kSize);
    A::write(RecordOut(w.at(start), start), root, deps);
    if (w.failed()) return error::fail(failure());
    std::vector<uint8_t>& out = w.bytes();
    out.reserve(out.size() + reserve_extra);
    return std::move(out);
  } catch (const std::bad_alloc&) {
    return error::fail(failure());
  } catch (const std::length_error&) {
    return error::fail(failure());
  }
}

// A 16-byte-aligned copy of an archive.
class AlignedCopy {
 public:
  // False when the memory cannot be had.
  bool assign(std::span<const uint8_t> bytes);
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(16)); }
  };
  std::unique_ptr<uint8_t[], Free> data_;
  size_t size_ = 0;
};

// Validates the archive `bytes` (exactly the archive, any alignment) and
// decodes its root into an owned value.
template <class Root>
error::Result<Root> read_archive(std::span<const uint8_t> bytes) {
  using A = Archived<Root>;
  try {
    AlignedCopy buf;
    if (!buf.assign(bytes)) return error::fail(rejected("no memory for the aligned copy", 0, bytes.size()));
    if (buf.size() < A::kSize) return error::fail(rejected("archive shorter than its root record", 0, buf.size()));
    size_t root = buf.size() - A::kSize;
    if (root % A::kAlign != 0) return error::fail(rejected("root record misaligned", root, buf.size()));
    Reader r(buf.data(), buf.size(), root);
    Root out{};
    if (!A::read(r, root, out)) {
      return error::fail(rejected(r.failed_check(), r.failed_check() ? r.failed_at() : root, buf.size()));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return error::fail(failure());
  } catch (const std::length_error&) {
    return error::fail(failure());
  }
}

// ---- trailer --------------------------------------------------------------

inline constexpr size_t kTrailerSize = 12;

// InvalidFooter texts of one kind of stored object.
struct TrailerTexts {
  const char* too_short;        // input of 11 bytes or fewer
  const char* bad_magic;        // last 4 bytes differ from the magic
  const char* size_exceeds;     // length word larger than the bytes before the trailer
};

// Appends the archive length as u64 LE and the 4-byte magic.
void append_trailer(std::vector<uint8_t>& out, uint64_t archive_len, std::string_view magic);

// The archive that precedes the trailer at the end of `in`; bytes before it
// are ignored. Fails with InvalidFooter and the given texts.
error::Result<std::span<const uint8_t>> locate_archive(std::span<const uint8_t> in,
                                                       std::string_view magic,
                                                       const TrailerTexts& texts);

// Archive of `root` followed by its trailer, built in one buffer.
template <class Root>
error::Result<std::vector<uint8_t>> write_with_trailer(const Root& root, std::string_view magic) {
  TESSRA_TRY(std::vector<uint8_t> out, write_archive(root, kTrailerSize));
  try {
    append_trailer(out, out.size(), magic);
  } catch (const std::bad_alloc&) {
    return error::fail(failure());
  }
  return out;
}

// Locates the archive before the trailer, then validates and decodes it.
template <class Root>
error::Result<Root> read_with_trailer(std::span<const uint8_t> in, std::string_view magic,
                                      const TrailerTexts& texts) {
  TESSRA_TRY(std::span<const uint8_t> archive, locate_archive(in, magic, texts));
  return read_archive<Root>(archive);
}

}  // namespace tessra::archive
