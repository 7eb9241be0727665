// Array-file objects put together by hand, for tests that need a layout the
// writer never makes: damaged blocks, unknown codecs, chunks listed in a block
// the table lacks. The object is the stored blocks one after another, then
// the footer.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/src/bytes.hpp"
#include "tessra/src/block.hpp"
#include "tessra/src/footer.hpp"
#include "tessra/src/layout.hpp"

namespace tessra::test_support {

class ObjectBuilder {
 public:
  // Starts a record; the chunks listed next belong to it. Dimensions are
  // named "dim0", "dim1", ...
  ObjectBuilder& array(std::string name, dtype::DType dtype, std::vector<uint32_t> shape,
                       std::vector<uint32_t> chunk_shape) {
    layout::ArrayMeta m;
    m.name = std::move(name);
    m.dtype = dtype;
    for (size_t i = 0; i < shape.size(); ++i) m.layout.dim_names.push_back("dim" + std::to_string(i));
    m.layout.shape = std::move(shape);
    m.layout.chunk_shape = std::move(chunk_shape);
    footer_.arrays.push_back(std::move(m));
    return *this;
  }

  // Appends `stored` as a block's bytes and records it in the block table
  // under `id` (which chunks need not name) with `raw_len` and `codec`.
  ObjectBuilder& block(uint32_t id, std::span<const uint8_t> stored, uint64_t raw_len,
                       std::optional<std::string> codec) {
    footer_.blocks.push_back(block::BlockMeta{id, bytes_.size(), stored.size(), raw_len, std::move(codec)});
    bytes_.insert(bytes_.end(), stored.begin(), stored.end());
    return *this;
  }

  // Lists a chunk of the last record at [offset, offset + len) of block `id`.
  ObjectBuilder& chunk(std::vector<uint32_t> coords, uint32_t id, uint32_t offset, uint32_t len) {
    footer_.arrays.back().layout.chunks.push_back(layout::ChunkEntry{std::move(coords), id, offset, len});
    return *this;
  }

  // The whole object: blocks, then the serialized footer. Empty when the
  // footer cannot be serialized.
  platform::Bytes build() const {
    auto tail = footer_.serialize();
    if (!tail) return platform::Bytes();
    std::vector<uint8_t> obj = bytes_;
    obj.insert(obj.end(), tail->begin(), tail->end());
    return platform::Bytes(std::move(obj));
  }

 private:
  footer::Footer footer_;
  std::vector<uint8_t> bytes_;
};

}  // namespace tessra::test_support
