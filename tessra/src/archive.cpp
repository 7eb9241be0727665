/*
 * Encodes and decodes the variable-length parts of the archive format: 16-byte string fields, the
 * reader's range claims and first-failure record, the aligned copy that reading works on, and the
 * 12-byte trailer. Writers and readers share one failure text, and the detail of why an archive
 * was rejected goes only to the debug log.
 */
#include "tessra/src/archive.hpp"

#include "platform/src/text.hpp"
#include "platform/src/tracing.hpp"

namespace tessra::archive {

const char* const kFailureText =
    "failed without error information; set NUVRA_LOG=debug to log the check that failed and the object";

error::Error failure() { return error::Error::serialization(kFailureText); }

error::Error rejected(const char* check, size_t position, size_t archive_bytes) {
  NUVRA_DEBUG("tessra::archive", "archive rejected", {"check", check ? check : "a tag or value out of its range"},
              {"position", uint64_t{position}}, {"archive_bytes", uint64_t{archive_bytes}});
  return failure();
}

// Keeps only the first failed check, because later rejections are consequences of it. Always
// returns false so that callers can write `return reject(...)`.
bool Reader::reject(const char* check, size_t position) const {
  if (check_ == nullptr) {
    check_ = check;
    check_at_ = position;
  }
  return false;
}

bool valid_utf8(const uint8_t* p, size_t n) {
  return platform::utf8_valid(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Inline text is padded with 0xFF. 0xFF never occurs in UTF-8, so the reader stops at it.
void RecordOut::put_string(size_t off, std::string_view s, StrRef r) const {
  uint8_t* f = data_ + off;
  if (s.size() <= kInlineMax) {
    if (!s.empty()) std::memcpy(f, s.data(), s.size());
    std::memset(f + s.size(), 0xFF, kInlineMax - s.size());
    return;
  }
  uint64_t len = s.size();
  // The low byte is 0x80 plus the length's low 6 bits, which puts the first stored byte in
  // 0x80..0xBF. Valid inline UTF-8 can never start with such a byte, and empty inline text starts
  // with 0xFF. For example, a length of 100 gives 0x1A4.
  uint64_t word = ((len >> 6) << 8) | 0x80 | (len & 0x3F);
  put<uint64_t>(off, word);
  put_rel(off + 8, off, r.pos);
}

StrRef Writer::write_string_deps(std::string_view s) {
  // A text the reader would reject must not be written: the archive could
  // never be read back.
  if (!valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size())) {
    set_failed();
    return {};
  }
  if (s.size() <= kInlineMax) return {};
  // The limit of 2^62 keeps (len >> 6) << 8 within 64 bits in put_string.
  if (static_cast<uint64_t>(s.size()) >= kMaxStringLen) {
    set_failed();
    return {};
  }
  return StrRef{append(s.data(), s.size())};
}

bool Reader::claim(size_t base, int64_t rel, uint64_t count, size_t size, size_t align,
                   Claim& out) const {
  // Positions stay below the buffer length, far below 2^63.
  auto t = platform::checked_add<int64_t>(static_cast<int64_t>(base), rel);
  // A negative target would point before the buffer.
  if (!t || *t < 0) return reject("reference points before the archive", base);
  auto n = platform::checked_mul<uint64_t>(count, size);
  if (!n || *n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return reject("referred length too large", base);
  }
  auto end = platform::checked_add<uint64_t>(static_cast<uint64_t>(*t), *n);
  if (!end) return reject("referred range overflows", base);
  uint64_t start = static_cast<uint64_t>(*t);
  if (start % align != 0) return reject("referred data misaligned", base);
  // lo_ rises past each claimed range and hi_ sits below the referring record. This forces
  // referred data to be read in the order the writer appended it and blocks overlapping or shared
  // ranges.
  if (start < lo_ || *end > hi_) {
    return reject("referred data overlaps earlier data or does not lie before its reference", base);
  }
  out.start = static_cast<size_t>(start);
  out.end = static_cast<size_t>(*end);
  return true;
}

bool Reader::read_string(size_t field, std::string& out) {
  const uint8_t* f = data_ + field;
  if (f[0] >= 0x80 && f[0] <= 0xBF) {
    uint64_t word = load<uint64_t>(field);
    // Reverses put_string: 0x1A4 gives (1 << 6) | 0x24 = 100.
    uint64_t len = ((word >> 8) << 6) | (word & 0x3F);
    // Rejecting short out-of-line strings gives every string exactly one encoding.
    if (len <= kInlineMax) return reject("out-of-line string of 16 bytes or fewer", field);
    Claim c;
    if (!claim(field, load<int64_t>(field + 8), len, 1, 1, c)) return false;
    if (!valid_utf8(data_ + c.start, c.end - c.start)) return reject("string text not valid UTF-8", field);
    out.assign(reinterpret_cast<const char*>(data_ + c.start), c.end - c.start);
    // Moves the lower bound past the text so that the next claim must come after it.
    lo_ = c.end;
    return true;
  }
  size_t len = 0;
  while (len < kInlineMax && f[len] != 0xFF) ++len;
  if (!valid_utf8(f, len)) return reject("inline string not valid UTF-8", field);
  out.assign(reinterpret_cast<const char*>(f), len);
  return true;
}

bool AlignedCopy::assign(std::span<const uint8_t> bytes) {
  // Empties the copy first so that a failed allocation leaves size() at 0.
  data_.reset();
  size_ = 0;
  // At least one byte is allocated, so even an empty archive gets a non-null buffer.
  uint8_t* p = static_cast<uint8_t*>(::operator new[](bytes.size() == 0 ? 1 : bytes.size(),
                                                      std::align_val_t(16), std::nothrow));
  if (p == nullptr) return false;
  data_.reset(p);
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  size_ = bytes.size();
  return true;
}

void append_trailer(std::vector<uint8_t>& out, uint64_t archive_len, std::string_view magic) {
  size_t at = out.size();
  out.resize(at + 8 + magic.size());
  platform::store_le<uint64_t>(out.data() + at, archive_len);
  std::memcpy(out.data() + at + 8, magic.data(), magic.size());
}

error::Result<std::span<const uint8_t>> locate_archive(std::span<const uint8_t> in,
                                                       std::string_view magic,
                                                       const TrailerTexts& texts) {
  size_t n = in.size();
  if (n < kTrailerSize) return error::fail(error::Error::invalid_footer(texts.too_short));
  // Only the first 4 bytes of `magic` are compared.
  if (std::memcmp(in.data() + n - 4, magic.data(), 4) != 0) {
    return error::fail(error::Error::invalid_footer(texts.bad_magic));
  }
  uint64_t a = platform::load_le<uint64_t>(in.data() + n - kTrailerSize);
  // Checking against n - 12 keeps the subtraction below from underflowing. For example, with n =
  // 100 and a = 88 the archive is bytes [0, 88).
  if (a > n - kTrailerSize) return error::fail(error::Error::invalid_footer(texts.size_exceeds));
  size_t len = static_cast<size_t>(a);
  return in.subspan(n - kTrailerSize - len, len);
}

}  // namespace tessra::archive
