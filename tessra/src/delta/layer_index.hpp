// Chunk lookup over all committed layers of an array file at once. Per array
// name: the chunk coordinates recorded by its live layers (those from the
// newest deletion of the name up), in order of first appearance, each with
// the entry of the newest layer that records it. Layers put on top extend the
// index; any other change of the layers needs a rebuild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessra/src/delta/immutable.hpp"
#include "tessra/src/delta/mutable.hpp"

namespace tessra::delta {

// A stored chunk entry: layer position, record position in that layer's
// footer, entry position in the record's chunk list.
struct ChunkRef {
  uint32_t layer;
  uint32_t record;
  uint32_t entry;
};

// The record and chunks of one array name. Coordinates point into the
// layers' footers, which stay in place as long as the layers live (moving a
// layer keeps them).
class NameChunks {
 public:
  // The newest layer holding a record of the name, and that record's position
  // in its footer (the record the layer's name index gives).
  uint32_t record_layer() const { return record_layer_; }
  uint32_t record() const { return record_; }
  // Chunk entries of the live records, repeats included.
  uint64_t recorded() const { return recorded_; }
  // True when every chunk coordinate of those records has `rank` axes.
  bool all_of_rank(size_t rank) const { return !mixed_rank_ && (!rank_ || *rank_ == rank); }

  // Distinct coordinates, numbered by first appearance: oldest layer first,
  // then entry position.
  size_t size() const { return slots_.size(); }
  std::span<const uint32_t> coords(size_t slot) const { return slots_[slot].coords; }
  // The first entry with the slot's coordinates in the newest layer holding them.
  const ChunkRef& newest(size_t slot) const { return slots_[slot].newest; }
  std::optional<size_t> find(std::span<const uint32_t> coords) const;

 private:
  friend class LayerIndex;
  struct Slot {
    std::span<const uint32_t> coords;
    ChunkRef newest;
  };
  using SlotMap = std::unordered_map<std::span<const uint32_t>, size_t, detail::CoordsHash, detail::CoordsEq>;

  uint32_t record_layer_ = 0;
  uint32_t record_ = 0;
  uint64_t recorded_ = 0;
  std::optional<size_t> rank_;
  bool mixed_rank_ = false;
  std::vector<Slot> slots_;
  SlotMap where_;
};

class LayerIndex {
 public:
  // Indexes the layers past those already indexed, as put on top of them.
  void extend(std::span<const Layer> layers);
  // Forgets every layer; the next extend indexes all from the oldest.
  void reset();
  // The record and chunks of `name`, or null when no layer records the name.
  const NameChunks* find(std::string_view name) const;

 private:
  void add(const Layer& layer, uint32_t position);

  std::unordered_map<std::string, NameChunks, detail::StringHash, std::equal_to<>> names_;
  size_t indexed_ = 0;
};

}  // namespace tessra::delta
