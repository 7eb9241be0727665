#include "tessra/src/delta/cache.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <vector>

#include "platform/src/checked.hpp"
#include "tessra/src/codec.hpp"

namespace tessra::delta::cache {

namespace {

using error::Error;
using error::fail;

uint64_t unit_weigher(const uint64_t&) { return 1; }

std::string range_text(uint64_t start, uint64_t end) {
  return std::to_string(start) + ".." + std::to_string(end);
}

}  // namespace

IoCache::IoCache(uint64_t slab_capacity)
    : slab_cache_(slab_capacity, &block_weigher), size_cache_(kSizeCacheEntries, &unit_weigher) {}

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
  if (!size) return fail(Error::storage("size fetch failed: " + size.error().to_string()));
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
  if (!slab) return fail(Error::storage("io slab load failed: " + slab.error().to_string()));
  return *slab;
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
    for (uint64_t k = 0; k < n; ++k) {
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
  std::vector<Result<platform::Bytes>> slabs(count);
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
    if (!direct) return fail(Error::storage("io slab load failed: " + direct.error().to_string()));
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
                                                 uint64_t need) {
  if (!block.codec) return stored;
  try {
    if (need < block.raw_len) return codec::decompress_prefix_by_id(block.codec, stored.span(), block.raw_len, need);
    return codec::decompress_by_id(block.codec, stored.span(), block.raw_len);
  } catch (const std::exception& e) {
    return fail(Error::storage(std::string("decompression task failed: ") + e.what()));
  }
}

Result<platform::Bytes> DeltaCache::load_block(std::string_view path, const block::BlockMeta& block,
                                               const storage::Storage& storage, uint64_t need, bool through_slabs) {
  TESSRA_TRY(platform::Bytes stored, fetch_block(path, block, storage, through_slabs));
  return decode_block(block, stored, need);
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

Result<platform::Bytes> DeltaCache::read_block(std::string_view path, const block::BlockMeta& block,
                                               const storage::Storage& storage, uint64_t need, bool keep) {
  if (auto whole = block_cache_.get(CacheKeyView{path, block.block_id})) return std::move(*whole);
  // A prefix saves decoding only when it stops well before the block's end.
  if (codec::decodes_prefix(block.codec) && need < block.raw_len && block.raw_len - need >= kMinPrefixSaving) {
    // Block numbers are 32-bit: prefixes are keyed above them.
    const CacheKeyView prefix{path, (uint64_t{1} << 32) | block.block_id};
    if (auto part = block_cache_.get(prefix); part && part->size() >= need) return std::move(*part);
    auto load = [&] { return load_block(path, block, storage, need, keep); };
    if (!keep) return ConcurrentCache<platform::Bytes>::run(load);
    auto part = block_cache_.get_or_load(prefix, load);
    // A failed prefix load failed as the whole block's would. A shorter
    // prefix (another read's, loaded meanwhile) leaves the whole block to load.
    if (!part || part->size() >= need) return part;
  }
  if (!keep) {
    return ConcurrentCache<platform::Bytes>::run([&] { return load_block(path, block, storage, block.raw_len, false); });
  }
  return get_or_load(path, block, storage);
}

void DeltaCache::invalidate_path(std::string_view path) {
  block_cache_.invalidate_path(path);
  if (io_cache_) io_cache_->invalidate_path(path);
}

}  // namespace tessra::delta::cache
