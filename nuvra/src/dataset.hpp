// The store-wide cache of array handles, the store-metadata cell and the
// dataset view record.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nuvra/src/array.hpp"
#include "nuvra/src/config.hpp"
#include "nuvra/src/error.hpp"
#include "nuvra/src/meta.hpp"
#include "nuvra/src/schema.hpp"
#include "platform/src/ndarray.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/layout.hpp"
#include "tessra/src/stats.hpp"

namespace platform {
template <class T>
struct NdView;
}

namespace nuvra::store {
class Nuvra;
}

namespace nuvra::dataset {

using error::Result;
using array::ObjectStorePtr;

// A logical array whose dataset left the metadata while its array file still
// holds it live: a deletion that stopped midway. The next flush, or a new
// definition of the array in a dataset of that name, completes it.
struct UnfinishedDeletion {
  std::string dataset;
  std::string array;
  config::Codec codec;
};

// The store metadata behind the store-metadata mutex. The mutex is held only
// for the callback of `with`, which must not wait on storage or other locks,
// and while stage_meta encodes the metadata.
// Beside it, under a mutex of their own (never held across a wait either):
// the (dataset, array) pairs that the metadata file in storage declares, as
// far as this handle knows, and the unfinished deletions.
class SharedMeta {
 public:
  // `meta` is the metadata as read from, or written to, storage, as the
  // file's `version`; `finite_floats` when the file's format holds no NaN or
  // infinity (JSON).
  explicit SharedMeta(meta::StoreMeta meta, bool finite_floats = false, meta::FileVersion version = std::string())
      : meta_(std::move(meta)), finite_floats_(finite_floats), stored_meta_(meta_), stored_version_(std::move(version)) {
    stored_ = declarations(meta_);
  }
  SharedMeta(const SharedMeta&) = delete;
  SharedMeta& operator=(const SharedMeta&) = delete;

  // A function that takes the metadata by non-const reference counts as a
  // change (see has_unsaved_changes).
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    if constexpr (!std::is_invocable_v<F, const meta::StoreMeta&>) ++changes_;
    return std::forward<F>(f)(meta_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(static_cast<const meta::StoreMeta&>(meta_));
  }
  // A complete copy taken under the mutex (a record_copy: lookups by name
  // in it search); `changes`, when given, receives the count of changes the
  // copy holds.
  meta::StoreMeta snapshot(uint64_t* changes = nullptr) const {
    return with([&](const meta::StoreMeta& m) {
      if (changes) *changes = changes_;
      return m.record_copy();
    });
  }
  // The count of changes made so far (see snapshot).
  uint64_t change_count() const {
    std::lock_guard lock(mu_);
    return changes_;
  }
  // The copy holding `changes` changes was written to storage.
  void saved(uint64_t changes);
  // Whether a change was made since the last copy written to storage (or
  // since the metadata was read or created).
  bool has_unsaved_changes() const;

  // Each array name the metadata declares, once, in the order the datasets
  // first name it, with the codec of that first schema. Kept from the last
  // call, so that datasets appended since are all that is looked at.
  struct DeclaredArray {
    std::string name;
    config::Codec codec;
  };
  std::vector<DeclaredArray> declared_arrays() const;

  // Whether float attributes must be finite to be stored.
  bool finite_floats() const { return finite_floats_; }

  // What writing the metadata file keeps from one flush for the next.
  meta::EncodeCache& encode_cache() const { return encode_cache_; }
  // meta::stage_meta of the metadata now, encoded under the mutex through
  // the cache instead of from a copy (from a copy when another flush is
  // using the cache: the mutex waits for nothing).
  tessra::storage::StagedWrite stage_meta(const platform::object_store::ObjectStore& store,
                                          meta::MetaFormat format, config::Codec compression) const;

  // ---- the metadata file in storage ----
  // `m` was written as `version`: storage declares exactly its pairs.
  void stored_written(const meta::StoreMeta& m, meta::FileVersion version = std::string());
  // Writing `m` failed: storage may hold it or the file before, in a version
  // not known.
  void stored_maybe_written(const meta::StoreMeta& m);
  bool stored_declares(std::string_view dataset, std::string_view array) const;
  // Whether any dataset of the stored record declares `array`.
  bool stored_declares_array(std::string_view array) const;
  // Whether any dataset of the metadata now declares `array`.
  bool declares_array(std::string_view array) const;
  // Whether `dataset` of the metadata now declares `array`.
  bool declares(std::string_view dataset, std::string_view array) const;
  // Sets the metadata's version counter, which storage was just given,
  // without counting a change.
  void set_version(uint32_t version);
  // The version of the file this handle last read or wrote.
  meta::FileVersion stored_version() const;
  // Names the metadata file, for stored_unchanged.
  void set_file(platform::object_store::ObjectPath file);
  // Whether the metadata file in `store` is still the version this handle
  // last read or wrote: one version request (none when the store gives no
  // versions or no file is named, which counts as unchanged).
  Result<bool> stored_unchanged(const platform::object_store::ObjectStore& store) const;
  // A copy of the metadata as this handle last read or wrote it.
  meta::StoreMeta stored_record() const;
  // Whether `m` differs from what this handle last read or wrote: a dataset,
  // array or attribute added, changed or deleted since.
  bool differs_from_stored(const meta::StoreMeta& m) const;
  // differs_from_stored of the metadata now, without a copy.
  bool changed_since_stored() const {
    std::lock_guard lock(mu_);
    return differs_from_stored(meta_);
  }

  // ---- the order of metadata writes ----
  // Held by a flush from taking the copy of the metadata it writes until it
  // has recorded what storage holds, so that flushes write the file one at a
  // time and the last write carries the newest copy. Held across the write;
  // only the two mutexes of this object are taken under it, briefly.
  std::unique_lock<std::mutex> save_turn();
  // Flushes waiting for their turn (for tests).
  size_t waiting_saves() const { return waiting_saves_.load(); }

  // ---- unfinished deletions ----
  void add_unfinished(std::vector<UnfinishedDeletion> deletions);
  std::vector<UnfinishedDeletion> unfinished() const;
  // Removes the deletion of (dataset, array); false when there is none.
  bool take_unfinished(std::string_view dataset, std::string_view array);
  bool has_unfinished(std::string_view dataset, std::string_view array) const;

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Names = std::unordered_set<std::string, NameHash, std::equal_to<>>;
  // Array name -> the datasets that declare it.
  using Declarations = std::unordered_map<std::string, Names, NameHash, std::equal_to<>>;
  static Declarations declarations(const meta::StoreMeta& m);
  // Moves stored_ from the declarations of `before` to those of `after`,
  // looking only at the datasets that differ.
  void update_declarations(const meta::StoreMeta& before, const meta::StoreMeta& after);

  mutable std::mutex mu_;
  meta::StoreMeta meta_;
  uint64_t changes_ = 0;        // under mu_
  uint64_t saved_changes_ = 0;  // under mu_
  const bool finite_floats_;
  mutable std::mutex state_mu_;
  Declarations stored_;
  // Whether stored_ holds exactly the pairs of stored_meta_ (not after a
  // write of unknown outcome, which adds the pairs it may have written).
  bool stored_exact_ = true;
  // The metadata as this handle last read or wrote it, and the file's version.
  meta::StoreMeta stored_meta_;
  meta::FileVersion stored_version_;
  std::optional<platform::object_store::ObjectPath> file_;
  std::mutex save_mu_;
  std::atomic<size_t> waiting_saves_{0};
  std::vector<UnfinishedDeletion> unfinished_;
  mutable meta::EncodeCache encode_cache_;
  // What declared_arrays found, and the datasets it looked at (under mu_).
  struct Declared {
    std::vector<std::shared_ptr<meta::DatasetMeta>> datasets;
    std::vector<DeclaredArray> arrays;
    Names names;
  };
  mutable Declared declared_;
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
  // Drops `handle` when it is the one of its name; the next get_or_insert
  // of the name makes a new one.
  void remove(const std::shared_ptr<array::NuvraArray>& handle);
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
//
// Array operations find the array file by the ARRAY name (one file per name,
// shared by every dataset declaring it) and address the dataset's logical
// array inside it by the DATASET name. Each takes the store-metadata mutex,
// the cache lock and the file lock one after another, never two at once; the
// file lock is held shared by reads and queries, exclusive by define and
// delete, for the array-file call only.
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
  const SharedMetaPtr& store_meta() const { return meta_; }
  config::Codec codec() const { return codec_; }

  // ---- arrays ----

  // Declares `array` of element type T: first the logical array in the array
  // file of that name (its pending delta), then the schema in the metadata.
  // The schema keeps `dims` and `shape` as passed; its chunk shape is
  // `chunk_shape` or the shape. The fill value is recorded unchanged.
  template <tessra::array::TypedElement T>
  Result<void> define_array(std::string_view array, std::vector<std::string> dims, std::vector<uint64_t> shape,
                            std::optional<std::vector<uint64_t>> chunk_shape,
                            std::optional<tessra::layout::FillValue> fill_value) const;

  // A region of `array`, clipped to the array (empty start and shape: all of
  // it); nothing when the dataset does not declare the array. Cells never
  // written hold the fill (the empty string for strings).
  template <tessra::array::TypedElement T>
  Result<std::optional<platform::SharedNdArray<T>>> read_array(std::string_view array, std::vector<uint64_t> start,
                                                               std::vector<uint64_t> shape) const;

  // Tombstones the dataset's logical array (when its file holds it), then
  // drops the schema; ArrayNotFound when the dataset does not declare it.
  Result<void> delete_array(std::string_view array) const;

  // The statistics the last flush or compaction stored for the dataset's
  // logical array: they describe that commit, so this handle's unflushed
  // writes are not in them. Nothing when absent or when the file cannot be
  // opened; nothing, with a WARN, when they describe another state than the
  // one read: another commit, or a record that this handle's pending
  // deletion or definition replaces (delete_array or delete_dataset, then
  // define_array). The file's record must be the declared one, as for
  // reads; a conflict (another handle changed the file) is an error.
  Result<std::optional<tessra::stats::ArrayStats>> array_stats(std::string_view array) const;
  // The fill value recorded at definition; nothing when the dataset does not
  // declare the array or none was recorded.
  Result<std::optional<tessra::layout::FillValue>> array_fill_value(std::string_view array) const;

  // ---- metadata (in memory, under the store-metadata mutex) ----

  // A copy of the array's schema, or nothing.
  std::optional<schema::ArraySchema> array_meta(std::string_view array) const;
  // The codec of the array's schema: the presence test of the array operations.
  std::optional<config::Codec> array_codec(std::string_view array) const;
  // The dataset's array names in definition order.
  std::vector<std::string> list_arrays() const;
  std::optional<schema::Attr> get_attribute(std::string_view key) const;
  // Appends or replaces in place; re-creates the dataset's record when the
  // dataset was deleted meanwhile. Meta when the key or a string value is
  // not valid UTF-8 (nothing changes then).
  Result<void> set_attribute(std::string_view key, schema::Attr value) const;
  // A copy of the dataset's record; an empty one when the dataset is gone.
  meta::DatasetMeta meta() const;

  // ---- writes (nuvra/src/dataset_write.cpp) ----
  // Writes `data` (row-major, extents data.shape) at `start` into the array `name`.
  // A file record that does not match the declared element type and shape is
  // refused with the error a read gives, and nothing is written.
  template <tessra::array::TypedElement T>
  Result<void> write_array(std::string_view name, std::vector<uint64_t> start, const platform::NdView<T>& data) const;
  // ---- end of writes ----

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
