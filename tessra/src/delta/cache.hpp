// Read caches of committed array-file objects: decompressed blocks keyed by
// (object path, block number), and optionally raw 1 MiB slabs and object sizes.
// A load runs on the thread that asked for it (the slabs of one range are
// requested side by side, or one after another from a local file);
// concurrent requests for one key wait for the one load in progress instead
// of loading again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/src/bytes.hpp"
#include "tessra/src/block.hpp"
#include "tessra/src/codec.hpp"
#include "tessra/src/error.hpp"
#include "tessra/src/storage.hpp"

namespace tessra::delta::cache {

using error::Result;

inline constexpr uint64_t kSlabSize = 1048576;
inline constexpr uint64_t kSizeCacheEntries = 1024;
// The most slabs of one range read from storage at once.
inline constexpr uint64_t kSlabLoadsAtOnce = 8;
// A block is decoded in part, and cached as a prefix, only when that leaves
// at least this many bytes undecoded.
inline constexpr uint64_t kMinPrefixSaving = 262144;

// A cache key: an object path and a number inside that object (block number,
// slab index, or 0 for the object's size).
struct CacheKey {
  std::string path;
  uint64_t index = 0;
};

struct CacheKeyView {
  std::string_view path;
  uint64_t index = 0;
};

struct CacheKeyHash {
  using is_transparent = void;
  size_t operator()(const CacheKeyView& k) const {
    size_t h = std::hash<std::string_view>{}(k.path);
    return h ^ (std::hash<uint64_t>{}(k.index) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
  size_t operator()(const CacheKey& k) const { return (*this)(CacheKeyView{k.path, k.index}); }
};

struct CacheKeyEq {
  using is_transparent = void;
  static CacheKeyView view(const CacheKey& k) { return {k.path, k.index}; }
  static CacheKeyView view(const CacheKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    CacheKeyView x = view(a), y = view(b);
    return x.index == y.index && x.path == y.path;
  }
};

// The weight of a byte-string entry: its length, capped at 2^32 - 1.
inline uint64_t block_weigher(const platform::Bytes& b) {
  return b.size() > 0xFFFFFFFFull ? 0xFFFFFFFFull : b.size();
}

// A thread-safe cache with a bound on the total weight of its entries (least
// recently used entries are evicted first) and load coalescing: one load per
// key runs on the thread that asked first; every other request for the key
// waits for it and shares its outcome. A failed load stores nothing.
template <class V>
class ConcurrentCache {
 public:
  using Weigher = uint64_t (*)(const V&);

  ConcurrentCache(uint64_t capacity, Weigher weigher) : capacity_(capacity), weigher_(weigher) {}
  ConcurrentCache(const ConcurrentCache&) = delete;
  ConcurrentCache& operator=(const ConcurrentCache&) = delete;

  // The present value of `key`, if any; marks it recently used.
  std::optional<V> get(CacheKeyView key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || !it->second.entry) return std::nullopt;
    touch(it->second);
    return it->second.entry->value;
  }

  // The value of `key`, loaded with `load()` (returning Result<V>) when absent.
  template <class F>
  Result<V> get_or_load(CacheKeyView key, F&& load) {
    std::shared_ptr<Inflight> mine;
    {
      std::unique_lock lock(mu_);
      auto it = map_.find(key);
      if (it != map_.end()) {
        Slot& slot = it->second;
        if (slot.entry) {
          touch(slot);
          return slot.entry->value;
        }
        std::shared_ptr<Inflight> theirs = slot.inflight;
        ++theirs->waiters;
        lock.unlock();
        try {
          return theirs->future.get();
        } catch (const std::bad_alloc&) {
          return error::fail(error::Error::storage("cache load failed for want of memory"));
        }
      }
      mine = std::make_shared<Inflight>();
      auto [pos, _] = map_.emplace(CacheKey{std::string(key.path), key.index}, Slot{});
      try {
        by_path_[pos->first.path].insert(key.index);
      } catch (...) {
        map_.erase(pos);  // never a slot that invalidate_path cannot find
        throw;
      }
      pos->second.inflight = mine;
    }

    Result<V> result = run(std::forward<F>(load));

    {
      // Evicted values are released after the lock.
      std::vector<Entry> dropped;
      std::lock_guard lock(mu_);
      auto it = map_.find(key);
      // Absent or another load's slot: the key was invalidated meanwhile, and
      // what this load read must not be stored.
      if (it != map_.end() && it->second.inflight == mine) {
        bool stored = false;
        try {
          stored = result && store(it, *result, dropped);
        } catch (const std::bad_alloc&) {
          // No memory to keep it: handed out only.
        }
        if (stored) {
          it->second.inflight.reset();
        } else {
          erase_slot(it);
        }
      }
    }
    // The waiters learn the outcome whatever happens here.
    try {
      mine->promise.set_value(result);
    } catch (const std::bad_alloc&) {
      mine->promise.set_exception(std::current_exception());
    }
    return result;
  }

  // Replaces the present value of `key` with `value` of `weight`, evicting
  // the least recently used others to stay within the capacity; drops the
  // entry when it outweighs the whole capacity. Nothing when absent, or when
  // `same(present value)` says it is not the value this one follows from
  // (the key was invalidated and loaded again meanwhile).
  template <class Same>
  void update(CacheKeyView key, const V& value, uint64_t weight, Same&& same) {
    std::vector<Entry> dropped;
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || !it->second.entry || !same(std::as_const(it->second.entry->value))) return;
    Entry& e = *it->second.entry;
    weight_ -= e.weight;
    if (weight > capacity_) {
      lru_.erase(e.lru);
      dropped.push_back(std::move(e));
      erase_slot(it);
      return;
    }
    touch(it->second);
    dropped.push_back(Entry{std::exchange(e.value, value), e.weight, e.lru});
    e.weight = weight;
    weight_ += weight;
    evict_to_fit(0, dropped);
  }

  // Drops every entry of `path`; loads of it now in progress store nothing.
  void invalidate_path(std::string_view path) {
    std::lock_guard lock(mu_);
    auto p = by_path_.find(path);
    if (p == by_path_.end()) return;
    for (uint64_t index : p->second) {
      auto it = map_.find(CacheKeyView{path, index});
      if (it == map_.end()) continue;
      if (it->second.entry) {
        weight_ -= it->second.entry->weight;
        lru_.erase(it->second.entry->lru);
      }
      map_.erase(it);
    }
    by_path_.erase(p);
  }

  // load(), an exception turned into an error.
  template <class F>
  static Result<V> run(F&& load) {
    try {
      return std::forward<F>(load)();
    } catch (const std::bad_alloc&) {
      return error::fail(error::Error::storage("cache load failed for want of memory"));
    } catch (const std::exception& e) {
      return error::fail(error::Error::storage(std::string("cache load failed: ") + e.what()));
    } catch (...) {
      return error::fail(error::Error::storage("cache load failed: unknown failure"));
    }
  }

  uint64_t capacity() const { return capacity_; }
  uint64_t weighted_size() const {
    std::lock_guard lock(mu_);
    return weight_;
  }
  size_t entry_count() const {
    std::lock_guard lock(mu_);
    return lru_.size();
  }
  // How many requests have joined the load of `key` now in progress.
  size_t waiters(CacheKeyView key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    return it == map_.end() || !it->second.inflight ? 0 : it->second.inflight->waiters;
  }
  bool contains(CacheKeyView key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    return it != map_.end() && it->second.entry.has_value();
  }

 private:
  struct Inflight {
    std::promise<Result<V>> promise;
    std::shared_future<Result<V>> future = promise.get_future().share();
    size_t waiters = 0;  // requests that joined this load; guarded by mu_
  };
  struct Entry {
    V value;
    uint64_t weight;
    typename std::list<const CacheKey*>::iterator lru;
  };
  struct Slot {
    std::optional<Entry> entry;          // present
    std::shared_ptr<Inflight> inflight;  // being loaded
  };
  using Map = std::unordered_map<CacheKey, Slot, CacheKeyHash, CacheKeyEq>;

  void touch(Slot& slot) { lru_.splice(lru_.begin(), lru_, slot.entry->lru); }

  // Removes the slot, and its index from those of its path.
  void erase_slot(typename Map::iterator it) {
    if (auto p = by_path_.find(std::string_view(it->first.path)); p != by_path_.end()) {
      p->second.erase(it->first.index);
      if (p->second.empty()) by_path_.erase(p);
    }
    map_.erase(it);
  }

  // Makes the loaded value present, evicting the least recently used entries
  // to stay within the capacity. A value heavier than the whole capacity is
  // handed out but not kept.
  bool store(typename Map::iterator it, const V& value, std::vector<Entry>& dropped) {
    const uint64_t w = weigher_(value);
    if (w > capacity_) return false;
    evict_to_fit(w, dropped);
    lru_.push_front(&it->first);
    it->second.entry.emplace(Entry{value, w, lru_.begin()});
    weight_ += w;
    return true;
  }

  // Evicts least recently used entries until `extra` more fits, moving their
  // values to `dropped`.
  void evict_to_fit(uint64_t extra, std::vector<Entry>& dropped) {
    while (weight_ + extra > capacity_ && !lru_.empty()) {
      auto victim = map_.find(*lru_.back());
      // First, so that nothing has changed should it fail.
      dropped.push_back(std::move(*victim->second.entry));
      weight_ -= dropped.back().weight;
      lru_.pop_back();
      erase_slot(victim);
    }
  }

  const uint64_t capacity_;
  const Weigher weigher_;
  mutable std::mutex mu_;
  Map map_;
  // The indices of the slots of each path, so that dropping a path visits
  // its slots only (a store flushes after writing every object it caches).
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unordered_set<uint64_t>, PathHash, std::equal_to<>> by_path_;
  std::list<const CacheKey*> lru_;  // present entries, most recent first
  uint64_t weight_ = 0;
};

// The slab level: raw object bytes in 1 MiB slabs, and object sizes.
class IoCache {
 public:
  explicit IoCache(uint64_t slab_capacity);

  // The bytes [start, end) of the object, assembled from its slabs: a view of
  // the slab when the range lies in one slab, else one copy, its slabs
  // requested up to kSlabLoadsAtOnce at a time (from a local file one after
  // another). A range that does not fit the object is an error; of several
  // failed slabs, the lowest decides.
  Result<platform::Bytes> read_range(std::string_view path, const storage::Storage& storage, uint64_t start,
                                     uint64_t end);
  // The checks read_range makes of the range before reading any of it.
  Result<void> check_range(std::string_view path, const storage::Storage& storage, uint64_t start, uint64_t end);
  // The same bytes as read_range, with the same errors, as views of the
  // slabs in order (no copy). Without `side_by_side` the slabs are read one
  // after another on this thread.
  Result<std::vector<platform::Bytes>> read_pieces(std::string_view path, const storage::Storage& storage,
                                                   uint64_t start, uint64_t end, bool side_by_side = true);
  // Slab `index` of the object: its bytes [index * 1 MiB, min(size, (index + 1) * 1 MiB)).
  Result<platform::Bytes> load_slab(std::string_view path, const storage::Storage& storage, uint64_t index);

  static Result<uint64_t> fetch_size(const storage::Storage& storage);
  // The storage's bytes [start, end); an answer of another length is an error.
  static Result<platform::Bytes> fetch_slab(const storage::Storage& storage, uint64_t start, uint64_t end);

  void invalidate_path(std::string_view path);

  ConcurrentCache<platform::Bytes>& slab_cache() { return slab_cache_; }
  ConcurrentCache<uint64_t>& size_cache() { return size_cache_; }

 private:
  Result<uint64_t> object_size(std::string_view path, const storage::Storage& storage);
  // Slabs [first, first + count), requested at once and each loaded or
  // failed on its own; from a local file one after another, up to the first
  // failure (the list then ends there).
  std::vector<Result<platform::Bytes>> load_slabs(std::string_view path, const storage::Storage& storage,
                                                  uint64_t first, uint64_t count);
  // load_slab, an exception (out of memory) turned into an error.
  Result<platform::Bytes> guarded_load_slab(std::string_view path, const storage::Storage& storage,
                                            uint64_t index);

  ConcurrentCache<platform::Bytes> slab_cache_;
  ConcurrentCache<uint64_t> size_cache_;
};

// The block cache shared by every array file of one store handle.
class DeltaCache {
 public:
  // No slab level when `slab_capacity` is 0.
  DeltaCache(uint64_t block_capacity, uint64_t slab_capacity);
  static std::shared_ptr<DeltaCache> create(uint64_t block_capacity, uint64_t slab_capacity) {
    return std::make_shared<DeltaCache>(block_capacity, slab_capacity);
  }

  // The block's bytes as the array data needs them (decompressed, or the
  // stored bytes when the block has no codec), loaded once per key.
  Result<platform::Bytes> get_or_load(std::string_view path, const block::BlockMeta& block,
                                      const storage::Storage& storage);

  // The block's bytes, or at least its first `need` of them: a present whole
  // block, else a present prefix that long, else loaded. With `keep`, a zstd
  // block is decoded only up to `need` and kept as a prefix under a key of
  // its own, which later reads decode on; other blocks are cached whole.
  // Without `keep` the cache is only looked at (a prefix is decoded when
  // kMinPrefixSaving is met), so that a read larger than the cache does not
  // evict what others use. Errors are those of get_or_load, but for damage
  // in a zstd block past the part decoded, which goes unseen.
  // `prefix`, when given, tells whether the result is a prefix of a block
  // whose whole decode is `raw_len` bytes long (it may then be shorter than a
  // chunk that ends past `need`).
  Result<platform::Bytes> read_block(std::string_view path, const block::BlockMeta& block,
                                     const storage::Storage& storage, uint64_t need, bool keep,
                                     bool* prefix = nullptr);

  // The stored bytes of a block and their decoding, which together give what
  // read_block(path, block, storage, block.raw_len, false) gives when the
  // block is not cached, errors included. Nothing is cached.
  Result<platform::Bytes> read_stored(std::string_view path, const block::BlockMeta& block,
                                      const storage::Storage& storage);
  Result<platform::Bytes> decode_stored(const block::BlockMeta& block, const platform::Bytes& stored);

  // Drops every block, slab and size of `path`. Called whenever an object is
  // written or deleted at `path`, so that its former bytes are never served.
  void invalidate_path(std::string_view path);

  // What a layer holds of the cached entries of its object: they are its
  // object's while no layer over another version of the path was opened on
  // this cache since.
  class Claim {
   public:
    Claim() = default;
    bool valid() const { return !generation_ || generation_->load(std::memory_order_acquire) == at_; }

   private:
    friend class DeltaCache;
    Claim(std::shared_ptr<const std::atomic<uint64_t>> generation, uint64_t at)
        : generation_(std::move(generation)), at_(at) {}
    std::shared_ptr<const std::atomic<uint64_t>> generation_;
    uint64_t at_ = 0;
  };
  // A layer over `version` of `path` opens: when the cache last saw another
  // version of the path, it drops every block, slab and size of the path
  // first (and the claims of layers over other versions lapse). A version
  // of "" (the store gives none) is never compared.
  Claim open_version(std::string_view path, const std::string& version);

  ConcurrentCache<platform::Bytes>& block_cache() { return block_cache_; }
  IoCache* io_cache() { return io_cache_ ? &*io_cache_ : nullptr; }

 private:
  // Fetches and decodes the block, all of it when `need` reaches its raw
  // length. Without `through_slabs` the stored bytes are read in one piece,
  // past the slab cache; a failure reads as the slab cache's would.
  Result<platform::Bytes> load_block(std::string_view path, const block::BlockMeta& block,
                                     const storage::Storage& storage, uint64_t need, bool through_slabs,
                                     bool* prefix = nullptr);
  static Result<platform::Bytes> decode_block(const block::BlockMeta& block, const platform::Bytes& stored,
                                              uint64_t need, bool* prefix = nullptr);
  Result<platform::Bytes> fetch_block(std::string_view path, const block::BlockMeta& block,
                                      const storage::Storage& storage, bool through_slabs);

  // A kept prefix of at least `need` bytes of a zstd block, decoded on from
  // the cached one where that is shorter.
  Result<platform::Bytes> read_prefix(std::string_view path, const block::BlockMeta& block,
                                      const storage::Storage& storage, uint64_t need, bool* prefix);
  // Starts `decoder` on the block and decodes `need` bytes: false where the
  // block does not decode in steps or fails first.
  Result<bool> start_prefix(std::string_view path, const block::BlockMeta& block, const storage::Storage& storage,
                            std::unique_ptr<codec::ZstdPrefix>& decoder, uint64_t need);
  // Decodes on until `need` bytes are out, reading the stored bytes the
  // decoder has not used yet as it gets to them (all at once without slabs):
  // false when the frame fails or ends first.
  Result<bool> decode_on(std::string_view path, const block::BlockMeta& block, const storage::Storage& storage,
                         codec::ZstdPrefix& decoder, uint64_t need);
  // The block's stored bytes in consecutive pieces, read as load_block reads
  // them through the slabs.
  Result<std::vector<platform::Bytes>> read_stored_pieces(std::string_view path, const block::BlockMeta& block,
                                                          const storage::Storage& storage);

  ConcurrentCache<platform::Bytes> block_cache_;
  std::optional<IoCache> io_cache_;

  struct Seen {
    std::string version;
    std::shared_ptr<std::atomic<uint64_t>> generation;
  };
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex versions_mu_;
  // The version of each path a layer was last opened over.
  std::unordered_map<std::string, Seen, PathHash, std::equal_to<>> versions_;
};

// The error of a chunk read whose block load failed:
// Storage("cache load failed: " + the load error's message); a conflict (the
// object was replaced since it was opened) passes unchanged.
inline error::Error cache_load_failed(const error::Error& e) {
  if (e.is_conflict()) return e;
  return error::Error::storage("cache load failed: " + e.to_string());
}

}  // namespace tessra::delta::cache
