/*
 * Builds the per-name chunk lookup one layer at a time. extend passes each layer not yet indexed
 * to add, oldest first. add folds that layer's footer records into the NameChunks of each name.
 * Because a newer layer overwrites the record position and the newest entry of a slot, layers must
 * arrive oldest to newest. reset clears everything, so the next extend starts again from the
 * oldest layer.
 */
#include "tessra/src/delta/layer_index.hpp"

namespace tessra::delta {

std::optional<size_t> NameChunks::find(std::span<const uint32_t> coords) const {
  auto it = where_.find(coords);
  if (it == where_.end()) return std::nullopt;
  return it->second;
}

void LayerIndex::extend(std::span<const Layer> layers) {
  // indexed_ counts the layers already folded in. A span holding those same layers plus new ones
  // on top indexes only the new ones; a span no longer than indexed_ indexes nothing.
  for (; indexed_ < layers.size(); ++indexed_) add(layers[indexed_], static_cast<uint32_t>(indexed_));
}

void LayerIndex::reset() {
  names_.clear();
  indexed_ = 0;
}

const NameChunks* LayerIndex::find(std::string_view name) const {
  auto it = names_.find(name);
  return it == names_.end() ? nullptr : &it->second;
}

void LayerIndex::add(const Layer& layer, uint32_t position) {
  const auto& arrays = layer.footer().arrays;
  for (size_t r = 0; r < arrays.size(); ++r) {
    const layout::ArrayMeta& m = arrays[r];
    // Only the record the name resolves to is searched for chunks.
    if (layer.position(m.name) != r) continue;
    auto it = names_.try_emplace(m.name).first;
    // A deletion of the name here: the chunks of older layers belong to a
    // deleted array.
    if (layer.cuts_older(m.name)) it->second = NameChunks{};
    // Set for every resolved record, whether deleted or empty, so record_layer_ ends at the newest
    // layer holding any record of the name.
    it->second.record_layer_ = position;
    it->second.record_ = static_cast<uint32_t>(r);
    const auto& chunks = m.layout.chunks;
    if (m.deleted || chunks.empty()) continue;
    NameChunks& n = it->second;
    n.recorded_ += chunks.size();
    // A layer of rank 2 followed by one of rank 3, or a layer without a uniform rank, sets
    // mixed_rank_, and it stays set until a deletion resets the NameChunks.
    if (auto rank = layer.uniform_rank(r); !rank) {
      n.mixed_rank_ = true;
    } else if (!n.rank_) {
      n.rank_ = rank;
    } else if (*n.rank_ != *rank) {
      n.mixed_rank_ = true;
    }
    // Entry counts fit 32 bits (checked when the layer was opened).
    const ChunkRef base{position, static_cast<uint32_t>(r), 0};
    for (size_t e = 0; e < chunks.size(); ++e) {
      const std::span<const uint32_t> c = chunks[e].coords;
      // New coordinates take slot number slots_.size(), so slot numbers follow the order of first
      // appearance.
      auto [w, inserted] = n.where_.try_emplace(c, n.slots_.size());
      ChunkRef ref = base;
      ref.entry = static_cast<uint32_t>(e);
      if (inserted) {
        n.slots_.push_back(NameChunks::Slot{c, ref});
      } else if (NameChunks::Slot& s = n.slots_[w->second]; s.newest.layer != position) {
        s.newest = ref;
      }
    }
  }
}

}  // namespace tessra::delta
