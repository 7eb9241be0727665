#include "nuvra/src/store.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/src/tracing.hpp"
#include "tessra/src/delta/cache.hpp"
#include "tessra/src/stats.hpp"
#include "tessra/src/storage.hpp"

namespace nuvra::store {

namespace os = platform::object_store;
using error::Error;
using error::fail;
using platform::tracing::Level;

ObjectStorePtr prefixed(ObjectStorePtr store, const os::ObjectPath& prefix) {
  if (prefix.empty()) return store;
  return std::make_shared<os::PrefixStore>(std::move(store), prefix);
}

dataset::ArrayCachePtr default_cache() {
  auto blocks = std::make_shared<tessra::delta::cache::DeltaCache>(kBlockCacheBytes, kIoCacheBytes);
  return std::make_shared<dataset::ArrayCache>(std::move(blocks));
}

// ------------------------------------------------------------ constructors ----

Result<Nuvra> Nuvra::open(ObjectStorePtr store, const os::ObjectPath& prefix) {
  NUVRA_SPAN_SCOPE(Level::Info, "nuvra::store", "open", {"prefix", prefix.as_string()});
  store = prefixed(std::move(store), prefix);
  TESSRA_TRY(meta::LoadedMeta loaded, meta::load_meta(*store));
  NUVRA_INFO("nuvra::store", "opened nuvra store", {"datasets", uint64_t{loaded.meta.datasets.size()}},
             {"codec", config::codec_name(loaded.meta.codec)},
             {"meta_format", config::meta_format_name(loaded.format)},
             {"meta_compression", config::codec_name(loaded.compression)});
  const config::Codec codec = loaded.meta.codec;
  auto shared = std::make_shared<dataset::SharedMeta>(std::move(loaded.meta), loaded.format == MetaFormat::Json,
                                                      std::move(loaded.version));
  shared->set_file(meta::meta_path(loaded.format, loaded.compression));
  return Nuvra(std::move(store), std::move(shared), default_cache(), codec, loaded.format, loaded.compression);
}

Result<Nuvra> Nuvra::open_path(const std::filesystem::path& path) {
  TESSRA_TRY(auto local, os::LocalFileSystem::open(path));
  return open(std::move(local), os::ObjectPath());
}

Result<Nuvra> Nuvra::create(ObjectStorePtr store, const os::ObjectPath& prefix, config::Codec codec,
                            MetaFormat meta_format, config::Codec meta_compression) {
  NUVRA_SPAN_SCOPE(Level::Info, "nuvra::store", "create", {"prefix", prefix.as_string()},
                   {"codec", config::codec_name(codec)}, {"meta_format", config::meta_format_name(meta_format)},
                   {"meta_compression", config::codec_name(meta_compression)});
  store = prefixed(std::move(store), prefix);
  meta::StoreMeta m;
  m.version = 1;
  m.codec = codec;
  // Replaces whatever is there, as a new store does.
  TESSRA_TRY(std::string version,
             meta::save_meta_if(*store, m, meta_format, meta_compression, os::Precondition::none()));
  // The store is made here: a metadata file of another name, left by an
  // older store, would otherwise be read first by the next open.
  TESSRA_TRY_VOID(meta::remove_other_meta_files(*store, meta_format, meta_compression));
  NUVRA_INFO("nuvra::store", "created nuvra store");
  auto shared =
      std::make_shared<dataset::SharedMeta>(std::move(m), meta_format == MetaFormat::Json, std::move(version));
  shared->set_file(meta::meta_path(meta_format, meta_compression));
  return Nuvra(std::move(store), std::move(shared), default_cache(), codec, meta_format, meta_compression);
}

Result<Nuvra> Nuvra::create_path(const std::filesystem::path& path, config::Codec codec, MetaFormat meta_format,
                                 config::Codec meta_compression) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(Error::io(ec));
  TESSRA_TRY(auto local, os::LocalFileSystem::open(path));
  return create(std::move(local), os::ObjectPath(), codec, meta_format, meta_compression);
}

// ----------------------------------------------------------------- queries ----

std::vector<std::string> Nuvra::list_datasets() const {
  return meta_->with([](const meta::StoreMeta& m) {
    std::vector<std::string> out;
    out.reserve(m.datasets.size());
    for (const auto& [name, _] : m.datasets) out.push_back(name);
    return out;
  });
}

std::vector<std::string> Nuvra::list_arrays() const {
  return meta_->with([](const meta::StoreMeta& m) {
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> out;
    for (const auto& [_, ds] : m.datasets) {
      for (const auto& [name, __] : ds.arrays) {
        if (seen.insert(name).second) out.push_back(name);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  });
}

bool Nuvra::dataset_exists(std::string_view name) const {
  return meta_->with([&](const meta::StoreMeta& m) { return m.datasets.contains(name); });
}

std::optional<tessra::dtype::DType> Nuvra::array_dtype(std::string_view name) const {
  return meta_->with([&](const meta::StoreMeta& m) -> std::optional<tessra::dtype::DType> {
    for (const auto& [_, ds] : m.datasets) {
      if (const schema::ArraySchema* s = ds.arrays.find(name)) return s->dtype.clone();
    }
    return std::nullopt;
  });
}

// ---------------------------------------------------------------- datasets ----

Result<dataset::DatasetView> Nuvra::create_dataset(std::string_view name) const {
  NUVRA_SPAN_SCOPE(Level::Info, "nuvra::store", "create_dataset", {"name", name});
  TESSRA_TRY_VOID(validate_name(name));
  // Refused without a change, so a refusal leaves nothing unsaved.
  if (dataset_exists(name)) return fail(Error::dataset_exists(std::string(name)));
  const bool added = meta_->with([&](meta::StoreMeta& m) {
    if (m.datasets.contains(name)) return false;
    m.datasets.insert_or_assign(std::string(name), meta::DatasetMeta{});
    return true;
  });
  if (!added) return fail(Error::dataset_exists(std::string(name)));
  NUVRA_DEBUG("nuvra::store", "created dataset");
  return dataset::DatasetView(std::string(name), store_, cache_, meta_, codec_);
}

Result<dataset::DatasetView> Nuvra::open_dataset(std::string_view name) const {
  NUVRA_SPAN_SCOPE(Level::Info, "nuvra::store", "open_dataset", {"name", name});
  return dataset::open_dataset_view(*this, name);
}

Result<void> Nuvra::delete_dataset(std::string_view name) const {
  NUVRA_SPAN_SCOPE(Level::Info, "nuvra::store", "delete_dataset", {"name", name});
  // The dataset leaves the metadata and its arrays become unfinished
  // deletions in one step, so a failure below is completed later.
  if (!dataset_exists(name)) return fail(Error::dataset_not_found(std::string(name)));
  auto removed = meta_->with([&](meta::StoreMeta& m) -> std::optional<meta::DatasetMeta> {
    meta::DatasetMeta* ds = m.datasets.find(name);
    if (!ds) return std::nullopt;
    meta::DatasetMeta out = std::move(*ds);
    m.datasets.erase(name);
    std::vector<dataset::UnfinishedDeletion> deletions;
    for (const auto& [array_name, schema] : out.arrays) {
      deletions.push_back({std::string(name), array_name, schema.codec});
    }
    meta_->add_unfinished(std::move(deletions));
    return out;
  });
  if (!removed) return fail(Error::dataset_not_found(std::string(name)));
  NUVRA_DEBUG("nuvra::store", "deleting dataset", {"arrays", uint64_t{removed->arrays.size()}});
  for (const auto& [array_name, schema] : removed->arrays) {
    if (auto r = finish_deletion({std::string(name), array_name, schema.codec}); !r) return r;
  }
  return {};
}

Result<void> Nuvra::finish_deletion(const dataset::UnfinishedDeletion& d) const {
  auto handle = cache_->get_or_insert(store_, d.array, d.codec);
  auto lock = handle->get();
  if (!lock) return fail(std::move(lock).error());
  auto file = (*lock)->write();
  // A new definition of the array in a dataset of that name may have
  // completed it meanwhile (under this lock).
  if (!meta_->has_unfinished(d.dataset, d.array)) return {};
  // A file without the record (a deletion of an earlier flush whose
  // metadata write never landed) has nothing to tombstone.
  if (file->resolve_array_meta(d.dataset)) {
    if (auto r = file->delete_array(d.dataset); !r) return fail(Error(std::move(r).error()));
  }
  meta_->take_unfinished(d.dataset, d.array);
  return {};
}

// ------------------------------------------------------------------- flush ----

std::vector<Nuvra::KnownArray> Nuvra::known_arrays() const { return meta_->declared_arrays(); }

Result<std::vector<array::FileLockPtr>> Nuvra::init_arrays(const std::vector<KnownArray>& known) const {
  std::vector<array::FileLockPtr> locks;
  locks.reserve(known.size());
  for (const KnownArray& k : known) {
    auto handle = cache_->get_or_insert(store_, k.name, k.codec);
    auto lock = handle->get();
    if (!lock) return fail(std::move(lock).error());
    locks.push_back(std::move(*lock));
  }
  return locks;
}

Result<std::vector<array::FileLockPtr>> Nuvra::force_init_all_known_arrays() const {
  return init_arrays(known_arrays());
}

bool Nuvra::has_unflushed_changes() const {
  if (meta_->has_unsaved_changes() || !meta_->unfinished().empty()) return true;
  for (const auto& handle : cache_->entries()) {
    auto lock = handle->opened();
    if (lock && (*lock)->read()->pending().has_value()) return true;
  }
  return false;
}

std::vector<std::pair<std::string, array::FileLockPtr>> Nuvra::undeclared_pending(
    const std::vector<KnownArray>& declared) const {
  std::unordered_set<std::string_view> names;
  for (const KnownArray& k : declared) names.insert(k.name);
  std::vector<std::pair<std::string, array::FileLockPtr>> out;
  for (const auto& handle : cache_->entries()) {
    if (names.contains(handle->name())) continue;
    auto lock = handle->opened();
    if (!lock) continue;  // never opened: nothing pending
    const bool pending = (*lock)->read()->pending().has_value();
    if (pending) out.emplace_back(handle->name(), std::move(*lock));
  }
  return out;
}

namespace {

// True when the file's pending delta only deletes: every record in it is a
// tombstone. Such a delta is committed after the metadata that dropped the
// arrays, so a failure in between never leaves a listed dataset without data.
bool only_tombstones(const tessra::file::ArrayFile& file) {
  const auto& pending = file.pending();
  if (!pending || pending->arrays().empty()) return false;
  for (const auto& m : pending->arrays()) {
    if (!m.deleted) return false;
  }
  return true;
}

// Whether the pending delta of `array`'s file may be committed while the
// metadata in storage is the one this handle last wrote: it only deletes, and
// that metadata declares none of the arrays it deletes. A definition (or a
// deletion) made after the metadata was copied waits for the next flush,
// which commits it before the metadata that names it.
bool committable_after_meta(const tessra::file::ArrayFile& file, std::string_view array,
                            const dataset::SharedMeta& meta) {
  if (!only_tombstones(file)) return false;
  for (const auto& m : file.pending()->arrays()) {
    if (meta.stored_declares(m.name, array)) return false;
  }
  return true;
}

// The condition on which the metadata file is replaced: the version this
// handle last read or wrote, no file when it found none, none when the
// store gives no versions.
os::Precondition meta_condition(const meta::FileVersion& version) {
  if (!version) return os::Precondition::absent();
  if (version->empty()) return os::Precondition::none();
  return os::Precondition::matches(*version);
}

}  // namespace

Result<void> Nuvra::flush() const {
  NUVRA_SPAN_SCOPE(Level::Info, "nuvra::store", "flush");
  // Whether another writer changed the metadata file since this handle read
  // or wrote it. Asked first, so that a handle with metadata changes of its
  // own writes nothing at all then; and asked of every handle, so that the
  // change is seen on a server that gives versions but ignores conditions.
  TESSRA_TRY(const bool meta_current, meta_->stored_unchanged(*store_));
  if (!meta_current) {
    // Whatever this handle would commit was made against a store that has
    // changed since: array data, deletions and definitions too, not only
    // metadata, could land on a dataset another writer deleted, re-created
    // or compacted. Nothing is written then.
    if (meta_->changed_since_stored() || has_pending_commits()) {
      return fail(Error::store_changed(meta::file_name(meta_format_, meta_compression_)));
    }
    const std::string path(meta::file_name(meta_format_, meta_compression_));
    NUVRA_WARN("nuvra::store",
               "the store was changed by another writer since this handle read it; this handle changed no "
               "metadata and left " + path + " as that writer wrote it (reopen the store to see the change)");
    meta_->saved(meta_->change_count());
    return {};
  }
  if (nothing_to_commit()) return {};
  // Deletions that stopped midway are completed first; one that fails again
  // stays for the next flush and is reported once the rest is written.
  Result<void> deletions;
  for (const dataset::UnfinishedDeletion& d : meta_->unfinished()) {
    auto r = finish_deletion(d);
    if (!r && deletions) deletions = std::move(r);
  }

  const std::vector<KnownArray> known = known_arrays();
  auto files = init_arrays(known);
  if (!files) return fail(std::move(files).error());
  const uint64_t count = files->size();
  NUVRA_DEBUG("nuvra::store", "flushing array files", {"files", count});
  // Whether this flush commits anything besides the metadata file: then a
  // metadata write refused below fails the flush even without metadata
  // changes, since its commits were made against another store.
  const bool commits = has_pending_commits();

  // The metadata mostly stays what it is now: written and synced while the
  // array files flush, and named after them if unchanged.
  tessra::storage::StagedWrite staged_meta =
      meta_->stage_meta(*store_, meta_format_, meta_compression_);

  // Records that define or write are committed before the metadata that may
  // name them; tombstones, after it (a delta holding both is committed in
  // two: its tombstones stay pending), so that a failure in between leaves
  // every declared array as it was or as it is now.
  std::vector<std::pair<std::string, array::FileLockPtr>> deferred;
  for (size_t i = 0; i < files->size(); ++i) {
    array::FileLockPtr lock = std::move((*files)[i]);
    Result<void> flushed;
    {
      auto file = lock->write();
      if (auto r = file->flush_live(); !r) {
        flushed = fail(Error(std::move(r).error()));
      } else if (only_tombstones(*file)) {
        deferred.emplace_back(known[i].name, lock);
      }
    }
    lock.reset();
    if (!flushed) return flushed;
  }
  files->clear();

  uint64_t dataset_count = 0;
  {
    // A flush that took its copy earlier never writes after this one.
    auto turn = meta_->save_turn();
    uint64_t changes = 0;
    const meta::StoreMeta copy = meta_->snapshot(&changes);
    dataset_count = copy.datasets.size();
    const std::string path(meta::file_name(meta_format_, meta_compression_));
    const bool changed = meta_->differs_from_stored(copy);
    // Written only over the file this handle last read or wrote.
    auto saved = !meta_current && !changed
                     ? Result<std::string>(fail(Error(os::ObjectStoreError::conflict(path, false))))
                     : meta::save_meta_if(*store_, copy, meta_format_, meta_compression_,
                                          meta_condition(meta_->stored_version()), &staged_meta,
                                          &meta_->encode_cache());
    if (!saved && saved.error().is_conflict()) {
      if (changed || commits) return fail(Error::store_changed(path));
      // Nothing of this handle's own to save, and another writer's file
      // must not be erased: the array files are committed, that is all.
      NUVRA_WARN("nuvra::store",
                 "the store was changed by another writer since this handle read it; this handle changed no "
                 "metadata and left " + path + " as that writer wrote it (reopen the store to see the change)");
      meta_->saved(changes);
    } else if (!saved) {
      meta_->stored_maybe_written(copy);
      return fail(std::move(saved).error());
    } else {
      meta_->stored_written(copy, std::move(*saved));
      meta_->saved(changes);
    }
  }

  if (auto r = commit_after_meta(deferred); !r) return r;
  // Files the metadata no longer declares hold the tombstones of deleted
  // datasets and arrays: committed too, so a deletion survives reopening.
  auto undeclared = undeclared_pending(known);
  if (!undeclared.empty()) {
    NUVRA_DEBUG("nuvra::store", "flushing undeclared array files", {"files", uint64_t{undeclared.size()}});
    if (auto r = commit_after_meta(undeclared); !r) return r;
  }
  if (!deletions) return deletions;

  NUVRA_INFO("nuvra::store", "flushed nuvra store", {"files", count}, {"datasets", dataset_count});
  return {};
}

bool Nuvra::nothing_to_commit() const {
  if (has_pending_commits()) return false;
  // Under the turn of metadata writes: a flush writing a copy now has
  // recorded it once the turn is taken.
  auto turn = meta_->save_turn();
  const uint64_t changes = meta_->change_count();
  if (meta_->changed_since_stored()) return false;
  meta_->saved(changes);
  NUVRA_DEBUG("nuvra::store", "nothing to flush");
  return true;
}

bool Nuvra::has_pending_commits() const {
  if (!meta_->unfinished().empty()) return true;
  for (const auto& handle : cache_->entries()) {
    auto lock = handle->opened();
    if (lock && (*lock)->read()->pending().has_value()) return true;
  }
  return false;
}

Result<void> Nuvra::commit_after_meta(std::vector<std::pair<std::string, array::FileLockPtr>>& files) const {
  for (auto& [name, lock] : files) {
    tessra::error::Result<void> flushed;
    {
      auto file = lock->write();
      if (committable_after_meta(*file, name, *meta_)) flushed = file->flush();
    }
    lock.reset();
    if (!flushed) return fail(Error(std::move(flushed).error()));
  }
  return {};
}

// -------------------------------------------------------------- compaction ----

Result<Nuvra::UndeclaredInRoot> Nuvra::undeclared_in_root(const std::vector<KnownArray>& declared) const {
  std::unordered_set<std::string_view> names;
  for (const KnownArray& k : declared) names.insert(k.name);
  TESSRA_TRY(os::ListResult root, store_->list_with_delimiter(os::ObjectPath()));
  UndeclaredInRoot out;
  for (const os::ObjectPath& dir : root.common_prefixes) {
    const std::string& name = dir.as_string();
    if (names.contains(name) || !validate_name(name) || meta_->stored_declares_array(name)) continue;
    TESSRA_TRY(os::ListResult listed, store_->list_with_delimiter(dir));
    const std::string base = array::base_path(name);
    const std::string stats = tessra::file::stats_path(base);
    bool has_base = false, has_stats = false, has_sidecar = false;
    for (const os::ObjectMeta& o : listed.objects) {
      const std::string& p = o.location.as_string();
      has_base = has_base || p == base;
      has_stats = has_stats || p == stats;
      has_sidecar = has_sidecar || tessra::file::sidecar_number(base, p).has_value();
    }
    if (has_base) {
      out.files.push_back(name);
    } else if (has_stats && !has_sidecar) {
      out.stats_only.push_back(name);
    }
  }
  return out;
}

// An array file that no metadata declares any more is removed in steps, so
// that writers following the usual version rules are never acknowledged into
// a removed file:
//  1. it is compacted with nothing kept: an empty base recording the highest
//     sidecar number R seen, no sidecar (an unknown one is a conflict);
//  2. the metadata file is rewritten over the version checked first, which a
//     writer that flushed meanwhile has replaced (nothing is removed then);
//  3. under the file's lock, while no sidecar lies beside the base and the
//     base is the one compaction wrote: the statistics object, then the
//     base are deleted. A sidecar above R listed after that is the commit of
//     a handle that opened the emptied file and may have passed its check:
//     the same empty base is put back (create-only) so that it reads. A
//     commit landing later finds the base gone or replaced and withdraws.
// A kill leaves an empty file, a base without statistics, or nothing.
Result<void> Nuvra::remove_emptied(const std::string& name, array::FileLockPtr& lock) const {
  const std::shared_ptr<array::NuvraArray> handle = cache_->find(name);
  auto file = lock->write();
  const auto& layers = file->layers();
  if (file->pending() || layers.size() != 1 || !layers[0].footer().arrays.empty()) return {};
  // Declared meanwhile through this handle (the metadata lock under the
  // file's, as finish_deletion takes it).
  if (meta_->declares_array(name) || meta_->stored_declares_array(name)) return {};
  const std::string base = file->dir().path;
  const uint32_t recorded = layers[0].footer().delta_id;
  TESSRA_TRY(auto sidecars, tessra::file::discover_sidecars_store(*store_, base));
  // Leftovers the next compaction deletes, or another handle's commit.
  if (!sidecars.empty()) return {};
  TESSRA_TRY(os::ObjectPath base_object, os::ObjectPath::parse(base));
  const std::string stats = tessra::file::stats_path(base);
  TESSRA_TRY(os::ObjectPath stats_object, os::ObjectPath::parse(stats));
  auto current = store_->get_versioned(base_object);
  if (!current) {
    if (current.error().is_not_found()) return {};
    return fail(Error(current.error()));
  }
  const std::string& opened = layers[0].version();
  if (!opened.empty() && current->version != opened) return {};

  // From here on the handle's file no longer matches storage: whatever
  // happens, a later use of the name in this handle opens it again.
  struct Forget {
    const Nuvra& self;
    const std::shared_ptr<array::NuvraArray>& handle;
    const array::FileLockPtr& lock;
    tessra::file::ArrayFile& file;
    const std::string& base;
    const std::string& stats;
    ~Forget() {
      if (const auto& blocks = file.cache()) {
        blocks->invalidate_path(base);
        blocks->invalidate_path(stats);
      }
      if (handle && handle->opened() == lock) self.cache_->remove(handle);
    }
  } forget{*this, handle, lock, *file, base, stats};

  TESSRA_TRY_VOID(store_->delete_object(stats_object));
  TESSRA_TRY_VOID(store_->delete_object(base_object));
  TESSRA_TRY(auto after, tessra::file::discover_sidecars_store(*store_, base));
  if (std::ranges::any_of(after, [&](const auto& s) { return s.first > recorded; })) {
    auto put = store_->put_if(base_object, current->data, os::Precondition::absent());
    if (!put && !Error(put.error()).is_conflict()) return fail(Error(put.error()));
  }
  return {};
}

Result<void> Nuvra::remove_stats_leftover(const std::string& name) const {
  if (auto h = cache_->find(name); h && h->opened()) return {};
  if (meta_->declares_array(name) || meta_->stored_declares_array(name)) return {};
  const std::string base = array::base_path(name);
  TESSRA_TRY(os::ObjectPath base_object, os::ObjectPath::parse(base));
  auto head = store_->head(base_object);
  if (head) return {};
  if (!head.error().is_not_found()) return fail(Error(head.error()));
  TESSRA_TRY(auto sidecars, tessra::file::discover_sidecars_store(*store_, base));
  if (!sidecars.empty()) return {};
  TESSRA_TRY(os::ObjectPath stats_object, os::ObjectPath::parse(tessra::file::stats_path(base)));
  // Only statistics the store wrote: any other object of that name is not
  // the store's.
  auto held = tessra::stats::read_stats_file(tessra::storage::ObjectStoreBackend(store_, stats_object));
  if (!held) {
    if (held.error().kind() == tessra::error::Error::Kind::Storage) {
      auto there = store_->head(stats_object);
      if (!there && there.error().is_not_found()) return {};
      if (!there) return fail(Error(there.error()));
    }
    if (held.error().kind() == tessra::error::Error::Kind::Storage ||
        held.error().kind() == tessra::error::Error::Kind::Io) {
      return fail(Error(std::move(held).error()));
    }
    NUVRA_WARN("nuvra::store", "left alone: " + stats_object.as_string() + " does not read as statistics",
               {"array", name});
    return {};
  }
  TESSRA_TRY_VOID(store_->delete_object(stats_object));
  if (const auto& blocks = cache_->block_cache()) blocks->invalidate_path(stats_object.as_string());
  return {};
}

namespace {

// The next value of the metadata's version counter: written by compaction,
// so that a rewrite of the same datasets still gives new bytes (and a new
// version where the store derives it from the bytes, as S3 does).
uint32_t next_meta_version(uint32_t v) { return v >= UINT32_MAX ? 1 : v + 1; }

// An array file that cannot be read as one (a format error, not a failed
// request or a change by another writer).
bool unreadable(const Error& e) {
  const auto& f = e.format_error();
  return f && !f->is_conflict() && f->kind() != tessra::error::Error::Kind::Storage &&
         f->kind() != tessra::error::Error::Kind::Io;
}

}  // namespace

Result<void> Nuvra::rewrite_meta() const {
  auto turn = meta_->save_turn();
  meta::StoreMeta stored = meta_->stored_record();
  stored.version = next_meta_version(stored.version);
  auto saved = meta::save_meta_if(*store_, stored, meta_format_, meta_compression_,
                                  meta_condition(meta_->stored_version()));
  if (!saved) {
    if (saved.error().is_conflict()) return fail(Error::store_changed(meta::file_name(meta_format_, meta_compression_)));
    meta_->stored_maybe_written(stored);
    return fail(std::move(saved).error());
  }
  meta_->set_version(stored.version);
  meta_->stored_written(stored, std::move(*saved));
  return {};
}

Result<void> Nuvra::compact() const {
  NUVRA_SPAN_SCOPE(Level::Info, "nuvra::store", "compact");
  // A compaction is a writer like a flush: it rewrites array files as the
  // metadata this handle read describes them, so it runs only while that is
  // still the stored metadata.
  TESSRA_TRY(const bool meta_current, meta_->stored_unchanged(*store_));
  if (!meta_current) return fail(Error::store_changed(meta::file_name(meta_format_, meta_compression_)));
  // Without a metadata file nothing says what the store's array files hold
  // (one moved away, a copy not finished): nothing is rewritten or removed.
  if (!meta_->stored_version()) {
    NUVRA_WARN("nuvra::store", "no metadata file in the store; nothing compacted or removed");
    return {};
  }

  const std::vector<KnownArray> known = known_arrays();
  auto files = init_arrays(known);
  if (!files) return fail(std::move(files).error());
  const uint64_t count = files->size();
  NUVRA_DEBUG("nuvra::store", "compacting array files", {"files", count});
  // Records that neither the stored metadata nor this handle's declares are
  // left out: a commit whose metadata never landed (a kill, a refused flush)
  // must not keep a dataset's name taken in the array file. The handle's
  // metadata is asked as each file is compacted, so a definition of this
  // handle committed meanwhile stays.
  auto keep_for = [&](const std::string& array) {
    return [&, array](std::string_view dataset) {
      return meta_->stored_declares(dataset, array) || meta_->declares(dataset, array);
    };
  };
  // Files with something to compact; the others are left as they are.
  std::vector<std::pair<std::string, array::FileLockPtr>> rewrite;
  for (size_t i = 0; i < files->size(); ++i) {
    array::FileLockPtr lock = std::move((*files)[i]);
    auto compact = [&] { return lock->read()->is_compact(keep_for(known[i].name)); }();
    if (!compact) return fail(Error(std::move(compact).error()));
    if (!*compact) {
      rewrite.emplace_back(known[i].name, std::move(lock));
    } else {
      lock->read()->remove_stale_uploads();
    }
  }
  files->clear();

  // Files no dataset declares any more: open ones of this handle holding
  // pending tombstones, and those of the store root that neither the stored
  // metadata nor this handle's declares. Where the metadata file in storage
  // (as this handle last read or wrote it) no longer declares the deleted
  // arrays, pending tombstones are committed and the file compacted, which
  // removes the deleted arrays from storage; otherwise committing them would
  // strip data from datasets that file still lists, so they wait for the
  // next flush. A file of the root that does not read as an array file is
  // not the store's: it is left alone.
  auto undeclared = undeclared_pending(known);
  std::erase_if(undeclared, [&](const auto& e) { return !committable_after_meta(*e.second->read(), e.first, *meta_); });
  TESSRA_TRY(UndeclaredInRoot in_root, undeclared_in_root(known));
  for (const std::string& name : in_root.files) {
    if (std::ranges::any_of(undeclared, [&](const auto& e) { return e.first == name; })) continue;
    auto handle = cache_->get_or_insert(store_, name, codec_);
    auto lock = handle->get();
    if (!lock && unreadable(lock.error())) {
      NUVRA_WARN("nuvra::store", "left alone: " + name + "/ does not read as an array file",
                 {"array", name}, {"error", lock.error().fmt()});
      continue;
    }
    if (!lock) return fail(std::move(lock).error());
    undeclared.emplace_back(name, std::move(*lock));
  }

  // Before anything is left out or removed, the metadata file is written
  // again, with its version counter raised, over the version checked first:
  // a flush still on its way to its metadata write (whose array commits
  // this compaction may have read as undeclared) then fails there, and a
  // flush that got there first makes this compaction fail here, with
  // nothing changed.
  const bool work = !rewrite.empty() || !undeclared.empty();
  if (work) TESSRA_TRY_VOID(rewrite_meta());

  for (auto& [name, lock] : rewrite) {
    auto done = [&] { return lock->write()->compact(keep_for(name)); }();
    lock.reset();
    if (!done) return fail(Error(std::move(done).error()));
  }
  rewrite.clear();

  if (!undeclared.empty()) {
    NUVRA_DEBUG("nuvra::store", "compacting undeclared array files", {"files", uint64_t{undeclared.size()}});
  }
  std::vector<std::pair<std::string, array::FileLockPtr>> emptied;
  for (auto& [name, lock] : undeclared) {
    auto done = [&]() -> tessra::error::Result<bool> {
      auto file = lock->write();
      if (file->pending()) {
        // Checked again: the file may have changed while it was not locked.
        if (!committable_after_meta(*file, name, *meta_)) return false;
        TESSRA_TRY_VOID(file->flush());
      }
      TESSRA_TRY(const bool compact, file->is_compact(keep_for(name)));
      if (!compact) TESSRA_TRY_VOID(file->compact(keep_for(name)));
      return true;
    }();
    if (!done) return fail(Error(std::move(done).error()));
    if (*done) emptied.emplace_back(name, std::move(lock));
    lock.reset();
  }
  undeclared.clear();

  // Written again once the files are compacted: another handle's next flush
  // or compaction sees that the store changed, and a handle that declared
  // one of the emptied names since the first write makes this compaction
  // fail here, before anything is removed.
  if (work) TESSRA_TRY_VOID(rewrite_meta());
  for (auto& [name, lock] : emptied) {
    if (auto r = remove_emptied(name, lock); !r) return r;
  }
  for (const std::string& name : in_root.stats_only) {
    if (auto r = remove_stats_leftover(name); !r) return r;
  }
  // Temporary files of the root (a metadata write stopped by a kill), as
  // compaction sweeps them in array directories.
  (void)store_->remove_stale_uploads(os::ObjectPath(), tessra::file::kStaleUploadAge);

  NUVRA_INFO("nuvra::store", "compacted nuvra store", {"files", count});
  return {};
}

}  // namespace nuvra::store
