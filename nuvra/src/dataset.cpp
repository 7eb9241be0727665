/*
 * Implements a store's shared metadata state, the per-name cache of array handles, and the dataset
 * view that defines, reads, deletes and inspects arrays. SharedMeta holds the in-memory metadata,
 * change counts and encode cache under mu_, and under state_mu_ what is known of the stored
 * metadata file: which datasets declare each array, its record, its version, its path and
 * unfinished deletions. DatasetView methods take an array's handle from ArrayCache, lock its file,
 * and change the file before the metadata, so a reader that holds the file and reads the schema
 * again sees the state of the file's record.
 */
#include "nuvra/src/dataset.hpp"
#include "nuvra/src/record_check.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "nuvra/src/store.hpp"
#include "platform/src/checked.hpp"
#include "platform/src/text.hpp"
#include "platform/src/tracing.hpp"
#include "tessra/src/timestamp.hpp"

namespace nuvra::dataset {

using error::Error;
using platform::debug_list;
using error::fail;
using platform::tracing::Level;

namespace {

constexpr const char* kTarget = "nuvra::dataset";

// "None" or "Some([1, 2])"
std::string debug_option(const std::optional<std::vector<uint64_t>>& v) {
  return v ? "Some(" + debug_list(*v) + ")" : std::string("None");
}

}  // namespace

// ------------------------------------------------------- shared state ----

SharedMeta::Declarations SharedMeta::declarations(const meta::StoreMeta& m) {
  // Inverts the metadata: each array name maps to the datasets that declare it; e.g. datasets d1
  // {x, y} and d2 {x} give x → {d1, d2} and y → {d1}.
  Declarations out;
  for (const auto& [ds_name, ds] : m.datasets) {
    for (const auto& [array, _] : ds.arrays) out[array].insert(ds_name);
  }
  return out;
}

tessra::storage::StagedWrite SharedMeta::stage_meta(const platform::object_store::ObjectStore& store,
                                                    meta::MetaFormat format, config::Codec compression) const {
  auto dir = meta::staging_dir(store, format, compression);
  // Without a staging directory nothing is encoded at all.
  if (!dir) return {};
  try {
    std::optional<Result<platform::Bytes>> bytes;
    {
      std::lock_guard lock(mu_);
      // The encode cache is asked under mu_, so meta_ cannot change while it is compared.
      bytes = encode_cache_.try_file_bytes(meta_, format, compression);
    }
    // No answer from the cache: the whole metadata is staged from a snapshot; a present but failed
    // encoding stages nothing.
    if (!bytes) return meta::stage_meta(store, snapshot(), format, compression, &encode_cache_);
    if (!*bytes) return {};
    return tessra::storage::StagedWrite::start(std::move(**bytes), std::move(dir));
  } catch (const std::bad_alloc&) {
    return {};  // nothing staged: the flush writes the file itself
  }
}

void SharedMeta::stored_written(const meta::StoreMeta& m, meta::FileVersion version) {
  // The copy is taken before state_mu_ is locked, so copying does not lengthen the locked section.
  meta::StoreMeta copy = m.record_copy();
  std::lock_guard lock(state_mu_);
  // While the declarations are exact, only the datasets that differ from the previous stored
  // record are applied; after a maybe-written state, whose merged names may be stale, the map is
  // rebuilt from the whole record.
  if (stored_exact_) {
    update_declarations(stored_meta_, copy);
  } else {
    stored_ = declarations(copy);
    stored_exact_ = true;
  }
  stored_meta_ = std::move(copy);
  stored_version_ = std::move(version);
}

void SharedMeta::update_declarations(const meta::StoreMeta& before, const meta::StoreMeta& after) {
  // Datasets at the same position with the same record (the common case:
  // nothing or a few changed) are skipped without a lookup.
  auto same_at = [](const meta::StoreMeta& a, const meta::StoreMeta& b, size_t i) {
    // A match needs the same index, equal shared entries and the same name, so an unchanged
    // dataset is skipped without visiting its arrays.
    return i < b.datasets.size() && a.datasets.shared_at(i) == b.datasets.shared_at(i) &&
           a.datasets.at_index(i).first == b.datasets.at_index(i).first;
  };
  // First removes the names of every unmatched dataset of `before`, then adds those of `after`; a
  // dataset that moved position is removed and added again, so stored_ equals declarations(after)
  // whenever it equalled declarations(before).
  for (size_t i = 0; i < before.datasets.size(); ++i) {
    if (same_at(before, after, i)) continue;
    const auto [name, ds] = before.datasets.at_index(i);
    for (const auto& [array, _] : ds.arrays) {
      auto it = stored_.find(array);
      if (it == stored_.end()) continue;
      it->second.erase(name);
      // An array that no dataset declares any more leaves the map.
      if (it->second.empty()) stored_.erase(it);
    }
  }
  for (size_t i = 0; i < after.datasets.size(); ++i) {
    if (same_at(after, before, i)) continue;
    const auto [name, ds] = after.datasets.at_index(i);
    for (const auto& [array, _] : ds.arrays) {
      auto it = stored_.find(array);
      if (it == stored_.end()) it = stored_.emplace(array, Names{}).first;
      it->second.insert(name);
    }
  }
}

std::vector<SharedMeta::DeclaredArray> SharedMeta::declared_arrays() const {
  std::lock_guard lock(mu_);
  const auto& datasets = meta_.datasets;
  Declared& d = declared_;
  // Keeps the cached leading datasets whose shared entries are unchanged; a change within them
  // discards the whole cache. E.g. 3 cached and 4 now with the first 3 equal: same is 3 and only
  // dataset 3 is scanned; dataset 1 changed: same is 1, the cache is reset and all 4 are scanned.
  size_t same = 0;
  while (same < d.datasets.size() && same < datasets.size() && d.datasets[same] == datasets.shared_at(same)) ++same;
  if (same < d.datasets.size()) d = Declared{};
  for (size_t i = d.datasets.size(); i < datasets.size(); ++i) {
    d.datasets.push_back(datasets.shared_at(i));
    for (const auto& [name, schema] : datasets.at_index(i).second.arrays) {
      // Each array name appears once, in first-seen order, with the codec of the first dataset
      // that declares it.
      if (d.names.insert(name).second) d.arrays.push_back(DeclaredArray{name, schema.codec});
    }
  }
  return d.arrays;
}

void SharedMeta::stored_maybe_written(const meta::StoreMeta& m) {
  // Declarations are computed before locking; a write that may or may not have landed only adds
  // names, never removes them.
  Declarations d = declarations(m);
  std::lock_guard lock(state_mu_);
  for (auto& [array, datasets] : d) stored_[array].merge(datasets);
  stored_exact_ = false;
  // The empty version makes stored_unchanged answer true without asking the store, and
  // stored_exact_ false makes the next stored_written rebuild the map.
  stored_version_ = std::string();
}

meta::FileVersion SharedMeta::stored_version() const {
  std::lock_guard lock(state_mu_);
  return stored_version_;
}

void SharedMeta::set_file(platform::object_store::ObjectPath file) {
  std::lock_guard lock(state_mu_);
  file_ = std::move(file);
}

Result<bool> SharedMeta::stored_unchanged(const platform::object_store::ObjectStore& store) const {
  std::optional<platform::object_store::ObjectPath> file;
  meta::FileVersion known;
  {
    std::lock_guard lock(state_mu_);
    file = file_;
    known = stored_version_;
  }
  // No known file, or an empty known version, answers true without a store call.
  if (!file || (known && known->empty())) return true;
  auto now = store.version_of(*file);
  // Store errors other than not-found are returned as errors.
  if (!now && !now.error().is_not_found()) return fail(Error(now.error()));
  // A missing file is unchanged only when no version was known.
  if (!now) return !known.has_value();
  // A store giving an empty version counts as unchanged; otherwise the versions must match, e.g.
  // known "v7" and now "v8" gives false, as does an existing file with no known version.
  return known && (now->empty() || *now == *known);
}

meta::StoreMeta SharedMeta::stored_record() const {
  std::lock_guard lock(state_mu_);
  return stored_meta_.record_copy();
}

bool SharedMeta::differs_from_stored(const meta::StoreMeta& m) const {
  std::lock_guard lock(state_mu_);
  return !meta::same_record(m, stored_meta_);
}

void SharedMeta::saved(uint64_t changes) {
  std::lock_guard lock(mu_);
  // max keeps a save finishing after a later one from lowering the count; saves of 5 then 3 leave
  // 5.
  saved_changes_ = std::max(saved_changes_, changes);
}

bool SharedMeta::has_unsaved_changes() const {
  std::lock_guard lock(mu_);
  // Any change after the count the latest save recorded keeps this true.
  return changes_ != saved_changes_;
}

std::unique_lock<std::mutex> SharedMeta::save_turn() {
  // waiting_saves_ counts callers blocked on save_mu_: raised before blocking, lowered once the
  // turn is held, which the returned lock keeps until it is released.
  waiting_saves_.fetch_add(1);
  std::unique_lock lock(save_mu_);
  waiting_saves_.fetch_sub(1);
  return lock;
}

bool SharedMeta::stored_declares(std::string_view dataset, std::string_view array) const {
  std::lock_guard lock(state_mu_);
  auto it = stored_.find(array);
  return it != stored_.end() && it->second.contains(dataset);
}

bool SharedMeta::stored_declares_array(std::string_view array) const {
  std::lock_guard lock(state_mu_);
  auto it = stored_.find(array);
  return it != stored_.end() && !it->second.empty();
}

bool SharedMeta::declares_array(std::string_view array) const {
  // Unlike the stored_ queries, these look at the in-memory metadata, including changes not yet
  // written.
  return with([&](const meta::StoreMeta& m) {
    for (const auto& [_, ds] : m.datasets) {
      if (ds.arrays.contains(array)) return true;
    }
    return false;
  });
}

bool SharedMeta::declares(std::string_view dataset, std::string_view array) const {
  return with([&](const meta::StoreMeta& m) {
    const meta::DatasetMeta* ds = m.datasets.find(dataset);
    return ds && ds->arrays.contains(array);
  });
}

void SharedMeta::set_version(uint32_t version) {
  std::lock_guard lock(mu_);
  meta_.version = version;
}

void SharedMeta::add_unfinished(std::vector<UnfinishedDeletion> deletions) {
  std::lock_guard lock(state_mu_);
  for (UnfinishedDeletion& d : deletions) {
    auto same = [&](const UnfinishedDeletion& u) { return u.dataset == d.dataset && u.array == d.array; };
    // A (dataset, array) pair already recorded is not added twice; first-added order is kept.
    if (std::none_of(unfinished_.begin(), unfinished_.end(), same)) unfinished_.push_back(std::move(d));
  }
}

std::vector<UnfinishedDeletion> SharedMeta::unfinished() const {
  std::lock_guard lock(state_mu_);
  return unfinished_;
}

bool SharedMeta::take_unfinished(std::string_view dataset, std::string_view array) {
  std::lock_guard lock(state_mu_);
  // Every matching entry is erased; the result tells whether there was one.
  return std::erase_if(unfinished_, [&](const UnfinishedDeletion& u) {
           return u.dataset == dataset && u.array == array;
         }) > 0;
}

bool SharedMeta::has_unfinished(std::string_view dataset, std::string_view array) const {
  std::lock_guard lock(state_mu_);
  return std::any_of(unfinished_.begin(), unfinished_.end(),
                     [&](const UnfinishedDeletion& u) { return u.dataset == dataset && u.array == array; });
}

// ------------------------------------------------------------ array cache ----

std::shared_ptr<array::NuvraArray> ArrayCache::get_or_insert(const ObjectStorePtr& store, std::string_view name,
                                                             config::Codec codec) {
  {
    std::shared_lock lock(mu_);
    // The shared lock serves the common case of a known name without blocking other readers.
    if (auto it = arrays_.find(name); it != arrays_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another caller may have inserted it between the two locks.
  if (auto it = arrays_.find(name); it != arrays_.end()) return it->second;
  // New handles share the cache's block cache and touch no storage; the file is opened on the
  // handle's first get.
  auto handle = std::make_shared<array::NuvraArray>(store, std::string(name), block_cache_, codec);
  arrays_.emplace(std::string(name), handle);
  // order_ keeps insertion order for entries() and size().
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

void ArrayCache::remove(const std::shared_ptr<array::NuvraArray>& handle) {
  std::unique_lock lock(mu_);
  auto it = arrays_.find(handle->name());
  // Only this exact handle is removed; a different handle cached under the same name stays.
  if (it == arrays_.end() || it->second != handle) return;
  arrays_.erase(it);
  std::erase(order_, handle);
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
  // Only checks that the dataset exists now; the view keeps shared pointers, so later accessors
  // may find it gone and answer with empty results.
  const bool held = meta->with([&](const meta::StoreMeta& m) { return m.datasets.contains(name); });
  if (!held) return error::fail(error::Error::dataset_not_found(std::string(name)));
  return DatasetView(std::string(name), std::move(os), std::move(cache), std::move(meta), codec);
}

// ------------------------------------------------------------ accessors ----

std::optional<schema::ArraySchema> DatasetView::array_meta(std::string_view array) const {
  return meta_->with([&](const meta::StoreMeta& m) -> std::optional<schema::ArraySchema> {
    const meta::DatasetMeta* ds = m.datasets.find(name_);
    if (!ds) return std::nullopt;
    const schema::ArraySchema* a = ds->arrays.find(array);
    if (!a) return std::nullopt;
    // The clone is independent of the shared metadata and stays usable after with returns.
    return a->clone();
  });
}

std::optional<config::Codec> DatasetView::array_codec(std::string_view array) const {
  return meta_->with([&](const meta::StoreMeta& m) -> std::optional<config::Codec> {
    const meta::DatasetMeta* ds = m.datasets.find(name_);
    if (!ds) return std::nullopt;
    const schema::ArraySchema* a = ds->arrays.find(array);
    if (!a) return std::nullopt;
    return a->codec;
  });
}

std::vector<std::string> DatasetView::list_arrays() const {
  return meta_->with([&](const meta::StoreMeta& m) {
    std::vector<std::string> out;
    const meta::DatasetMeta* ds = m.datasets.find(name_);
    if (!ds) return out;
    out.reserve(ds->arrays.size());
    for (const auto& [name, _] : ds->arrays) out.push_back(name);
    return out;
  });
}

std::optional<schema::Attr> DatasetView::get_attribute(std::string_view key) const {
  return meta_->with([&](const meta::StoreMeta& m) -> std::optional<schema::Attr> {
    const meta::DatasetMeta* ds = m.datasets.find(name_);
    if (!ds) return std::nullopt;
    const schema::Attr* a = ds->attributes.find(key);
    if (!a) return std::nullopt;
    return *a;
  });
}

Result<void> DatasetView::set_attribute(std::string_view key, schema::Attr value) const {
  TESSRA_TRY_VOID(meta::check_text("attribute key", key));
  if (value.kind() == schema::Attr::Kind::String) {
    TESSRA_TRY_VOID(meta::check_text("string attribute", value.as_string()));
  }
  // Refused now: kept, it would fail every later flush of the store.
  if (value.kind() == schema::Attr::Kind::Float && !std::isfinite(value.as_float()) && meta_->finite_floats()) {
    const double f = value.as_float();
    return fail(Error::meta("attribute '" + std::string(key) + "' is the non-finite float " +
                            (std::isnan(f) ? "NaN" : f < 0 ? "-inf" : "inf") +
                            ", which a store with JSON metadata cannot represent"));
  }
  meta_->with([&](meta::StoreMeta& m) {
    meta::DatasetMeta* ds = m.datasets.find(name_);
    if (!ds) {
      // Setting an attribute on a dataset not yet in the metadata creates it.
      m.datasets.insert_or_assign(name_, meta::DatasetMeta{});
      ds = m.datasets.find(name_);
    }
    ds->attributes.insert_or_assign(std::string(key), std::move(value));
  });
  return {};
}

meta::DatasetMeta DatasetView::meta() const {
  return meta_->with([&](const meta::StoreMeta& m) {
    const meta::DatasetMeta* ds = m.datasets.find(name_);
    return ds ? ds->clone() : meta::DatasetMeta{};
  });
}

// ----------------------------------------------------------- definition ----

template <tessra::array::TypedElement T>
Result<void> DatasetView::define_array(std::string_view array, std::vector<std::string> dims,
                                       std::vector<uint64_t> shape, std::optional<std::vector<uint64_t>> chunk_shape,
                                       std::optional<tessra::layout::FillValue> fill_value) const {
  const tessra::dtype::DType dtype = tessra::array::ArrayElement<T>::dtype();
  auto span = NUVRA_SPAN(Level::Info, kTarget, "define_array", {"array", array}, {"dims", debug_list(dims)},
                         {"shape", debug_list(shape)}, {"chunk_shape", debug_option(chunk_shape)},
                         {"dataset", name_}, {"dtype", dtype.fmt()});
  auto entered = span.enter();

  // Names and texts are checked, and an already declared array refused, before any handle or file
  // is touched.
  TESSRA_TRY_VOID(validate_name(array));
  for (const std::string& dim : dims) {
    TESSRA_TRY_VOID(meta::check_text("dimension name", dim));
  }
  if (fill_value && fill_value->kind() == tessra::layout::FillValue::Kind::String) {
    TESSRA_TRY_VOID(meta::check_text("string fill value", std::get<std::string>(fill_value->value)));
  }
  const bool declared = meta_->with([&](const meta::StoreMeta& m) {
    const meta::DatasetMeta* ds = m.datasets.find(name_);
    return ds && ds->arrays.contains(array);
  });
  if (declared) return fail(Error::array_exists(std::string(array)));

  auto handle = cache_->get_or_insert(store_, array, codec_);
  // get creates a missing file, so the definition always has a file to go in.
  TESSRA_TRY(array::FileLockPtr lock, handle->get());
  TESSRA_TRY_VOID([&]() -> tessra::error::Result<void> {
    auto file = lock->write();
    // A deletion of this dataset name that stopped before this file left its
    // array live here: the tombstone goes first, then the new record.
    if (meta_->has_unfinished(name_, array)) {
      // Tombstones only when the file still has a record for this dataset; the unfinished entry is
      // taken either way, so a later definition does not tombstone again.
      if (file->resolve_array_meta(name_)) TESSRA_TRY_VOID(file->delete_array(name_));
      meta_->take_unfinished(name_, array);
    } else if (file->resolve_array_meta(name_) &&
               !(file->pending() && file->pending()->find_array(name_))) {
      // A committed record the metadata does not declare (its metadata write
      // never landed, or another handle's deletion raced this one's write):
      // replaced, tombstone and definition in one delta, so none of its
      // chunks show through.
      TESSRA_TRY_VOID(file->delete_array(name_));
    }
    // A failure anywhere in this lambda returns before the metadata is changed.
    return file->template define_array<T>(name_, dims, shape, chunk_shape, std::move(fill_value));
  }());

  // Without a chunk shape the recorded chunk shape is the array shape; e.g. shape [100, 4] records
  // chunk [100, 4].
  std::vector<uint64_t> effective_chunk = chunk_shape ? std::move(*chunk_shape) : shape;
  NUVRA_DEBUG(kTarget, "defined array", {"shape", debug_list(shape)}, {"chunk_shape", debug_list(effective_chunk)});
  // The schema keeps the store's codec, which later calls use when they fetch the handle.
  schema::ArraySchema schema{dtype, std::move(shape), std::move(effective_chunk), std::move(dims), codec_};
  meta_->with([&](meta::StoreMeta& m) {
    meta::DatasetMeta* ds = m.datasets.find(name_);
    if (!ds) {
      m.datasets.insert_or_assign(name_, meta::DatasetMeta{});
      ds = m.datasets.find(name_);
    }
    ds->arrays.insert_or_assign(std::string(array), std::move(schema));
  });
  return {};
}

// ---------------------------------------------------------------- reads ----

template <tessra::array::TypedElement T>
Result<std::optional<platform::SharedNdArray<T>>> DatasetView::read_array(std::string_view array,
                                                                          std::vector<uint64_t> start,
                                                                          std::vector<uint64_t> shape) const {
  auto span = NUVRA_SPAN(Level::Info, kTarget, "read_array", {"array", array}, {"start", debug_list(start)},
                         {"shape", debug_list(shape)}, {"dataset", name_});
  auto entered = span.enter();

  // This first lookup only decides whether to open the file; an undeclared array gives an empty
  // optional, not an error.
  std::optional<schema::ArraySchema> schema = array_meta(array);
  if (!schema) {
    NUVRA_DEBUG(kTarget, "array not present in dataset");
    return std::optional<platform::SharedNdArray<T>>();
  }
  NUVRA_TRACE(kTarget, "reading array", {"start", debug_list(start)}, {"shape", debug_list(shape)});

  auto handle = cache_->get_or_insert(store_, array, schema->codec);
  // get_existing never creates the file; a missing one reads as an empty file.
  TESSRA_TRY(array::FileLockPtr lock, handle->get_existing());
  auto file = lock->read();
  // The array may have been deleted, or redefined with another type or
  // shape, since its schema was copied. Definitions and deletions change the
  // file before the metadata, so with the file held the schema read now is
  // that of the file's record, if it has one, or the array is not declared.
  schema = array_meta(array);
  if (!schema) {
    NUVRA_DEBUG(kTarget, "array not present in dataset");
    return std::optional<platform::SharedNdArray<T>>();
  }
  TESSRA_TRY(platform::SharedNdArray<T> out, [&]() -> tessra::error::Result<platform::SharedNdArray<T>> {
    // The record check and the read both run under the same read lock taken above.
    TESSRA_TRY_VOID(record_check::record_declared(*file, name_, array, *schema, *meta_, *store_));
    return file->template read_array<T>(name_, std::move(start), std::move(shape));
  }());
  return std::optional<platform::SharedNdArray<T>>(std::move(out));
}

// ------------------------------------------------------------- deletion ----

Result<void> DatasetView::delete_array(std::string_view array) const {
  auto span = NUVRA_SPAN(Level::Info, kTarget, "delete_array", {"array", array}, {"dataset", name_});
  auto entered = span.enter();

  // An undeclared array fails with array_not_found rather than succeeding silently.
  std::optional<config::Codec> codec = array_codec(array);
  if (!codec) return fail(Error::array_not_found(std::string(array)));
  auto handle = cache_->get_or_insert(store_, array, *codec);
  // get may create a missing file; it then has no record, and nothing is tombstoned.
  TESSRA_TRY(array::FileLockPtr lock, handle->get());
  TESSRA_TRY_VOID([&]() -> tessra::error::Result<void> {
    auto file = lock->write();
    // A file without the record (a deletion of an earlier flush whose
    // metadata write never landed) has nothing to tombstone.
    if (!file->resolve_array_meta(name_)) return {};
    return file->delete_array(name_);
  }());
  // The metadata drops the array even when the file had no record.
  meta_->with([&](meta::StoreMeta& m) {
    if (meta::DatasetMeta* ds = m.datasets.find(name_)) ds->arrays.erase(array);
    NUVRA_DEBUG(kTarget, "deleted array");
  });
  return {};
}

// ---------------------------------------------- statistics, fill values ----

Result<std::optional<tessra::stats::ArrayStats>> DatasetView::array_stats(std::string_view array) const {
  using Found = std::optional<tessra::stats::ArrayStats>;
  std::optional<schema::ArraySchema> schema = array_meta(array);
  if (!schema) return Found();
  auto handle = cache_->get_or_insert(store_, array, schema->codec);
  // Failing to get the file means no statistics, except a conflict, which is returned.
  Result<array::FileLockPtr> lock = handle->get_existing();
  if (!lock) {
    if (lock.error().is_conflict()) return fail(std::move(lock).error());
    return Found();
  }
  auto file = (*lock)->read();
  // As for a read: with the file held, the schema now is that of its record.
  schema = array_meta(array);
  if (!schema) return Found();
  TESSRA_TRY_VOID(record_check::record_declared(*file, name_, array, *schema, *meta_, *store_));
  // A pending deletion or definition replaces the record the statistics
  // describe: the handle reads another array than theirs until its flush.
  const bool replaced = file->pending_replaces(name_);
  // E.g. a deletion pending since the last flush: found is null, and a sidecar still naming the
  // array makes held true.
  const tessra::stats::ArrayStats* found = replaced ? nullptr : file->array_stats(name_);
  if (!found) {
    const bool held = replaced && file->stats() && file->stats()->find(name_);
    // held or stale statistics log a warning and give none, unless a compaction replaced the base,
    // which fails instead.
    if (held || file->stats_stale(name_)) {
      // Statistics of a compaction that landed after this handle opened
      // the file's layers: the file it reads is gone.
      if (!replaced && file->base_replaced()) return fail(tessra::storage::replaced_error(file->dir().path));
      NUVRA_WARN(kTarget, "statistics describe another state of the array than the one read; ignored until its next flush",
                 {"array", array}, {"dataset", name_});
    }
    return Found();
  }
  // Statistics that do not fit the array's shape (a damaged statistics
  // sidecar, which the next flush of the file recomputes) are never handed out.
  const tessra::layout::ArrayMeta* rec = file->resolve_array_meta(name_);
  // Without a record the statistics are handed out unchecked.
  if (rec && !tessra::file::stats_fit(*found, *rec)) {
    const std::vector<uint64_t> shape(rec->layout.shape.begin(), rec->layout.shape.end());
    NUVRA_WARN(kTarget, "statistics do not fit the array's shape; ignored until its next flush", {"array", array},
               {"dataset", name_}, {"shape", debug_list(shape)}, {"row_count", found->row_count},
               {"null_count", found->null_count});
    return Found();
  }
  // The stamp names a state of the file, not a statistic.
  tessra::stats::ArrayStats out = *found;
  out.stamp.reset();
  return Found(std::move(out));
}

Result<std::optional<tessra::layout::FillValue>> DatasetView::array_fill_value(std::string_view array) const {
  std::optional<config::Codec> codec = array_codec(array);
  // An undeclared array has no fill value; a declared one whose file holds no record fails through
  // get_array's error instead.
  if (!codec) return std::optional<tessra::layout::FillValue>();
  auto handle = cache_->get_or_insert(store_, array, *codec);
  TESSRA_TRY(array::FileLockPtr lock, handle->get_existing());
  TESSRA_TRY(std::optional<tessra::layout::FillValue> fill,
             [&]() -> tessra::error::Result<std::optional<tessra::layout::FillValue>> {
               auto file = lock->read();
               TESSRA_TRY(const tessra::layout::ArrayMeta* rec, file->get_array(name_));
               return rec->fill_value;
             }());
  return fill;
}

// Explicitly instantiates both templates for every typed element, so their definitions can stay in
// this file.
#define NUVRA_DATASET_INSTANTIATE(T)                                                                         \
  template Result<void> DatasetView::define_array<T>(std::string_view, std::vector<std::string>,             \
                                                     std::vector<uint64_t>, std::optional<std::vector<uint64_t>>, \
                                                     std::optional<tessra::layout::FillValue>) const;        \
  template Result<std::optional<platform::SharedNdArray<T>>> DatasetView::read_array<T>(                     \
      std::string_view, std::vector<uint64_t>, std::vector<uint64_t>) const;

TESSRA_FOR_EACH_TYPED_ELEMENT(NUVRA_DATASET_INSTANTIATE)

#undef NUVRA_DATASET_INSTANTIATE

}  // namespace nuvra::dataset
