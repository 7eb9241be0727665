// One entry of a delta's block table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessra::block {

struct BlockMeta {
  uint32_t block_id = 0;
  uint64_t offset = 0;      // of the stored block inside its object
  uint64_t stored_len = 0;  // compressed length
  uint64_t raw_len = 0;     // decompressed length
  std::optional<std::string> codec;  // "lz4", "zstd", or none when stored raw

  friend bool operator==(const BlockMeta&, const BlockMeta&) = default;
};

}  // namespace tessra::block
