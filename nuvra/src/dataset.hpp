// The store-wide cache of array handles, the store-metadata cell and the
// dataset view record.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nuvra/src/array.hpp"
#include "nuvra/src/config.hpp"
#include "nuvra/src/error.hpp"
#include "nuvra/src/meta.hpp"

namespace nuvra::store {
class Nuvra;
}

namespace nuvra::dataset {

using error::Result;
using array::ObjectStorePtr;

// The store metadata behind the store-metadata mutex. The mutex is held only
// for the callback of `with`, which must not wait on storage or other locks.
class SharedMeta {
 public:
  explicit SharedMeta(meta::StoreMeta meta) : meta_(std::move(meta)) {}
  SharedMeta(const SharedMeta&) = delete;
  SharedMeta& operator=(const SharedMeta&) = delete;

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(meta_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(static_cast<const meta::StoreMeta&>(meta_));
  }
  // A complete copy taken under the mutex.
  meta::StoreMeta snapshot() const {
    return with([](const meta::StoreMeta& m) { return m.clone(); });
  }

 private:
  mutable std::mutex mu_;
  meta::StoreMeta meta_;
};

using SharedMetaPtr = std::shared_ptr<SharedMeta>;

// Array name -> the one NuvraArray of that name. Entries are never replaced
// or removed. The map lock is held only for the lookup or insertion.
class ArrayCache {
 public:
  explicit ArrayCache(array::DeltaCachePtr block_cache) : block_cache_(std::move(block_cache)) {}
  ArrayCache(const ArrayCache&) = delete;
  ArrayCache& operator=(const ArrayCache&) = delete;

  // The handle of `name`; a new one (with this store and codec) when absent.
  std::shared_ptr<array::NuvraArray> get_or_insert(const ObjectStorePtr& store, std::string_view name,
                                                   config::Codec codec);
  // The handle of `name`, or null.
  std::shared_ptr<array::NuvraArray> find(std::string_view name) const;
  // Every handle, in order of insertion.
  std::vector<std::shared_ptr<array::NuvraArray>> entries() const;
  size_t size() const;

  const array::DeltaCachePtr& block_cache() const { return block_cache_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<array::NuvraArray>, Hash, std::equal_to<>> arrays_;
  std::vector<std::shared_ptr<array::NuvraArray>> order_;
  array::DeltaCachePtr block_cache_;
};

using ArrayCachePtr = std::shared_ptr<ArrayCache>;

// The handle on one dataset: its name and the store's shared parts. It holds
// no copy of the dataset's metadata; it stays usable as long as it is held.
class DatasetView {
 public:
  DatasetView(std::string name, ObjectStorePtr store, ArrayCachePtr cache, SharedMetaPtr meta,
              config::Codec codec)
      : name_(std::move(name)),
        store_(std::move(store)),
        cache_(std::move(cache)),
        meta_(std::move(meta)),
        codec_(codec) {}

  const std::string& name() const { return name_; }
  const ObjectStorePtr& store() const { return store_; }
  const ArrayCachePtr& cache() const { return cache_; }
  const SharedMetaPtr& meta() const { return meta_; }
  config::Codec codec() const { return codec_; }

 private:
  std::string name_;
  ObjectStorePtr store_;
  ArrayCachePtr cache_;
  SharedMetaPtr meta_;
  config::Codec codec_;
};

// A view of the existing dataset `name` of the store; DatasetNotFound otherwise.
// The name is not validated.
Result<DatasetView> open_dataset_view(const store::Nuvra& store, std::string_view name);

}  // namespace nuvra::dataset
