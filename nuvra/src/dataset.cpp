#include "nuvra/src/dataset.hpp"

#include "nuvra/src/store.hpp"

namespace nuvra::dataset {

std::shared_ptr<array::NuvraArray> ArrayCache::get_or_insert(const ObjectStorePtr& store, std::string_view name,
                                                             config::Codec codec) {
  {
    std::shared_lock lock(mu_);
    if (auto it = arrays_.find(name); it != arrays_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another caller may have inserted it between the two locks.
  if (auto it = arrays_.find(name); it != arrays_.end()) return it->second;
  auto handle = std::make_shared<array::NuvraArray>(store, std::string(name), block_cache_, codec);
  arrays_.emplace(std::string(name), handle);
  order_.push_back(handle);
  return handle;
}

std::shared_ptr<array::NuvraArray> ArrayCache::find(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = arrays_.find(name);
  return it == arrays_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<array::NuvraArray>> ArrayCache::entries() const {
  std::shared_lock lock(mu_);
  return order_;
}

size_t ArrayCache::size() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

Result<DatasetView> open_dataset_view(const store::Nuvra& store, std::string_view name) {
  ObjectStorePtr os = store.store();
  ArrayCachePtr cache = store.cache();
  SharedMetaPtr meta = store.meta();
  const config::Codec codec = store.codec();
  const bool held = meta->with([&](const meta::StoreMeta& m) { return m.datasets.contains(name); });
  if (!held) return error::fail(error::Error::dataset_not_found(std::string(name)));
  return DatasetView(std::string(name), std::move(os), std::move(cache), std::move(meta), codec);
}

}  // namespace nuvra::dataset
