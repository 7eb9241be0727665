#include "tessra/src/block_hold.hpp"

#include <new>
#include <span>

#include "tessra/src/codec.hpp"
#include "tessra/src/delta/immutable.hpp"

namespace tessra::file {

namespace {

// Blocks decoded larger than this get a buffer of their own, not the held one.
constexpr uint64_t kMaxHeldBuffer = uint64_t{64} << 20;

}  // namespace

error::Result<platform::Bytes> BlockHold::get(const delta::Layer& layer, const block::BlockMeta& block) {
  if (layer_ && layer_ == layer.shared_path() && block_id_ == block.block_id) return bytes_;
  layer_.reset();
  bytes_ = platform::Bytes();
  ++decodes_;
  TESSRA_TRY(platform::Bytes stored, layer.read_stored_block(block));
  const uint64_t n = block.raw_len;
  bool decoded = false;
  if (n != 0 && n <= kMaxHeldBuffer) {
    // Reused only when nothing handed out still points into it.
    if (!buf_ || buf_.use_count() != 1 || capacity_ < n) {
      buf_.reset();
      capacity_ = 0;
      try {
        buf_ = std::make_shared_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
        capacity_ = n;
      } catch (const std::bad_alloc&) {
      }
    }
    if (buf_ && codec::decompress_exact_into(block.codec, stored.span(), {buf_.get(), static_cast<size_t>(n)})) {
      bytes_ = platform::Bytes(buf_, buf_.get(), static_cast<size_t>(n));
      decoded = true;
    }
  }
  if (!decoded) {
    // Not what the block table says, or too large to hold: decoded on its
    // own, it tells how.
    TESSRA_TRY(platform::Bytes raw, layer.decode_stored_block(block, stored));
    bytes_ = std::move(raw);
  }
  layer_ = layer.shared_path();
  block_id_ = block.block_id;
  return bytes_;
}

}  // namespace tessra::file
