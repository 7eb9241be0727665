#include "tessra/src/delta/cache.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "platform/src/checked.hpp"
#include "tessra/src/codec.hpp"

namespace tessra::delta::cache {

namespace {

using error::Error;
using error::fail;

uint64_t unit_weigher(const uint64_t&) { return 1; }

// The most bytes a zstd frame header takes.
constexpr size_t kFrameHeadMax = 18;

// The stored bytes to read next for a decoder that has made `decoded` bytes
// from `consumed` to reach `need`: the rest at the ratio so far (half the
// raw length before any), a little more, to the end of its slab.
uint64_t stored_estimate(uint64_t decoded, uint64_t consumed, uint64_t need) {
  const uint64_t left = need > decoded ? need - decoded : 0;
  const double ratio = decoded == 0 ? 0.5 : std::min(1.0, double(consumed) / double(decoded));
  const uint64_t want = consumed + static_cast<uint64_t>(double(left) * ratio * 1.125) + (uint64_t{128} << 10);
  return (want + kSlabSize - 1) / kSlabSize * kSlabSize - consumed;
}

std::string range_text(uint64_t start, uint64_t end) {
  return std::to_string(start) + ".." + std::to_string(end);
}

}  // namespace

IoCache::IoCache(uint64_t slab_capacity)
    : slab_cache_(slab_capacity, &block_weigher), size_cache_(kSizeCacheEntries, &unit_weigher) {}

namespace {

// `e` under the heading `what`; a conflict (the object was replaced since it
// was opened) passes unchanged.
Error headed(std::string_view what, const Error& e) {
  if (e.is_conflict()) return e;
  return Error::storage(std::string(what) + e.to_string());
}

}  // namespace

Result<uint64_t> IoCache::fetch_size(const storage::Storage& storage) { return storage.size(); }

Result<platform::Bytes> IoCache::fetch_slab(const storage::Storage& storage, uint64_t start, uint64_t end) {
  TESSRA_TRY(platform::Bytes bytes, storage.read_range(start, end));
  if (bytes.size() != end - start) {
    return fail(Error::storage("short read of range " + range_text(start, end) + ": got " +
                               std::to_string(bytes.size()) + " bytes"));
  }
  return bytes;
}

Result<uint64_t> IoCache::object_size(std::string_view path, const storage::Storage& storage) {
  auto size = size_cache_.get_or_load(CacheKeyView{path, 0}, [&] { return fetch_size(storage); });
  if (!size) return fail(headed("size fetch failed: ", size.error()));
  return *size;
}

Result<platform::Bytes> IoCache::load_slab(std::string_view path, const storage::Storage& storage,
                                           uint64_t index) {
  TESSRA_TRY(uint64_t size, object_size(path, storage));
  // index < size / kSlabSize + 1, so the products below cannot overflow.
  if (index >= size / kSlabSize + (size % kSlabSize != 0)) {
    Error inner = Error::storage("slab " + std::to_string(index) + " lies past the end of the object (" +
                                 std::to_string(size) + " bytes)");
    return fail(Error::storage("io slab load failed: " + inner.to_string()));
  }
  const uint64_t start = index * kSlabSize;
  const uint64_t end = std::min(size, start + kSlabSize);
  auto slab = slab_cache_.get_or_load(CacheKeyView{path, index}, [&] { return fetch_slab(storage, start, end); });
  if (!slab) return fail(headed("io slab load failed: ", slab.error()));
  return *slab;
}

Result<void> IoCache::check_range(std::string_view path, const storage::Storage& storage, uint64_t start,
                                  uint64_t end) {
  if (end < start) return fail(Error::storage("invalid byte range " + range_text(start, end)));
  if (start == end) return {};
  TESSRA_TRY(uint64_t size, object_size(path, storage));
  if (end > size) {
    return fail(Error::storage("byte range " + range_text(start, end) + " exceeds the object size " +
                               std::to_string(size)));
  }
  return {};
}

Result<std::vector<platform::Bytes>> IoCache::read_pieces(std::string_view path, const storage::Storage& storage,
                                                          uint64_t start, uint64_t end, bool side_by_side) {
  std::vector<platform::Bytes> pieces;
  TESSRA_TRY_VOID(check_range(path, storage, start, end));
  if (start == end) return pieces;
  const uint64_t first = start / kSlabSize;
  const uint64_t last = (end - 1) / kSlabSize;
  pieces.reserve(last - first + 1);
  for (uint64_t window = first; window <= last; window += kSlabLoadsAtOnce) {
    const uint64_t n = std::min(last - window + 1, kSlabLoadsAtOnce);
    std::vector<Result<platform::Bytes>> slabs;
    if (n == 1 || !side_by_side) {
      for (uint64_t k = 0; k < n; ++k) {
        slabs.push_back(load_slab(path, storage, window + k));
        if (!slabs.back()) break;
      }
    } else {
      slabs = load_slabs(path, storage, window, n);
    }
    for (uint64_t k = 0; k < slabs.size(); ++k) {
      if (!slabs[k]) return fail(std::move(slabs[k]).error());
      const uint64_t i = window + k;
      const uint64_t base = i * kSlabSize;
      const uint64_t from = std::max(start, base) - base;
      const uint64_t to = std::min(end, base + kSlabSize) - base;
      if (to > slabs[k]->size()) {
        return fail(Error::storage("byte range " + range_text(start, end) + " exceeds slab " + std::to_string(i) +
                                   " of " + std::to_string(slabs[k]->size()) + " bytes"));
      }
      pieces.push_back(slabs[k]->slice(from, to - from));
    }
  }
  return pieces;
}

Result<platform::Bytes> IoCache::read_range(std::string_view path, const storage::Storage& storage, uint64_t start,
                                            uint64_t end) {
  if (end < start) return fail(Error::storage("invalid byte range " + range_text(start, end)));
  if (start == end) return platform::Bytes();
  TESSRA_TRY(uint64_t size, object_size(path, storage));
  if (end > size) {
    return fail(Error::storage("byte range " + range_text(start, end) + " exceeds the object size " +
                               std::to_string(size)));
  }
  const uint64_t first = start / kSlabSize;
  const uint64_t last = (end - 1) / kSlabSize;

  if (first == last) {
    TESSRA_TRY(platform::Bytes slab, load_slab(path, storage, first));
    const uint64_t base = first * kSlabSize;
    if (end - base > slab.size()) {
      return fail(Error::storage("byte range " + range_text(start, end) + " exceeds slab " +
                                 std::to_string(first) + " of " + std::to_string(slab.size()) + " bytes"));
    }
    return slab.slice(start - base, end - start);
  }

  platform::ByteBuffer buf;
  if (!buf.allocate(end - start)) {
    return fail(Error::storage("cannot allocate " + std::to_string(end - start) + " bytes for range " +
                               range_text(start, end)));
  }
  uint64_t filled = 0;
  for (uint64_t window = first; window <= last; window += kSlabLoadsAtOnce) {
    const uint64_t n = std::min(last - window + 1, kSlabLoadsAtOnce);
    std::vector<Result<platform::Bytes>> slabs = load_slabs(path, storage, window, n);
    for (uint64_t k = 0; k < slabs.size(); ++k) {
      // The lowest failed slab decides, as if the slabs were read in order.
      if (!slabs[k]) return fail(std::move(slabs[k]).error());
      const platform::Bytes& slab = *slabs[k];
      const uint64_t i = window + k;
      const uint64_t base = i * kSlabSize;
      const uint64_t from = std::max(start, base) - base;
      const uint64_t to = std::min(end, base + kSlabSize) - base;
      if (to > slab.size()) {
        return fail(Error::storage("byte range " + range_text(start, end) + " exceeds slab " + std::to_string(i) +
                                   " of " + std::to_string(slab.size()) + " bytes"));
      }
      std::memcpy(buf.data() + filled, slab.data() + from, to - from);
      filled += to - from;
    }
  }
  return std::move(buf).freeze(filled);
}

std::vector<Result<platform::Bytes>> IoCache::load_slabs(std::string_view path, const storage::Storage& storage,
                                                         uint64_t first, uint64_t count) {
  std::vector<Result<platform::Bytes>> slabs;
  if (storage.staging_dir()) {
    // A local file: a slab read is a copy from the page cache, quicker on
    // this thread than on one that must first be started and scheduled
    // beside the workers decoding other blocks. Up to the first failure.
    slabs.reserve(count);
    for (uint64_t k = 0; k < count; ++k) {
      slabs.push_back(guarded_load_slab(path, storage, first + k));
      if (!slabs.back()) break;
    }
    return slabs;
  }
  slabs.resize(count);
  // Slabs after the first are requested on threads of their own, this thread
  // loads the first, then waits for the others. They are requests in flight,
  // not work: the pool's workers may all be waiting for this very range (as
  // readers of its block), and a slab load waits for nothing but storage.
  std::vector<std::future<Result<platform::Bytes>>> others;
  try {
    others.reserve(count - 1);
    for (uint64_t k = 1; k < count; ++k) {
      others.push_back(std::async(std::launch::async, [this, path, &storage, i = first + k] {
        return guarded_load_slab(path, storage, i);
      }));
    }
  } catch (const std::exception&) {
    // No thread to be had: the rest load on this one.
  }
  slabs[0] = guarded_load_slab(path, storage, first);
  for (uint64_t k = 1; k < count; ++k) {
    slabs[k] = k - 1 < others.size() ? others[k - 1].get() : guarded_load_slab(path, storage, first + k);
  }
  return slabs;
}

Result<platform::Bytes> IoCache::guarded_load_slab(std::string_view path, const storage::Storage& storage,
                                                   uint64_t index) {
  try {
    return load_slab(path, storage, index);
  } catch (...) {
    return fail(Error::storage("io slab load failed for want of memory"));
  }
}

void IoCache::invalidate_path(std::string_view path) {
  size_cache_.invalidate_path(path);
  slab_cache_.invalidate_path(path);
}

DeltaCache::DeltaCache(uint64_t block_capacity, uint64_t slab_capacity)
    : block_cache_(block_capacity, &block_weigher) {
  if (slab_capacity != 0) io_cache_.emplace(slab_capacity);
}

Result<platform::Bytes> DeltaCache::fetch_block(std::string_view path, const block::BlockMeta& block,
                                                const storage::Storage& storage, bool through_slabs) {
  const uint64_t start = block.offset;
  auto end = platform::checked_add<uint64_t>(block.offset, block.stored_len);
  if (!end) {
    return fail(Error::storage("block " + std::to_string(block.block_id) + " range overflows: offset " +
                               std::to_string(block.offset) + ", length " + std::to_string(block.stored_len)));
  }
  platform::Bytes stored;
  if (io_cache_ && !through_slabs) {
    // One read of the whole range, failing as the slabs' first read would.
    auto direct = storage.read_range(start, *end);
    if (!direct) return fail(headed("io slab load failed: ", direct.error()));
    if (direct->size() != block.stored_len) {
      Error inner = Error::storage("short read of range " + std::to_string(start) + ".." + std::to_string(*end) +
                                   ": got " + std::to_string(direct->size()) + " bytes");
      return fail(Error::storage("io slab load failed: " + inner.to_string()));
    }
    stored = std::move(*direct);
  }
  if (!stored.data() && io_cache_) {
    TESSRA_TRY(stored, io_cache_->read_range(path, storage, start, *end));
  } else if (!stored.data()) {
    TESSRA_TRY(stored, storage.read_range(start, *end));
    if (stored.size() != block.stored_len) {
      return fail(Error::storage("short read of block " + std::to_string(block.block_id) + ": expected " +
                                 std::to_string(block.stored_len) + " bytes, got " + std::to_string(stored.size())));
    }
  }
  return stored;
}

Result<platform::Bytes> DeltaCache::decode_block(const block::BlockMeta& block, const platform::Bytes& stored,
                                                 uint64_t need, bool* prefix) {
  if (!block.codec) return stored;
  try {
    if (need < block.raw_len) {
      return codec::decompress_prefix_by_id(block.codec, stored.span(), block.raw_len, need, prefix);
    }
    return codec::decompress_by_id(block.codec, stored.span(), block.raw_len);
  } catch (const std::exception& e) {
    return fail(Error::storage(std::string("decompression task failed: ") + e.what()));
  }
}

Result<platform::Bytes> DeltaCache::load_block(std::string_view path, const block::BlockMeta& block,
                                               const storage::Storage& storage, uint64_t need, bool through_slabs,
                                               bool* prefix) {
  TESSRA_TRY(platform::Bytes stored, fetch_block(path, block, storage, through_slabs));
  return decode_block(block, stored, need, prefix);
}

Result<platform::Bytes> DeltaCache::read_stored(std::string_view path, const block::BlockMeta& block,
                                                const storage::Storage& storage) {
  return ConcurrentCache<platform::Bytes>::run([&] { return fetch_block(path, block, storage, false); });
}

Result<platform::Bytes> DeltaCache::decode_stored(const block::BlockMeta& block, const platform::Bytes& stored) {
  return ConcurrentCache<platform::Bytes>::run([&] { return decode_block(block, stored, block.raw_len); });
}

Result<platform::Bytes> DeltaCache::get_or_load(std::string_view path, const block::BlockMeta& block,
                                                const storage::Storage& storage) {
  return block_cache_.get_or_load(CacheKeyView{path, block.block_id},
                                  [&] { return load_block(path, block, storage, block.raw_len, true); });
}

Result<std::vector<platform::Bytes>> DeltaCache::read_stored_pieces(std::string_view path,
                                                                    const block::BlockMeta& block,
                                                                    const storage::Storage& storage) {
  auto end = platform::checked_add<uint64_t>(block.offset, block.stored_len);
  if (!end) {
    return fail(Error::storage("block " + std::to_string(block.block_id) + " range overflows: offset " +
                               std::to_string(block.offset) + ", length " + std::to_string(block.stored_len)));
  }
  if (io_cache_) return io_cache_->read_pieces(path, storage, block.offset, *end);
  TESSRA_TRY(platform::Bytes stored, storage.read_range(block.offset, *end));
  if (stored.size() != block.stored_len) {
    return fail(Error::storage("short read of block " + std::to_string(block.block_id) + ": expected " +
                               std::to_string(block.stored_len) + " bytes, got " + std::to_string(stored.size())));
  }
  std::vector<platform::Bytes> pieces;
  pieces.push_back(std::move(stored));
  return pieces;
}

namespace {

// A cached block prefix: the decoder that made it, kept to go on, or the
// whole block where the frame does not decode in steps.
struct PrefixBlock {
  std::mutex mu;  // one step at a time
  std::unique_ptr<codec::ZstdPrefix> decoder;
  platform::Bytes whole;

  // Owned by `self` either way: prefix_of finds the state again.
  platform::Bytes bytes(const std::shared_ptr<PrefixBlock>& self) const {
    if (!decoder) return platform::Bytes(self, whole.data(), whole.size());
    return platform::Bytes(self, decoder->data(), decoder->decoded());
  }
  uint64_t weight() const { return decoder ? decoder->footprint() : whole.size(); }
};

// The state behind a value cached under a prefix key: those values are only
// ever made by PrefixBlock::bytes.
std::shared_ptr<PrefixBlock> prefix_of(const platform::Bytes& b) {
  return std::static_pointer_cast<PrefixBlock>(std::const_pointer_cast<void>(b.owner()));
}

// Whether a cached value was made from `state` (not from a later load of
// its key).
auto made_from(const std::shared_ptr<PrefixBlock>& state) {
  return [&state](const platform::Bytes& b) { return b.owner() == state; };
}

// Whether a decoder that has made all of the block's content also used all
// of its stored bytes, as a whole decode requires.
bool ends_with_block(const codec::ZstdPrefix& decoder, const block::BlockMeta& block) {
  return decoder.decoded() < block.raw_len || decoder.consumed() == block.stored_len;
}

}  // namespace

Result<platform::Bytes> DeltaCache::read_block(std::string_view path, const block::BlockMeta& block,
                                               const storage::Storage& storage, uint64_t need, bool keep,
                                               bool* prefix) {
  if (prefix) *prefix = false;
  if (auto whole = block_cache_.get(CacheKeyView{path, block.block_id})) return std::move(*whole);
  // A prefix decoded to the block's end is the whole block: not loaded twice.
  if (codec::decodes_prefix(block.codec)) {
    if (auto part = block_cache_.get(CacheKeyView{path, (uint64_t{1} << 32) | block.block_id});
        part && part->size() >= block.raw_len) {
      return std::move(*part);
    }
  }
  if (codec::decodes_prefix(block.codec) && need < block.raw_len && keep) {
    return read_prefix(path, block, storage, need, prefix);
  }
  // A prefix saves decoding only when it stops well before the block's end.
  if (codec::decodes_prefix(block.codec) && need < block.raw_len && block.raw_len - need >= kMinPrefixSaving) {
    const CacheKeyView key{path, (uint64_t{1} << 32) | block.block_id};
    if (auto part = block_cache_.get(key); part && part->size() >= need) {
      if (prefix) *prefix = prefix_of(*part)->decoder != nullptr && part->size() < block.raw_len;
      return std::move(*part);
    }
    return ConcurrentCache<platform::Bytes>::run([&] { return load_block(path, block, storage, need, false, prefix); });
  }
  if (!keep) {
    return ConcurrentCache<platform::Bytes>::run([&] { return load_block(path, block, storage, block.raw_len, false); });
  }
  return get_or_load(path, block, storage);
}

Result<bool> DeltaCache::start_prefix(std::string_view path, const block::BlockMeta& block,
                                      const storage::Storage& storage, std::unique_ptr<codec::ZstdPrefix>& decoder,
                                      uint64_t need) {
  const uint64_t start = block.offset;
  auto end = platform::checked_add<uint64_t>(block.offset, block.stored_len);
  if (!end) {
    return fail(Error::storage("block " + std::to_string(block.block_id) + " range overflows: offset " +
                               std::to_string(block.offset) + ", length " + std::to_string(block.stored_len)));
  }
  std::vector<platform::Bytes> pieces;
  if (io_cache_) {
    // The range is checked as a whole read would; its slabs are read as the
    // decoder gets to them.
    TESSRA_TRY_VOID(io_cache_->check_range(path, storage, start, *end));
    const uint64_t first = std::min(block.stored_len, stored_estimate(0, 0, need));
    TESSRA_TRY(pieces, io_cache_->read_pieces(path, storage, start, start + first, false));
  } else {
    TESSRA_TRY(pieces, read_stored_pieces(path, block, storage));
  }
  // The frame header, which the first piece may cut.
  std::vector<uint8_t> head;
  for (const auto& piece : pieces) {
    if (head.size() >= kFrameHeadMax) break;
    const size_t take = std::min<size_t>(piece.size(), kFrameHeadMax - head.size());
    head.insert(head.end(), piece.data(), piece.data() + take);
  }
  decoder = codec::ZstdPrefix::start(head, block.raw_len);
  if (!decoder) return false;
  const auto step = decoder->extend(0, pieces, need);
  if (step != codec::ZstdPrefix::Step::NeedInput || !io_cache_) return step == codec::ZstdPrefix::Step::Done;
  return decode_on(path, block, storage, *decoder, need);
}

Result<bool> DeltaCache::decode_on(std::string_view path, const block::BlockMeta& block,
                                   const storage::Storage& storage, codec::ZstdPrefix& decoder, uint64_t need) {
  using Step = codec::ZstdPrefix::Step;
  if (!io_cache_) {
    TESSRA_TRY(std::vector<platform::Bytes> stored, read_stored_pieces(path, block, storage));
    return decoder.extend(0, stored, need) == Step::Done;
  }
  uint64_t last_from = UINT64_MAX, extra = 0;
  for (;;) {
    const uint64_t from = decoder.consumed();
    if (from >= block.stored_len) return decoder.extend(from, {}, need) == Step::Done;
    // A range that brought no progress is widened.
    if (from == last_from) extra = 2 * extra + kSlabSize;
    last_from = from;
    const uint64_t ahead = stored_estimate(decoder.decoded(), from, need) + extra;
    const uint64_t to = block.stored_len - from <= ahead ? block.stored_len : from + ahead;
    // offset + stored_len was checked when the decoder started.
    TESSRA_TRY(std::vector<platform::Bytes> pieces,
               io_cache_->read_pieces(path, storage, block.offset + from, block.offset + to, false));
    const Step step = decoder.extend(from, pieces, need);
    if (step != Step::NeedInput) return step == Step::Done;
    // A frame cut short by the block's end fails as a whole decode would.
    if (to == block.stored_len) return false;
  }
}

Result<platform::Bytes> DeltaCache::read_prefix(std::string_view path, const block::BlockMeta& block,
                                                const storage::Storage& storage, uint64_t need, bool* prefix) {
  // Block numbers are 32-bit: prefixes are keyed above them.
  const CacheKeyView key{path, (uint64_t{1} << 32) | block.block_id};
  std::optional<platform::Bytes> part = block_cache_.get(key);
  if (!part) {
    auto loaded = block_cache_.get_or_load(key, [&]() -> Result<platform::Bytes> {
      auto state = std::make_shared<PrefixBlock>();
      TESSRA_TRY(bool done, start_prefix(path, block, storage, state->decoder, need));
      if (!done || !ends_with_block(*state->decoder, block)) {
        // Decoded whole, as the codec would without prefixes, errors and all.
        state->decoder.reset();
        TESSRA_TRY(state->whole, load_block(path, block, storage, block.raw_len, true));
      }
      return state->bytes(state);
    });
    if (!loaded) return loaded;
    part = std::move(*loaded);
    // Weighed now that it is stored (as its bytes' length until then).
    const auto state = prefix_of(*part);
    std::lock_guard lock(state->mu);
    block_cache_.update(key, state->bytes(state), state->weight(), made_from(state));
  }
  const auto state = prefix_of(*part);
  if (part->size() < need) {
    std::lock_guard lock(state->mu);
    if (state->decoder && state->decoder->decoded() < need) {
      auto extended = ConcurrentCache<bool>::run([&] { return decode_on(path, block, storage, *state->decoder, need); });
      if (!extended) return fail(std::move(extended).error());
      if (!*extended || !ends_with_block(*state->decoder, block)) {
        // The rest of the frame fails: the whole block's decode says how.
        return ConcurrentCache<platform::Bytes>::run(
            [&] { return load_block(path, block, storage, block.raw_len, true); });
      }
      block_cache_.update(key, state->bytes(state), state->weight(), made_from(state));
    }
    part = state->bytes(state);
  }
  if (prefix) *prefix = state->decoder != nullptr && part->size() < block.raw_len;
  return std::move(*part);
}

DeltaCache::Claim DeltaCache::open_version(std::string_view path, const std::string& version) {
  if (version.empty()) return Claim();
  std::lock_guard lock(versions_mu_);
  auto it = versions_.find(path);
  if (it == versions_.end()) {
    auto generation = std::make_shared<std::atomic<uint64_t>>(0);
    versions_.emplace(std::string(path), Seen{version, generation});
    return Claim(std::move(generation), 0);
  }
  Seen& seen = it->second;
  if (seen.version != version) {
    // Claims lapse first: an old layer never takes what the new one loads.
    seen.generation->fetch_add(1, std::memory_order_acq_rel);
    invalidate_path(path);
    seen.version = version;
  }
  return Claim(seen.generation, seen.generation->load(std::memory_order_acquire));
}

void DeltaCache::invalidate_path(std::string_view path) {
  block_cache_.invalidate_path(path);
  if (io_cache_) io_cache_->invalidate_path(path);
}

}  // namespace tessra::delta::cache
