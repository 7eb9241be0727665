// Block codecs: the compression of the blocks of an array-file object and the
// one entry point through which every stored block is decompressed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/src/bytes.hpp"
#include "tessra/src/error.hpp"

struct ZSTD_DCtx_s;

namespace tessra::codec {

using error::Result;

// A block codec. Immutable and stateless between calls: share one instance.
class CompressionCodec {
 public:
  virtual ~CompressionCodec() = default;
  // The identifier stored with each block; none for uncompressed blocks.
  virtual std::optional<std::string> id() const = 0;
  virtual Result<platform::Bytes> compress(std::span<const uint8_t> raw) const = 0;
  // What compress() gives, in the same stored form, spread over the
  // process-wide pool where the codec can (zstd); compress() elsewhere. For a
  // caller that would otherwise wait for one block alone.
  virtual Result<platform::Bytes> compress_parallel(std::span<const uint8_t> raw) const { return compress(raw); }
  // `raw_len` is the recorded decompressed length of the block.
  virtual Result<platform::Bytes> decompress(std::span<const uint8_t> stored,
                                             uint64_t raw_len) const = 0;
};

using CodecPtr = std::shared_ptr<const CompressionCodec>;

// Stores blocks unchanged; ignores the raw length.
class NoCompression final : public CompressionCodec {
 public:
  std::optional<std::string> id() const override { return std::nullopt; }
  Result<platform::Bytes> compress(std::span<const uint8_t> raw) const override;
  Result<platform::Bytes> decompress(std::span<const uint8_t> stored,
                                     uint64_t raw_len) const override;
};

// A u32 little-endian raw length, then one LZ4 block. Decompression is sized
// by the prefix; the raw length argument is ignored.
class Lz4Codec final : public CompressionCodec {
 public:
  std::optional<std::string> id() const override { return std::string("lz4"); }
  // Fails for inputs of 2^32 bytes or more, which the prefix cannot describe.
  Result<platform::Bytes> compress(std::span<const uint8_t> raw) const override;
  Result<platform::Bytes> decompress(std::span<const uint8_t> stored,
                                     uint64_t raw_len) const override;
};

// One zstd frame at `level`. Decompression needs no level.
class ZstdCodec final : public CompressionCodec {
 public:
  explicit ZstdCodec(int32_t level = 3) : level(level) {}
  std::optional<std::string> id() const override { return std::string("zstd"); }
  Result<platform::Bytes> compress(std::span<const uint8_t> raw) const override;
  // One frame still: its 128 KiB blocks are compressed in runs of at least
  // kMinPiece bytes on the pool at once, each run seeing the bytes before it
  // as history (as libzstd's multithreaded compressor does).
  Result<platform::Bytes> compress_parallel(std::span<const uint8_t> raw) const override;
  static constexpr size_t kMinPiece = size_t{256} << 10;
  // Output capacity is `raw_len`; content longer than that fails.
  Result<platform::Bytes> decompress(std::span<const uint8_t> stored,
                                     uint64_t raw_len) const override;

  int32_t level;
};

// Decompresses a stored block by the codec identifier stored with it:
// none (copy), "lz4" or "zstd"; anything else fails with "unknown codec: {}".
Result<platform::Bytes> decompress_by_id(const std::optional<std::string>& id,
                                         std::span<const uint8_t> stored, uint64_t raw_len);

// The first `need` bytes of the block as decompress_by_id would give them.
// A zstd frame that declares its content size is decoded only that far;
// anything else, or a frame that fails or ends before `need` bytes, is
// decompressed whole, with decompress_by_id's result and errors.
// True for codecs whose blocks can be decoded in part (zstd).
bool decodes_prefix(const std::optional<std::string>& id);
// `prefix`, when given, tells whether the result is a prefix shorter than
// the whole decode (which is then `raw_len` bytes long).
Result<platform::Bytes> decompress_prefix_by_id(const std::optional<std::string>& id,
                                                std::span<const uint8_t> stored, uint64_t raw_len,
                                                uint64_t need, bool* prefix = nullptr);

// One zstd frame decoded step by step into a buffer of its whole content
// size, each step continuing where the last stopped (the decoded bytes are
// the history of the next step). Steps must not overlap; bytes once decoded
// stay in place, unchanged, and may be read while a later step runs.
class ZstdPrefix {
 public:
  // None unless `head` starts a zstd frame declaring exactly `raw_len` bytes
  // of content, or when memory cannot be had.
  static std::unique_ptr<ZstdPrefix> start(std::span<const uint8_t> head, uint64_t raw_len);
  ~ZstdPrefix();
  ZstdPrefix(const ZstdPrefix&) = delete;
  ZstdPrefix& operator=(const ZstdPrefix&) = delete;

  enum class Step : uint8_t {
    Done,       // the bytes wanted are out
    NeedInput,  // the pieces end first: call again with more
    Failed,     // the frame fails or ends first: the decoder is spent
  };
  // Decodes until at least min(need, size()) bytes are out (all of the frame
  // when that is all its content). `pieces` are consecutive stored bytes of
  // the frame from offset `first`, which is at most consumed().
  Step extend(uint64_t first, std::span<const platform::Bytes> pieces, uint64_t need);
  // Stored bytes used so far.
  uint64_t consumed() const { return consumed_; }

  const uint8_t* data() const { return buf_; }
  uint64_t size() const { return size_; }
  uint64_t decoded() const { return decoded_.load(std::memory_order_acquire); }
  // Memory held: the pages written and the decoder's state.
  uint64_t footprint() const { return footprint_.load(std::memory_order_acquire); }

 private:
  ZstdPrefix() = default;
  void account();
  // Maps the buffer's pages that decoding up to `need` will write.
  void populate(uint64_t need);

  uint8_t* buf_ = nullptr;
  uint64_t size_ = 0;
  std::atomic<uint64_t> decoded_{0};
  std::atomic<uint64_t> footprint_{0};
  uint64_t touched_ = 0;   // bytes of the buffer mapped, by this decode or an earlier one
  uint64_t consumed_ = 0;  // stored bytes used
  ::ZSTD_DCtx_s* dctx_ = nullptr;
  bool spent_ = false;
};

// Decodes a stored block straight into `dst` when its codec allows (none,
// "zstd") and it yields exactly dst.size() bytes; false otherwise, leaving
// `dst` in any state (decompress_by_id then tells what the block holds).
bool decompress_exact_into(const std::optional<std::string>& id, std::span<const uint8_t> stored,
                           std::span<uint8_t> dst);

namespace detail {
// The Codec error of a block buffer of `n` bytes that cannot be had; `what`
// is "compressed", "decompressed" or "copied".
error::Error alloc_error(uint64_t n, const char* what);

// Encodes `raw` as one LZ4 block of literals only into `out`, which holds at
// least lz4_literal_block_bound(raw.size()) bytes; returns the bytes written.
// Used where the LZ4 library cannot take the input in one call.
uint64_t lz4_literal_block_bound(uint64_t raw_len);
uint64_t lz4_literal_block(std::span<const uint8_t> raw, uint8_t* out);
}  // namespace detail

}  // namespace tessra::codec
