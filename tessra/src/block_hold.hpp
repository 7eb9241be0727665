// The block a reader of many small regions decoded last, kept outside the
// block cache for its next region. A read across many datasets that together
// hold more than the cache would otherwise fill the cache with blocks it
// reads once and evict them again; it decodes each block once per reader into
// a buffer that serves block after block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/src/bytes.hpp"
#include "tessra/src/block.hpp"
#include "tessra/src/delta/delta_fwd.hpp"
#include "tessra/src/error.hpp"

namespace tessra::file {

class BlockHold {
 public:
  BlockHold() = default;
  BlockHold(const BlockHold&) = delete;
  BlockHold& operator=(const BlockHold&) = delete;

  // The decoded bytes of `block` of `layer`: the held ones when they are that
  // block's, else the block read past the caches and decoded (into the held
  // buffer when it is free and the block decodes to exactly its raw length),
  // with the results and errors a read of the block through the cache gives.
  error::Result<platform::Bytes> get(const delta::Delta<delta::DeltaImmutable>& layer,
                                     const block::BlockMeta& block);

  // Blocks decoded so far (held ones served again do not count).
  uint64_t decodes() const { return decodes_; }

 private:
  std::shared_ptr<const std::string> layer_;  // identity of the layer the bytes are of
  uint32_t block_id_ = 0;
  platform::Bytes bytes_;
  std::shared_ptr<uint8_t[]> buf_;
  uint64_t capacity_ = 0;
  uint64_t decodes_ = 0;
};

}  // namespace tessra::file
