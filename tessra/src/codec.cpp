#include "tessra/src/codec.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <lz4.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>

#include "platform/src/checked.hpp"
#include "platform/src/pages.hpp"

namespace tessra::codec {

using error::Error;
using error::fail;
using platform::ByteBuffer;
using platform::Bytes;

Error detail::alloc_error(uint64_t n, const char* what) {
  return Error::codec("cannot allocate " + std::to_string(n) + " bytes for a " + what + " block");
}

namespace {

using detail::alloc_error;

Result<Bytes> copy_bytes(std::span<const uint8_t> s) {
  ByteBuffer buf;
  if (!buf.allocate(s.size())) return fail(alloc_error(s.size(), "copied"));
  if (!s.empty()) std::memcpy(buf.data(), s.data(), s.size());
  return std::move(buf).freeze(s.size());
}

// ---- LZ4 block decoder ----

enum class Lz4Status : uint8_t {
  Ok,
  ExpectedByte,
  LiteralOutOfBounds,
  OutputTooSmall,
  ZeroOffset,
  OffsetOutOfBounds,
};

struct Lz4Outcome {
  Lz4Status status;
  // Ok: bytes written. OutputTooSmall: the output length the failing copy needs.
  uint64_t len;
};

inline void copy8(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 8); }
inline void copy16(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 16); }

// Copies `len` bytes in 32-byte steps: may write up to 31 bytes past d + len.
// Where the source lies at least 16 bytes behind d, the bytes it reads have
// been written before.
inline void wild_copy32(uint8_t* d, const uint8_t* s, size_t len) {
  uint8_t* const e = d + len;
  do {
    copy16(d, s);
    copy16(d + 16, s + 16);
    d += 32;
    s += 32;
  } while (d < e);
}

// Adds a length extension (bytes up to and including the first one below 255).
[[gnu::always_inline]] inline bool read_ext(const uint8_t*& ip, const uint8_t* iend,
                                            size_t& len) {
  unsigned b;
  do {
    if (ip == iend) [[unlikely]]
      return false;
    b = *ip++;
    len += b;
  } while (b == 255);
  return true;
}

// For a match offset below 8: where the second 4 bytes of the pattern start
// (relative to the match), and the step back from there that leaves the match
// a multiple of the offset, at least 8 bytes, behind op + 8.
constexpr int kInc[8] = {0, 1, 2, 1, 0, 4, 4, 4};
constexpr int kDec[8] = {0, 0, 0, -1, -4, 1, 2, 3};

// Copies a match of `len` (>= 4) bytes from `offset` (>= 1) bytes back in
// 8/16-byte chunks; may write up to 31 bytes past op + len.
[[gnu::always_inline]] inline void copy_match_wide(uint8_t* op, size_t offset, size_t len) {
  const uint8_t* match = op - offset;
  if (offset >= 16) {
    wild_copy32(op, match, len);
  } else if (offset >= 8) {
    for (size_t i = 0; i < len; i += 8) copy8(op + i, match + i);
  } else {
    // Repeating pattern: build the first 8 bytes, after which the source
    // sits a whole number of periods (at least 8 bytes) back.
    op[0] = match[0];
    op[1] = match[1];
    op[2] = match[2];
    op[3] = match[3];
    match += kInc[offset];
    std::memcpy(op + 4, match, 4);
    match -= kDec[offset];
    for (size_t i = 8; i < len; i += 8) copy8(op + i, match + i - 8);
  }
}

// Copies a match without writing past op + len.
inline void copy_match_exact(uint8_t* op, size_t offset, size_t len) {
  const uint8_t* match = op - offset;
  if (offset >= len) {
    std::memcpy(op, match, len);
  } else {
    for (size_t i = 0; i < len; ++i) op[i] = match[i];
  }
}

// The match of a sequence whose token and offset have been read, every bound
// checked: the length extension, the offset, then the room for the copy.
[[gnu::always_inline]] inline Lz4Outcome checked_match(const uint8_t*& ip, const uint8_t* iend,
                                                      uint8_t*& op, uint8_t* dst, uint8_t* oend,
                                                      unsigned token, size_t offset) {
  size_t len = (token & 15u) + 4;
  if (len == 19 && !read_ext(ip, iend, len)) [[unlikely]]
    return {Lz4Status::ExpectedByte, 0};
  if (offset == 0) [[unlikely]]
    return {Lz4Status::ZeroOffset, 0};
  if (offset > static_cast<size_t>(op - dst)) [[unlikely]]
    return {Lz4Status::OffsetOutOfBounds, 0};
  const size_t room = static_cast<size_t>(oend - op);
  if (len > room) [[unlikely]]
    return {Lz4Status::OutputTooSmall, static_cast<uint64_t>(op - dst) + len};
  if (room - len >= 32) {
    copy_match_wide(op, offset, len);
  } else {
    copy_match_exact(op, offset, len);
  }
  op += len;
  return {Lz4Status::Ok, 0};
}

// The rest of a sequence after its literals: the block ends, or a 2-byte
// offset and a fully checked match follow. The outcome when decoding stops
// here, none to go on.
[[gnu::always_inline]] inline std::optional<Lz4Outcome> after_literals(const uint8_t*& ip, const uint8_t* iend,
                                                                     uint8_t*& op, uint8_t* dst, uint8_t* oend,
                                                                     unsigned token) {
  if (ip == iend) return Lz4Outcome{Lz4Status::Ok, static_cast<uint64_t>(op - dst)};
  if (iend - ip < 2) [[unlikely]]
    return Lz4Outcome{Lz4Status::ExpectedByte, 0};
  const size_t offset = platform::load_le<uint16_t>(ip);
  ip += 2;
  const Lz4Outcome r = checked_match(ip, iend, op, dst, oend, token, offset);
  if (r.status != Lz4Status::Ok) [[unlikely]]
    return r;
  return std::nullopt;
}

// Decodes one LZ4 block from [src, src + src_len) into dst of `cap` bytes.
// Copies use 8/16-byte chunks where both buffers have room for the overshoot;
// nothing is read at or past src + src_len nor written at or past dst + cap.
// Every path makes the same checks in the same order, so errors do not depend
// on which path meets them.
Lz4Outcome lz4_decode(const uint8_t* const src, const size_t src_len, uint8_t* const dst,
                      const size_t cap) {
  const uint8_t* ip = src;
  const uint8_t* const iend = src + src_len;
  uint8_t* op = dst;
  uint8_t* const oend = dst + cap;
  auto written = [&] { return static_cast<uint64_t>(op - dst); };

  // Fast loop, while a sequence starts at least 32 input and 64 output bytes
  // from the ends: short literal runs and short matches need no bound checks.
  const uintptr_t ilimit = reinterpret_cast<uintptr_t>(iend) - std::min<size_t>(src_len, 32);
  const uintptr_t olimit = reinterpret_cast<uintptr_t>(oend) - std::min<size_t>(cap, 64);
  while (reinterpret_cast<uintptr_t>(ip) < ilimit && reinterpret_cast<uintptr_t>(op) < olimit) {
    const unsigned token = *ip++;
    size_t lit = token >> 4;
    if (lit == 15) [[unlikely]] {
      if (!read_ext(ip, iend, lit)) [[unlikely]]
        return {Lz4Status::ExpectedByte, 0};
      const size_t in_left = static_cast<size_t>(iend - ip);
      const size_t out_left = static_cast<size_t>(oend - op);
      if (lit > in_left) [[unlikely]]
        return {Lz4Status::LiteralOutOfBounds, 0};
      if (lit > out_left) [[unlikely]]
        return {Lz4Status::OutputTooSmall, written() + lit};
      if (in_left - lit >= 32 && out_left - lit >= 32) {
        wild_copy32(op, ip, lit);
      } else {
        std::memcpy(op, ip, lit);
      }
      op += lit;
      ip += lit;
      if (auto stop = after_literals(ip, iend, op, dst, oend, token)) return *stop;
      continue;
    }

    // At most 14 literals: at least 18 input bytes and 50 output bytes remain.
    copy16(op, ip);
    op += lit;
    ip += lit;
    const size_t offset = platform::load_le<uint16_t>(ip);
    ip += 2;
    if ((token & 15u) != 15) [[likely]] {
      // A match of at most 18 bytes.
      if (offset - 1 >= static_cast<size_t>(op - dst)) [[unlikely]]
        return {offset == 0 ? Lz4Status::ZeroOffset : Lz4Status::OffsetOutOfBounds, 0};
      const size_t len = (token & 15u) + 4;
      if (offset >= 8) [[likely]] {
        // 8-byte moves: a load spanning the stores just made stalls less.
        const uint8_t* match = op - offset;
        copy8(op, match);
        copy8(op + 8, match + 8);
        std::memcpy(op + 16, match + 16, 2);
      } else {
        copy_match_wide(op, offset, len);
      }
      op += len;
      continue;
    }
    const Lz4Outcome r = checked_match(ip, iend, op, dst, oend, token, offset);
    if (r.status != Lz4Status::Ok) [[unlikely]]
      return r;
  }

  // Tail loop: every bound checked.
  for (;;) {
    if (ip == iend) [[unlikely]]
      return {Lz4Status::ExpectedByte, 0};
    const unsigned token = *ip++;
    size_t lit = token >> 4;
    if (lit == 15 && !read_ext(ip, iend, lit)) [[unlikely]]
      return {Lz4Status::ExpectedByte, 0};
    if (lit > static_cast<size_t>(iend - ip)) [[unlikely]]
      return {Lz4Status::LiteralOutOfBounds, 0};
    if (lit > static_cast<size_t>(oend - op)) [[unlikely]]
      return {Lz4Status::OutputTooSmall, written() + lit};
    std::memcpy(op, ip, lit);
    op += lit;
    ip += lit;
    if (auto stop = after_literals(ip, iend, op, dst, oend, token)) return *stop;
  }
}

Error lz4_error(const Lz4Outcome& r, uint64_t declared) {
  switch (r.status) {
    case Lz4Status::ExpectedByte:
      return Error::codec("expected another byte, found none");
    case Lz4Status::LiteralOutOfBounds:
      return Error::codec("literal is out of bounds of the input");
    case Lz4Status::OutputTooSmall:
      return Error::codec("provided output is too small for the decompressed data, actual " +
                          std::to_string(declared) + ", expected " + std::to_string(r.len));
    case Lz4Status::ZeroOffset:
      return Error::codec("0 is not a valid match offset");
    case Lz4Status::OffsetOutOfBounds:
    case Lz4Status::Ok:
      break;
  }
  return Error::codec("the offset to copy is not contained in the decompressed buffer");
}

Result<Bytes> lz4_decompress(std::span<const uint8_t> stored) {
  if (stored.size() < 4) return fail(Error::codec("expected another byte, found none"));
  const uint64_t declared = platform::load_le<uint32_t>(stored.data());
  const std::span<const uint8_t> block = stored.subspan(4);
  // Each input byte yields at most 255 output bytes, so a larger prefix can
  // never be filled: capping the allocation there changes no result.
  const uint64_t reachable = 255 * static_cast<uint64_t>(block.size()) + 16;
  const uint64_t cap = std::min(declared, reachable);
  ByteBuffer buf;
  if (!buf.allocate(cap)) return fail(alloc_error(cap, "decompressed"));
  const Lz4Outcome r = lz4_decode(block.data(), block.size(), buf.data(), cap);
  if (r.status != Lz4Status::Ok) return fail(lz4_error(r, declared));
  return std::move(buf).freeze(r.len);
}

// ---- zstd ----

// The most content `stored` bytes can decode to, whatever their frame headers
// declare: a block that yields anything takes at least 4 bytes (its 3-byte
// header and one more) and yields at most ZSTD_BLOCKSIZE_MAX.
uint64_t zstd_stored_bound(size_t stored) { return (uint64_t(stored) / 4 + 1) * ZSTD_BLOCKSIZE_MAX; }

Result<Bytes> zstd_decompress(std::span<const uint8_t> stored, uint64_t raw_len) {
  // The frames bound their content (exactly, when they declare it); a larger
  // raw length can never be filled, so the allocation stops at the bound.
  // A declared size is only a claim: the stored bytes bound it too.
  uint64_t cap = std::min(raw_len, zstd_stored_bound(stored.size()));
  const unsigned long long bound = ZSTD_decompressBound(stored.data(), stored.size());
  if (bound != ZSTD_CONTENTSIZE_ERROR && bound < cap) cap = bound;
  if (cap > std::numeric_limits<size_t>::max()) return fail(alloc_error(cap, "decompressed"));

  ByteBuffer buf;
  if (!buf.allocate(static_cast<size_t>(cap))) return fail(alloc_error(cap, "decompressed"));
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return fail(Error::codec("cannot create a zstd decompression context"));
  const size_t r =
      ZSTD_decompressDCtx(dctx, buf.data(), static_cast<size_t>(cap), stored.data(), stored.size());
  ZSTD_freeDCtx(dctx);
  if (ZSTD_isError(r)) return fail(Error::codec(ZSTD_getErrorName(r)));
  return std::move(buf).freeze(r);
}

// The first `need` bytes of one zstd frame of known content size, when it
// holds that many and decodes without error up to there; none otherwise.
// Blocks are decoded one after another straight into the result (which has
// room for one more block past `need`, the most a block can yield).
std::optional<Bytes> zstd_prefix(std::span<const uint8_t> stored, uint64_t raw_len, uint64_t need) {
  const unsigned long long size = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  // A frame of another size than the raw length is decoded whole (and fails
  // when larger); one no larger than `need` is decoded whole anyway.
  if (size != raw_len || need >= size) return std::nullopt;
  // More than the stored bytes can hold: decoded whole, it fails.
  if (need > zstd_stored_bound(stored.size())) return std::nullopt;
  const uint64_t cap = std::min<uint64_t>(size, need + ZSTD_BLOCKSIZE_MAX);
  if (cap > std::numeric_limits<size_t>::max()) return std::nullopt;
  ByteBuffer buf;
  if (!buf.allocate(static_cast<size_t>(cap))) return std::nullopt;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return std::nullopt;
  size_t in = 0, out = 0;
  bool ok = !ZSTD_isError(ZSTD_decompressBegin(dctx));
  while (ok && out < need) {
    const size_t n = ZSTD_nextSrcSizeToDecompress(dctx);
    if (n == 0 || n > stored.size() - in) break;
    const size_t r = ZSTD_decompressContinue(dctx, buf.data() + out, static_cast<size_t>(cap) - out,
                                             stored.data() + in, n);
    ok = !ZSTD_isError(r);
    if (ok) {
      in += n;
      out += r;
    }
  }
  ZSTD_freeDCtx(dctx);
  if (!ok || out < need) return std::nullopt;
  return std::move(buf).freeze(out);
}

}  // namespace

// ---- NoCompression ----

Result<Bytes> NoCompression::compress(std::span<const uint8_t> raw) const {
  return copy_bytes(raw);
}

Result<Bytes> NoCompression::decompress(std::span<const uint8_t> stored, uint64_t) const {
  return copy_bytes(stored);
}

// ---- Lz4Codec ----

namespace detail {

uint64_t lz4_literal_block_bound(uint64_t raw_len) { return raw_len + raw_len / 255 + 16; }

uint64_t lz4_literal_block(std::span<const uint8_t> raw, uint8_t* out) {
  uint8_t* op = out;
  const uint64_t n = raw.size();
  if (n < 15) {
    *op++ = static_cast<uint8_t>(n << 4);
  } else {
    *op++ = 0xF0;
    uint64_t rest = n - 15;
    while (rest >= 255) {
      *op++ = 255;
      rest -= 255;
    }
    *op++ = static_cast<uint8_t>(rest);
  }
  if (n != 0) std::memcpy(op, raw.data(), n);
  return static_cast<uint64_t>(op - out) + n;
}

}  // namespace detail

Result<Bytes> Lz4Codec::compress(std::span<const uint8_t> raw) const {
  const uint64_t n = raw.size();
  if (n > std::numeric_limits<uint32_t>::max())
    return fail(Error::codec("cannot compress " + std::to_string(n) + " bytes into one lz4 block"));

  const bool library = n <= static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE);
  const uint64_t bound = library ? static_cast<uint64_t>(LZ4_compressBound(static_cast<int>(n)))
                                 : detail::lz4_literal_block_bound(n);
  ByteBuffer buf;
  if (!buf.allocate(4 + bound)) return fail(alloc_error(4 + bound, "compressed"));
  platform::store_le<uint32_t>(buf.data(), static_cast<uint32_t>(n));
  uint64_t written;
  if (library) {
    const int r = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                       reinterpret_cast<char*>(buf.data() + 4),
                                       static_cast<int>(n), static_cast<int>(bound));
    if (r <= 0) return fail(Error::codec("lz4 compression failed"));
    written = static_cast<uint64_t>(r);
  } else {
    // Beyond the library's one-call limit: one run of literals.
    written = detail::lz4_literal_block(raw, buf.data() + 4);
  }
  return std::move(buf).freeze(4 + written);
}

Result<Bytes> Lz4Codec::decompress(std::span<const uint8_t> stored, uint64_t) const {
  return lz4_decompress(stored);
}

// ---- ZstdCodec ----

Result<Bytes> ZstdCodec::compress(std::span<const uint8_t> raw) const {
  const size_t bound = ZSTD_compressBound(raw.size());
  if (ZSTD_isError(bound)) return fail(Error::codec(ZSTD_getErrorName(bound)));
  ByteBuffer buf;
  if (!buf.allocate(bound)) return fail(alloc_error(bound, "compressed"));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return fail(Error::codec("cannot create a zstd compression context"));
  size_t r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(r)) r = ZSTD_compress2(cctx, buf.data(), bound, raw.data(), raw.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(r)) return fail(Error::codec(ZSTD_getErrorName(r)));
  return std::move(buf).freeze(r);
}

Result<Bytes> ZstdCodec::decompress(std::span<const uint8_t> stored, uint64_t raw_len) const {
  return zstd_decompress(stored, raw_len);
}

// ---- dispatch ----

Result<Bytes> decompress_by_id(const std::optional<std::string>& id,
                               std::span<const uint8_t> stored, uint64_t raw_len) {
  if (!id) return copy_bytes(stored);
  if (*id == "lz4") return lz4_decompress(stored);
  if (*id == "zstd") return zstd_decompress(stored, raw_len);
  return fail(Error::codec("unknown codec: " + *id));
}

bool decompress_exact_into(const std::optional<std::string>& id, std::span<const uint8_t> stored,
                           std::span<uint8_t> dst) {
  if (!id) {
    if (stored.size() != dst.size()) return false;
    if (!dst.empty()) std::memcpy(dst.data(), stored.data(), dst.size());
    return true;
  }
  if (*id != "zstd") return false;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return false;
  platform::populate_for_write(dst.data(), dst.size());
  const size_t r = ZSTD_decompressDCtx(dctx, dst.data(), dst.size(), stored.data(), stored.size());
  ZSTD_freeDCtx(dctx);
  return !ZSTD_isError(r) && r == dst.size();
}

bool decodes_prefix(const std::optional<std::string>& id) { return id && *id == "zstd"; }

Result<Bytes> decompress_prefix_by_id(const std::optional<std::string>& id, std::span<const uint8_t> stored,
                                      uint64_t raw_len, uint64_t need, bool* prefix) {
  if (prefix) *prefix = false;
  if (decodes_prefix(id)) {
    if (auto part = zstd_prefix(stored, raw_len, need)) {
      if (prefix) *prefix = part->size() < raw_len;
      return std::move(*part);
    }
  }
  return decompress_by_id(id, stored, raw_len);
}

}  // namespace tessra::codec
