// The store handle: the object store (narrowed to the store's prefix), the
// store metadata behind its mutex, the array cache, the default array codec
// and the form in which the metadata file is written.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nuvra/src/array.hpp"
#include "nuvra/src/config.hpp"
#include "nuvra/src/dataset.hpp"
#include "nuvra/src/error.hpp"
#include "nuvra/src/meta.hpp"
#include "platform/src/ndarray.hpp"
#include "platform/src/object_store.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/dtype.hpp"

namespace nuvra::store {

using config::MetaFormat;
using error::Result;
using array::ObjectStorePtr;

inline constexpr uint64_t kBlockCacheBytes = 268435456;
inline constexpr uint64_t kIoCacheBytes = 67108864;

// The store itself for an empty prefix, else a store narrowed to the prefix.
ObjectStorePtr prefixed(ObjectStorePtr store, const platform::object_store::ObjectPath& prefix);

// A new empty array cache with its own block cache (256 MiB) and I/O slab
// cache (64 MiB).
dataset::ArrayCachePtr default_cache();

class Nuvra {
 public:
  // Reads the metadata file under the root (prefix); none gives an empty store.
  static Result<Nuvra> open(ObjectStorePtr store, const platform::object_store::ObjectPath& prefix);
  // `open` on a local directory, which must exist.
  static Result<Nuvra> open_path(const std::filesystem::path& path);
  // Writes new metadata (version 1, no datasets) at once, replacing a
  // metadata file of the same name, then removes metadata files of the other
  // five names; array files stay.
  static Result<Nuvra> create(ObjectStorePtr store, const platform::object_store::ObjectPath& prefix,
                              config::Codec codec, MetaFormat meta_format, config::Codec meta_compression);
  // Creates the directory and its parents, then `create` on it.
  static Result<Nuvra> create_path(const std::filesystem::path& path, config::Codec codec, MetaFormat meta_format,
                                   config::Codec meta_compression);

  // ---- queries (in memory) ----
  std::vector<std::string> list_datasets() const;
  // Every declared array name once, sorted by bytes.
  std::vector<std::string> list_arrays() const;
  bool dataset_exists(std::string_view name) const;
  // The element type the first declaring dataset records for `name`.
  std::optional<tessra::dtype::DType> array_dtype(std::string_view name) const;

  // ---- datasets ----
  Result<dataset::DatasetView> create_dataset(std::string_view name) const;
  Result<dataset::DatasetView> open_dataset(std::string_view name) const;
  // Removes the dataset from the metadata, then puts a tombstone for it into
  // each of its array files' pending deltas. Files not reached (an error)
  // are left to the next flush, or to a new definition of the array in a
  // dataset of that name, which tombstone them first.
  Result<void> delete_dataset(std::string_view name) const;

  // Whether a flush would write anything: metadata changed since it was last
  // written, read or created, a deletion to complete, or an array file with
  // a pending delta. Never touches storage.
  bool has_unflushed_changes() const;

  // ---- storage ----
  // Opens (or creates) the array file of every array name the metadata
  // declares, in the order the metadata first names each.
  Result<std::vector<array::FileLockPtr>> force_init_all_known_arrays() const;
  // Completes unfinished dataset deletions, commits the pending delta of
  // every declared array file, writes the metadata file, then commits the
  // deletions of open array files that the written metadata no longer names.
  // Nothing another handle committed is replaced: a sidecar name taken is a
  // conflict (Format) and the delta stays pending; the metadata file is
  // written only over the version this handle last read or wrote. When it
  // is another version, a handle with anything to commit (metadata changes,
  // array data, deletions) fails with store_changed before writing anything
  // (or, caught at the write itself, after committing its array files), and
  // one with nothing writes nothing (WARN event). A store that gives no
  // versions is written unconditionally. With nothing to commit, a flush
  // makes no write at all, only that version request.
  // Events (target "nuvra::store", inside the INFO span "flush"): DEBUG
  // "flushing array files" {files}; DEBUG "flushing undeclared array files"
  // {files} when open files that no dataset declares hold pending changes;
  // INFO "flushed nuvra store" {files, datasets}; only DEBUG "nothing to
  // flush" when there is nothing to commit.
  Result<void> flush() const;
  // Fails with store_changed, writing nothing, when the metadata file is no
  // longer the version this handle last read or wrote; where it has no
  // metadata file, compacts and removes nothing (WARN). Rewrites every
  // declared array file that is not compact already (is_compact) as one
  // base without history, leaving out records that neither the stored
  // metadata nor this handle's declares (a conflict when another writer
  // changed the file since this handle read it); then rewrites with nothing
  // kept the undeclared files: open ones whose pending deletions the
  // metadata file in storage (as this handle last read or wrote it) no
  // longer names (committed first), and the array directories of the store
  // root whose names neither that metadata nor this handle's declares (one
  // whose file does not open as an array file is left alone, WARN).
  // Before the first rewrite, and after the last, the metadata file is
  // written again as stored with its version counter raised, over the
  // version checked (store_changed when that fails on a condition): a flush
  // whose array commits were read before the first write fails at its own
  // metadata write, so nothing acknowledged is left out. With nothing to
  // rewrite or remove, nothing is written. Then each emptied file that is
  // still declared by neither is removed: its statistics object, then its
  // base (put back when another handle committed to the file meanwhile),
  // and it leaves this handle's cache; a statistics object left alone in
  // such a directory is deleted too when it reads as statistics. Other
  // objects are never touched. Last, stale temporary files of the root are
  // removed. Events (inside the INFO span "compact"): DEBUG "compacting
  // array files" {files}; DEBUG "compacting undeclared array files" {files}
  // when there are such files; INFO "compacted nuvra store" {files}.
  Result<void> compact() const;

  // ---- reads across datasets (nuvra/src/store_across.cpp) ----
  // The same region of `array` from each listed dataset, one entry per name
  // in list order: the region, or nothing where the store has no such
  // dataset or it does not declare the array. Reads run on the global pool,
  // at most available_parallelism() at a time; the first failure in order of
  // completion ends the call: no read starts after it, running ones stop
  // between chunks, and the call returns once none of them runs. A record
  // whose element type or shape differs from the dataset's schema is a
  // format error. ArrayNotFound when no listed dataset declares the array
  // (also for an empty list).
  template <tessra::array::TypedElement T>
  Result<std::vector<std::optional<platform::SharedNdArray<T>>>> read_array_across(
      std::string_view array, std::span<const std::string> dataset_names, std::vector<uint64_t> start,
      std::vector<uint64_t> shape) const;
  // The same region from every listed dataset stacked along a new leading
  // axis: shape (n, row shape), row i from the i-th name. Every name must
  // declare the array and every row must have dataset 0's shape.
  template <tessra::array::TypedElement T>
  Result<platform::NdArray<T>> read_array_across_stacked(std::string_view array,
                                                         std::span<const std::string> dataset_names,
                                                         std::vector<uint64_t> start,
                                                         std::vector<uint64_t> shape) const;
  // ---- end of reads across datasets ----

  const ObjectStorePtr& store() const { return store_; }
  const dataset::SharedMetaPtr& meta() const { return meta_; }
  const dataset::ArrayCachePtr& cache() const { return cache_; }
  config::Codec codec() const { return codec_; }
  MetaFormat meta_format() const { return meta_format_; }
  config::Codec meta_compression() const { return meta_compression_; }

 private:
  Nuvra(ObjectStorePtr store, dataset::SharedMetaPtr meta, dataset::ArrayCachePtr cache, config::Codec codec,
        MetaFormat meta_format, config::Codec meta_compression)
      : store_(std::move(store)),
        meta_(std::move(meta)),
        cache_(std::move(cache)),
        codec_(codec),
        meta_format_(meta_format),
        meta_compression_(meta_compression) {}

  using KnownArray = dataset::SharedMeta::DeclaredArray;
  // Each declared array name once, in the order the metadata first names it.
  std::vector<KnownArray> known_arrays() const;
  // get_or_insert and get for each, one at a time; the first error ends it.
  Result<std::vector<array::FileLockPtr>> init_arrays(const std::vector<KnownArray>& known) const;
  // Tombstones (d.dataset) in d.array's file if the deletion is still
  // unfinished and the file holds a live record of it, then marks it done.
  Result<void> finish_deletion(const dataset::UnfinishedDeletion& d) const;
  // Commits each file whose pending delta may follow the metadata just
  // written (see store.cpp); leaves the others pending.
  Result<void> commit_after_meta(std::vector<std::pair<std::string, array::FileLockPtr>>& files) const;
  // Whether a flush would commit anything to array files: a deletion to
  // complete or an open file with a pending delta.
  bool has_pending_commits() const;
  // True, marking the metadata saved, when neither the array files nor the
  // metadata (the same as last read or written) have anything to commit:
  // the flush then writes nothing.
  bool nothing_to_commit() const;
  // Open files of the cache whose names are not in `declared` and that hold
  // a pending delta, in cache order.
  std::vector<std::pair<std::string, array::FileLockPtr>> undeclared_pending(
      const std::vector<KnownArray>& declared) const;

  // Array directories of the store root whose names neither the stored
  // metadata nor this handle's declares: those with a base object, and
  // those holding only a statistics object (a removal stopped midway).
  struct UndeclaredInRoot {
    std::vector<std::string> files;
    std::vector<std::string> stats_only;
  };
  Result<UndeclaredInRoot> undeclared_in_root(const std::vector<KnownArray>& declared) const;
  // Removes the objects of an array file that compaction emptied and no
  // metadata declares, then drops it from the cache (see store.cpp).
  Result<void> remove_emptied(const std::string& name, array::FileLockPtr& lock) const;
  // Deletes the statistics object of `name` when neither a base nor a
  // sidecar lies beside it and it reads as statistics.
  Result<void> remove_stats_leftover(const std::string& name) const;
  // Writes the metadata file as this handle last read or wrote it, with the
  // version counter raised, over that version (store_changed otherwise).
  Result<void> rewrite_meta() const;

  ObjectStorePtr store_;
  dataset::SharedMetaPtr meta_;
  dataset::ArrayCachePtr cache_;
  config::Codec codec_;
  MetaFormat meta_format_;
  config::Codec meta_compression_;
};

}  // namespace nuvra::store
