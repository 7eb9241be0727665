// Opening and creating array files, the commit of the pending delta with the
// statistics upkeep, and compaction into a new base object.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "platform/src/checked.hpp"
#include "platform/src/concurrency.hpp"
#include "platform/src/tracing.hpp"
#include "tessra/src/delta.hpp"
#include "tessra/src/file.hpp"
#include "tessra/src/footer.hpp"
#include "tessra/src/staged_write.hpp"

namespace tessra::delta {

error::Result<Delta<DeltaImmutable>> Delta<DeltaMutable>::commit(std::shared_ptr<const storage::Storage> storage,
                                                                 std::shared_ptr<const std::string> path,
                                                                 std::string base_path,
                                                                 std::shared_ptr<cache::DeltaCache> cache) {
  // The open block holds the chunks written last, which the next write is
  // the likeliest to read (an append merging into its last chunk): its raw
  // bytes go into the cache with the new layer, so they are not read back
  // and decompressed. One block at most, whatever the size of the delta.
  const uint32_t last_id = allocator_.current_block();
  std::optional<platform::Bytes> last_raw;
  if (cache && !allocator_.open_block().empty()) {
    last_raw.emplace(std::vector<uint8_t>(allocator_.open_block().begin(), allocator_.open_block().end()));
  }
  TESSRA_TRY_VOID(allocator_.flush_block());
  std::vector<uint8_t> footer_bytes;
  {
    footer::Footer f;
    f.blocks = allocator_.blocks();
    f.arrays = footer_records();
    f.attribute_keys = attribute_keys_;
    f.attribute_values = attribute_values_;
    f.delta_id = id_;
    f.base_path = std::move(base_path);
    TESSRA_TRY(footer_bytes, f.serialize());
  }
  auto uploaded = store_blocks_then_bytes(*storage, allocator_, footer_bytes);
  // Whatever the outcome, nothing cached under this path may be served again.
  if (cache) cache->invalidate_path(*path);
  if (!uploaded) return std::unexpected(std::move(uploaded).error());
  TESSRA_TRY(Delta<DeltaImmutable> layer, Delta<DeltaImmutable>::open(std::move(storage), path, cache));
  if (last_raw) {
    auto pos = layer.find_block(last_id);
    if (pos && layer.footer().blocks[*pos].raw_len == last_raw->size()) {
      (void)cache->block_cache().get_or_load(cache::CacheKeyView{*path, last_id},
                                             [&] { return error::Result<platform::Bytes>(std::move(*last_raw)); });
    }
  }
  return layer;
}

}  // namespace tessra::delta

namespace tessra::file {

using error::Error;
using error::fail;
using layout::ArrayMeta;
namespace os = platform::object_store;

namespace {

void invalidate(const std::shared_ptr<delta::cache::DeltaCache>& cache, std::string_view path) {
  if (cache) cache->invalidate_path(path);
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return platform::checked_add<uint64_t>(a, b).value_or(UINT64_MAX); }

// The number of cells of `shape`; saturates at 2^64 - 1.
uint64_t cell_product(std::span<const uint32_t> shape) {
  uint64_t n = 1;
  for (uint32_t e : shape) {
    if (e == 0) return 0;
    n = platform::checked_mul<uint64_t>(n, e).value_or(UINT64_MAX);
  }
  return n;
}

// The elements of a chunk that differ from the fill.
uint64_t non_null(const stats::PartialStats& p) { return p.row_count - std::min(p.null_count, p.row_count); }

// Statistics of one array, with the counts the file records: every cell of
// the array is a row, and cells not written, or equal to the fill, are null.
stats::ArrayStats finish_stats(stats::ArrayStats s, uint64_t rows, uint64_t non_null_count) {
  s.row_count = rows;
  s.null_count = rows - std::min(rows, non_null_count);
  return s;
}

// A storage whose trailing bytes [head_len, head_len + tail.size()) are known
// in memory and served from there; every other request goes to `inner`.
class PrimedStorage final : public storage::Storage {
 public:
  PrimedStorage(std::shared_ptr<const storage::Storage> inner, uint64_t head_len, platform::Bytes tail)
      : inner_(std::move(inner)), head_len_(head_len), tail_(std::move(tail)) {}

  error::Result<platform::Bytes> read_range(uint64_t start, uint64_t end) const override {
    if (start >= head_len_ && start <= end && end - head_len_ <= tail_.size()) {
      return tail_.slice(static_cast<size_t>(start - head_len_), static_cast<size_t>(end - start));
    }
    return inner_->read_range(start, end);
  }
  error::Result<void> write(platform::Bytes data) const override { return inner_->write(std::move(data)); }
  error::Result<uint64_t> size() const override { return head_len_ + tail_.size(); }
  error::Result<std::unique_ptr<storage::MultipartWriter>> write_multipart() const override {
    return inner_->write_multipart();
  }
  // Where the object is kept, so that its reads are served as the inner
  // storage's are; files are not published through it.
  std::optional<std::filesystem::path> staging_dir() const override { return inner_->staging_dir(); }
  std::optional<std::string> pinned_version() const override { return inner_->pinned_version(); }

 private:
  std::shared_ptr<const storage::Storage> inner_;
  uint64_t head_len_;
  platform::Bytes tail_;
};

Result<std::shared_ptr<storage::ObjectStoreBackend>> backend(const ObjectStorePtr& store, std::string_view path,
                                                             os::Precondition condition = {}) {
  return storage::ObjectStoreBackend::from_text(store, path, std::move(condition));
}

// The condition under which an object read at `version` is replaced.
os::Precondition over_version(const std::string& version) {
  return version.empty() ? os::Precondition::none() : os::Precondition::matches(version);
}

// Statistics sidecar of `base`: its content, none when there is no such
// object, or an error when it exists but cannot be read; with the condition
// under which it is to be replaced (none when that is not known).
struct LoadedStats {
  Result<std::optional<stats::StatsFile>> file;
  os::Precondition condition;
};

LoadedStats load_stats(const ObjectStorePtr& store, std::string_view base) {
  const std::string spath = stats_path(base);
  auto path = os::ObjectPath::parse(spath);
  if (!path) return {fail(storage::storage_error(path.error())), os::Precondition::none()};
  auto got = store->get_versioned(*path);
  if (!got) {
    // Only a sidecar known to be absent means "no statistics".
    if (got.error().is_not_found()) return {std::optional<stats::StatsFile>(), os::Precondition::absent()};
    return {fail(storage::storage_error(got.error())), os::Precondition::none()};
  }
  os::Precondition condition = over_version(got->version);
  auto read = stats::StatsFile::deserialize(got->data.span());
  if (!read) return {std::unexpected(std::move(read).error()), std::move(condition)};
  return {std::optional<stats::StatsFile>(std::move(*read)), std::move(condition)};
}

// When the base object is missing, sidecars beside it would be stacked on
// whatever base is written next: refuse rather than let a new base hide them.
// Another handle's compaction shows this state while it removes a file and
// puts its base back for a racing commit: a conflict, to reopen.
Result<void> refuse_orphaned_sidecars(const ObjectStorePtr& store, std::string_view base) {
  if (base.size() < 3 || base.substr(base.size() - 3) != ".tq") return {};
  TESSRA_TRY(auto found, discover_sidecars_store(*store, base));
  if (found.empty()) return {};
  return fail(Error::conflict("base object " + std::string(base) + " is missing but " +
                              std::to_string(found.size()) + " delta sidecars lie beside it (first: " +
                              found.front().second + "); another handle may be compacting it: reopen the store"));
}

// The refusal of a compaction whose array file another writer changed.
Error changed_elsewhere(std::string_view base, const std::string& what) {
  return Error::conflict(std::string(base) + " was changed by another writer since this handle read it (" + what +
                         "); reopen the store and compact again");
}

// Before a compaction replaces the base and deletes sidecars: the array
// file's objects must still be those this handle read, with no sidecar it
// does not know and none of its layers gone. Sidecars numbered up to the
// base's recorded number (`recorded`) are older than the base whoever wrote
// them: known, and returned to be deleted. One listing and one version
// request; returns the base's version ("" when the store gives none), which
// the replacement of the base is conditioned on.
struct Unchanged {
  std::string version;
  std::vector<std::pair<uint32_t, std::string>> stale;
};

Result<Unchanged> check_unchanged(const ObjectStorePtr& store, const std::string& base,
                                  const std::vector<delta::Layer>& layers,
                                  const std::vector<std::pair<uint32_t, std::string>>& leftovers,
                                  const std::vector<uint32_t>& orphans) {
  TESSRA_TRY(auto listed, discover_sidecars_store(*store, base));
  const uint32_t recorded = layers[0].footer().delta_id;
  Unchanged out;
  std::set<std::string, std::less<>> known;
  for (size_t i = 1; i < layers.size(); ++i) known.insert(layers[i].path());
  for (const auto& [n, p] : leftovers) known.insert(p);
  for (uint32_t n : orphans) known.insert(sidecar_path(base, n));
  std::set<std::string, std::less<>> present;
  for (auto& [n, p] : listed) {
    present.insert(p);
    if (known.contains(p)) continue;
    if (n > recorded) return fail(changed_elsewhere(base, p + " is new"));
    out.stale.emplace_back(n, std::move(p));
  }
  for (size_t i = 1; i < layers.size(); ++i) {
    if (!present.contains(layers[i].path())) return fail(changed_elsewhere(base, layers[i].path() + " is gone"));
  }
  auto path = os::ObjectPath::parse(base);
  if (!path) return fail(storage::storage_error(path.error()));
  auto version = store->version_of(*path);
  if (!version) {
    if (version.error().is_not_found()) return fail(changed_elsewhere(base, base + " is gone"));
    return fail(storage::storage_error(version.error()));
  }
  out.version = std::move(*version);
  return out;
}

// Whether the sidecar at `path` is an empty delta, as a withdrawn commit
// leaves it (small enough to be read whole to tell).
bool withdrawn_sidecar(const os::ObjectStore& store, const std::string& path) {
  auto p = os::ObjectPath::parse(path);
  if (!p) return false;
  auto head = store.head(*p);
  if (!head || head->size > 4096) return false;
  auto got = store.get(*p);
  if (!got) return false;
  auto f = footer::Footer::deserialize(got->span());
  return f && f->arrays.empty() && f->blocks.empty() && f->attribute_keys.empty();
}

template <class T>
void push_distinct(std::vector<T>& out, const T& v) {
  if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
}

}  // namespace

// ------------------------------------------------------------ open, create ----

Result<ArrayFile> ArrayFile::open(ObjectStorePtr store, std::string path, ArrayFileConfig config) {
  // Another handle's compaction may replace the base and delete the
  // sidecars while they are read: the sidecar listed, or the base, that
  // changed names the attempt's failure, and the open starts over.
  std::string changed;
  bool reread_base = false;
  auto attempt = [&]() -> Result<ArrayFile> {
    ArrayFile f;
    f.cache_ = resolve_cache(config);
    f.codec_ = config.codec;
    f.block_size_ = config.block_size;

    // Listed before the base is read: a compaction that lands between the
    // two has written a base recording every sidecar listed, and one that
    // lands later deletes sidecars only after they were listed, so that
    // their reads fail. Read the other way round, an old base would stand
    // without the sidecars that the compaction folded into the new one.
    TESSRA_TRY(auto sidecars, discover_sidecars_store(*store, path));
    TESSRA_TRY(auto base_storage, backend(store, path));
    auto base = delta::Layer::open(base_storage, std::make_shared<const std::string>(path), f.cache_);
    if (!base) {
      if (base.error().is_conflict()) changed = path + " was replaced";
      auto head = store->head(base_storage->path());
      if (!head && head.error().is_not_found()) TESSRA_TRY_VOID(refuse_orphaned_sidecars(store, path));
      // A failed read of a base that is there now: another handle's
      // compaction may have removed it and put it back meanwhile (once).
      if (head && base.error().kind() == Error::Kind::Storage && !base.error().is_conflict() && !reread_base) {
        reread_base = true;
        changed = path + " was put back";
      }
      return std::unexpected(std::move(base).error());
    }
    f.layers_.push_back(std::move(*base));
    f.layer_numbers_.push_back(0);

    // A base records the highest sidecar number known when it was written:
    // sidecars up to it are older than the base (a commit of a stale handle
    // that landed after a compaction) and are never stacked on it; the next
    // compaction deletes them.
    const uint32_t recorded = f.layers_[0].footer().delta_id;
    uint64_t next = uint64_t{recorded} + 1;
    for (auto& [n, p] : sidecars) {
      if (n <= recorded) {
        f.leftover_sidecars_.emplace_back(n, std::move(p));
        continue;
      }
      TESSRA_TRY(auto st, backend(store, p));
      auto layer = delta::Layer::open(st, std::make_shared<const std::string>(p), f.cache_);
      if (!layer) {
        // Listed, then gone (one more request, on this failure only).
        auto head = store->head(st->path());
        if (layer.error().is_conflict() || (!head && head.error().is_not_found())) changed = p + " is gone";
        return std::unexpected(std::move(layer).error());
      }
      f.layers_.push_back(std::move(*layer));
      f.layer_numbers_.push_back(n);
      next = std::max<uint64_t>(next, uint64_t{n} + 1);
    }
    f.index_.extend(f.layers_);
    // Past the largest number in use; 0 marks the numbers as exhausted.
    f.next_sidecar_ = next > UINT32_MAX ? 0 : static_cast<uint32_t>(next);

    auto loaded = load_stats(store, path);
    if (loaded.file) f.stats_ = std::move(*loaded.file);
    f.stats_condition_ = std::move(loaded.condition);
    f.recompute_all_stats_ = !loaded.file || !f.stats_sound();
    f.check_stamps();
    f.dir_ = StoreDir{store, path};
    return f;
  };
  for (int i = 0;; ++i) {
    changed.clear();
    auto f = attempt();
    if (f || changed.empty()) return f;
    NUVRA_DEBUG("tessra::file", "array file changed while it was opened", {"path", path}, {"change", changed},
                {"attempt", static_cast<uint64_t>(i + 1)});
    if (i + 1 == kOpenAttempts) {
      return fail(Error::conflict(path + " was compacted or replaced by another handle while this handle opened it (" +
                                  changed + "); reopen the store"));
    }
  }
}

Result<ArrayFile> ArrayFile::create(ObjectStorePtr store, std::string path, ArrayFileConfig config) {
  ArrayFile f;
  f.cache_ = resolve_cache(config);
  f.codec_ = std::move(config.codec);
  f.block_size_ = config.block_size;

  // Sidecars of an earlier file would be stacked on the new empty base.
  TESSRA_TRY_VOID(refuse_orphaned_sidecars(store, path));
  // Made only where there is none: another handle's base is never replaced
  // (a conflict error tells the caller to open that one).
  TESSRA_TRY(auto base_storage, backend(store, path, os::Precondition::absent()));
  auto written = write_empty_base(*base_storage);
  invalidate(f.cache_, path);
  if (!written) return std::unexpected(std::move(written).error());
  TESSRA_TRY(delta::Layer base,
             delta::Layer::open(base_storage, std::make_shared<const std::string>(path), f.cache_));
  f.layers_.push_back(std::move(base));
  f.layer_numbers_.push_back(0);
  f.index_.extend(f.layers_);
  f.next_sidecar_ = 1;
  f.dir_ = StoreDir{std::move(store), std::move(path)};
  return f;
}

Result<ArrayFile> ArrayFile::empty(ObjectStorePtr store, std::string path, ArrayFileConfig config) {
  TESSRA_TRY_VOID(refuse_orphaned_sidecars(store, path));
  // A store and no cache of its own: none of its objects or blocks can be
  // taken for those of `store`.
  config.shared_cache = nullptr;
  config.block_cache_bytes = 0;
  config.io_cache_bytes = 0;
  return create(os::InMemory::create(), std::move(path), std::move(config));
}

bool stats_fit(const stats::ArrayStats& stats, const layout::ArrayMeta& meta) {
  return stats.row_count == cell_product(meta.layout.shape) && stats.null_count <= stats.row_count;
}

bool ArrayFile::stats_sound() const {
  if (!stats_) {
    // Only a file that never committed an array has no statistics sidecar.
    return layers_.size() == 1 && layers_[0].footer().arrays.empty();
  }
  for (const stats::ArrayStats& s : stats_->arrays) {
    const ArrayMeta* meta = resolve_array_meta(s.name);
    if (meta && !stats_fit(s, *meta)) return false;
  }
  return true;
}

void ArrayFile::check_stamps() {
  if (!stats_) return;
  for (stats::ArrayStats& s : stats_->arrays) {
    const std::optional<uint32_t> now = record_stamp(s.name);
    if (!s.stamp) {
      // Trusted as unstamped statistics always were: they describe what
      // this handle opened, and are written back stamped so.
      s.stamp = now;
      continue;
    }
    // A commit whose statistics were never written, or statistics put back
    // over a newer commit's: those of a deleted array are never read.
    if (s.stamp != now && resolve_array_meta(s.name)) recompute_all_stats_ = true;
  }
}

// ------------------------------------------------------------------ commit ----

void ArrayFile::reserve_sidecar(uint32_t number) {
  if (std::find(orphan_sidecars_.begin(), orphan_sidecars_.end(), number) == orphan_sidecars_.end()) {
    orphan_sidecars_.push_back(number);
  }
  if (next_sidecar_ != 0 && next_sidecar_ <= number) {
    next_sidecar_ = number == UINT32_MAX ? 0 : number + 1;
  }
}

Result<std::vector<std::string>> ArrayFile::commit_pending_as(std::shared_ptr<const storage::Storage> storage,
                                                              std::shared_ptr<const std::string> sidecar,
                                                              std::string base_path, uint32_t number) {
  if (!pending_) return fail(Error::storage("commit_pending: no pending delta"));
  // A new layer must sort above every sidecar in use, or a later open would
  // stack it below older deltas (and it might overwrite one).
  if (number == 0 || next_sidecar_ == 0 || number < next_sidecar_) {
    return fail(Error::storage("sidecar " + *sidecar + " does not lie above the sidecars of " + dir_.path));
  }
  // Every live record of the delta gets fresh statistics, written or only
  // defined, as compaction gives them.
  std::vector<std::string> names;
  for (const auto& m : pending_->arrays()) {
    if (!m.deleted) names.push_back(m.name);
  }
  auto committed = pending_->commit(std::move(storage), std::move(sidecar), std::move(base_path), cache_);
  if (!committed) {
    // An object may now lie under the number, unless another writer's was
    // there already: that one is never ours to number past or delete.
    if (!committed.error().is_conflict()) reserve_sidecar(number);
    return std::unexpected(std::move(committed).error());
  }
  reserve_sidecar(number);
  delta::Layer layer = std::move(*committed);
  layers_.push_back(std::move(layer));
  layer_numbers_.push_back(number);
  index_.extend(layers_);
  std::erase(orphan_sidecars_, number);
  return names;
}

Result<std::vector<std::string>> ArrayFile::commit_pending(std::shared_ptr<const storage::Storage> storage,
                                                           std::shared_ptr<const std::string> sidecar,
                                                           std::string base_path) {
  auto number = sidecar_number(base_path, *sidecar);
  if (!number) return fail(Error::storage(*sidecar + " is not a delta sidecar path of " + base_path));
  TESSRA_TRY(auto names, commit_pending_as(std::move(storage), std::move(sidecar), std::move(base_path), *number));
  pending_.reset();
  return names;
}

namespace {

// A chunk whose partial statistics must be computed from its bytes.
struct ScanJob {
  size_t chunk;  // position in the array's chunk list
  stats::ChunkKey key;
  uint32_t block_id;
  uint32_t offset;
};

// Reads and scans `jobs` (each once) into `out[job.chunk]`, on the process
// pool when it has workers to spare, in runs of whole blocks so that no two
// tasks decompress the same block. Each run holds one block at a time and
// leaves the block cache as it was: a scan of more than the cache holds
// neither evicts what reads use nor keeps what it read. The caller may hold
// the file's lock, for which every worker may be queued: a joined task that
// no worker has started runs on this thread, and the tasks take no such lock
// themselves.
void scan_jobs(std::vector<ScanJob>& jobs, const std::vector<delta::Layer>& layers, const dtype::DType& dtype,
               const std::optional<layout::FillValue>& fill, std::vector<Result<stats::PartialStats>>& out) {
  auto scan = [&](size_t from, size_t to) {
    std::optional<std::pair<size_t, uint32_t>> held_block;  // (layer, block id) of `held`
    platform::Bytes held;
    for (size_t j = from; j < to; ++j) {
      const ScanJob& job = jobs[j];
      auto& slot = out[job.chunk];
      try {
        const delta::Layer& layer = layers[job.key.layer];
        const layout::ChunkEntry& e = layer.footer().arrays[job.key.record].layout.chunks[job.key.entry];
        const block::BlockMeta* block = layer.entry_block(job.key.record, job.key.entry);
        if (!block) {
          slot = fail(Error::block_out_of_range(e.block_id));
          continue;
        }
        const std::pair<size_t, uint32_t> id{job.key.layer, e.block_id};
        if (held_block != id) {
          held_block.reset();
          held = platform::Bytes();
          auto raw = layer.read_block(*block, block->raw_len, false);
          if (!raw) {
            slot = std::unexpected(std::move(raw).error());
            continue;
          }
          held = std::move(*raw);
          held_block = id;
        }
        if (uint64_t(e.offset) + uint64_t(e.len) > held.size()) {
          slot = fail(Error::block_out_of_range(e.block_id));
          continue;
        }
        slot = stats::compute_chunk_partial(held.span().subspan(e.offset, e.len), dtype, fill);
      } catch (const std::exception& e) {
        // A task must not throw: the others still use this frame.
        slot = fail(Error::storage(std::string("chunk statistics failed: ") + e.what()));
      }
    }
  };
  std::sort(jobs.begin(), jobs.end(), [](const ScanJob& a, const ScanJob& b) {
    return std::tie(a.key.layer, a.block_id, a.offset) < std::tie(b.key.layer, b.block_id, b.offset);
  });
  auto& pool = platform::ThreadPool::global();
  if (jobs.size() < 2 || pool.size() < 2 || pool.on_worker_thread()) {
    scan(0, jobs.size());
    return;
  }
  // Runs of about jobs / (4 * workers), each ending at a block boundary.
  const size_t target = std::max<size_t>(1, jobs.size() / (4 * pool.size()));
  // Every run but the last holds at least `target` jobs. Reserved first, so
  // that nothing can throw while tasks use this frame.
  std::vector<platform::JoinHandle<void>> tasks;
  tasks.reserve(jobs.size() / target + 1);
  size_t from = 0;
  while (from < jobs.size()) {
    size_t to = std::min(jobs.size(), from + target);
    while (to < jobs.size() && jobs[to].key.layer == jobs[to - 1].key.layer &&
           jobs[to].block_id == jobs[to - 1].block_id) {
      ++to;
    }
    try {
      tasks.push_back(pool.spawn([&scan, from, to] { scan(from, to); }));
    } catch (...) {
      // No task to be had: this run is scanned here.
      scan(from, to);
    }
    from = to;
  }
  for (auto& t : tasks) t.join();
}

}  // namespace

Result<stats::StatsFile> ArrayFile::compute_stats_for(std::span<const std::string> names) const {
  return stats_for(names, nullptr, nullptr);
}

std::optional<ArrayFile::StatsSubject> ArrayFile::stats_subject(std::string_view name) const {
  auto schema = get_chunked_schema(name);
  if (!schema) return std::nullopt;
  const ArrayMeta* meta = resolve_array_meta(name);
  if (!meta) return std::nullopt;
  return StatsSubject{std::move(*schema), meta};
}

Result<stats::StatsFile> ArrayFile::stats_for(std::span<const std::string> names, stats::PartialCache* cache,
                                              uint64_t* scanned) const {
  stats::StatsFile out = stats_ ? *stats_ : stats::StatsFile{};
  for (const std::string& name : names) {
    auto subject = stats_subject(name);
    if (!subject) continue;
    const ChunkedSchema* schema = &subject->schema;
    const ArrayMeta* meta = subject->meta;
    const size_t n = schema->chunks.size();
    std::vector<Result<stats::PartialStats>> partials(n);
    std::vector<bool> stored(n, false);
    std::vector<std::optional<stats::ChunkKey>> keys(n);
    std::vector<ScanJob> jobs;
    stats::ArrayPartials* cached = cache ? &cache->for_array(name, schema->dtype, meta->fill_value) : nullptr;
    for (size_t c = 0; c < n; ++c) {
      const auto& coords = schema->chunks[c];
      // Chunks of the pending delta come from its write buffer, uncached.
      if (auto entry = pending_ ? pending_->find_chunk(name, coords) : std::nullopt) {
        const layout::ChunkEntry& e = pending_->find_array(name)->layout.chunks[*entry];
        if (const stats::PartialStats* kept = pending_->written_partial(name, e, schema->dtype, meta->fill_value)) {
          stored[c] = true;
          partials[c] = *kept;
          continue;
        }
        TESSRA_TRY(std::optional<platform::Bytes> bytes, pending_->read_raw_chunk(name, coords));
        if (bytes) {
          stored[c] = true;
          partials[c] = stats::compute_chunk_partial(bytes->span(), schema->dtype, meta->fill_value);
          if (scanned) ++*scanned;
          continue;
        }
      }
      // The entry resolve_raw_chunk would read: newest live layer first.
      auto ref = newest_chunk(name, coords);
      if (!ref) continue;
      const stats::ChunkKey key{ref->layer, ref->record, ref->entry};
      keys[c] = key;
      stored[c] = true;
      if (cached) {
        auto hit = cached->chunks.find(key);
        if (hit != cached->chunks.end()) {
          partials[c] = hit->second;
          continue;
        }
      }
      const layout::ChunkEntry& e = layers_[ref->layer].footer().arrays[ref->record].layout.chunks[ref->entry];
      jobs.push_back(ScanJob{c, key, e.block_id, e.offset});
    }
    if (scanned) *scanned += jobs.size();
    scan_jobs(jobs, layers_, schema->dtype, meta->fill_value, partials);

    stats::ArrayStats entry;
    entry.name = name;
    uint64_t written = 0;
    for (size_t c = 0; c < n; ++c) {
      if (!stored[c]) continue;
      if (!partials[c]) return std::unexpected(std::move(partials[c]).error());
      written = saturating_add(written, non_null(*partials[c]));
      stats::merge_partial(entry, *partials[c]);
    }
    if (cached) {
      // Keep exactly the entries in use: an overwritten chunk's old entry goes.
      std::unordered_map<stats::ChunkKey, stats::PartialStats, stats::ChunkKeyHash> kept;
      kept.reserve(n);
      for (size_t c = 0; c < n; ++c) {
        if (keys[c]) kept.emplace(*keys[c], std::move(*partials[c]));
      }
      cached->chunks = std::move(kept);
    }
    // Chunks of the pending delta belong to no committed state.
    if (!pending_ || !pending_->find_array(name)) entry.stamp = record_stamp(name);
    out.upsert(finish_stats(std::move(entry), cell_product(schema->shape), written));
  }
  return out;
}

std::optional<stats::StatsFile> ArrayFile::stats_from_kept(std::span<const std::string> names,
                                                           uint32_t stamp) const {
  stats::StatsFile out = stats_ ? *stats_ : stats::StatsFile{};
  for (const std::string& name : names) {
    auto subject = stats_subject(name);
    if (!subject) continue;
    const ChunkedSchema* schema = &subject->schema;
    const ArrayMeta* meta = subject->meta;
    const stats::ArrayPartials* cached = partials_.find(name, schema->dtype, meta->fill_value);
    stats::ArrayStats entry;
    entry.name = name;
    uint64_t written = 0;
    for (const auto& coords : schema->chunks) {
      const stats::PartialStats* p = nullptr;
      if (auto pos = pending_ ? pending_->find_chunk(name, coords) : std::nullopt) {
        p = pending_->written_partial(name, pending_->find_array(name)->layout.chunks[*pos], schema->dtype,
                                      meta->fill_value);
        if (!p) return std::nullopt;
      } else {
        auto ref = newest_chunk(name, coords);
        if (!ref) continue;
        if (!cached) return std::nullopt;
        auto hit = cached->chunks.find(stats::ChunkKey{ref->layer, ref->record, ref->entry});
        if (hit == cached->chunks.end()) return std::nullopt;
        p = &hit->second;
      }
      written = saturating_add(written, non_null(*p));
      stats::merge_partial(entry, *p);
    }
    entry.stamp = stamp;
    out.upsert(finish_stats(std::move(entry), cell_product(schema->shape), written));
  }
  return out;
}

void ArrayFile::adopt_written_partials(size_t layer) {
  const auto& records = layers_[layer].footer().arrays;
  for (size_t r = 0; r < records.size(); ++r) {
    const ArrayMeta& rec = records[r];
    if (rec.deleted) continue;
    stats::ArrayPartials* kept = nullptr;
    for (size_t i = 0; i < rec.layout.chunks.size(); ++i) {
      const stats::PartialStats* p = pending_->written_partial(rec.name, rec.layout.chunks[i], rec.dtype, rec.fill_value);
      if (!p) continue;
      if (!kept) kept = &partials_.for_array(rec.name, rec.dtype, rec.fill_value);
      kept->chunks.insert_or_assign(stats::ChunkKey{layer, r, i}, *p);
    }
  }
}

namespace {

// Sets the pending delta aside for a scope, so lookups see the layers alone,
// and puts it back on every exit.
struct PendingAside {
  std::optional<delta::PendingDelta>& slot;
  std::optional<delta::PendingDelta> held;
  explicit PendingAside(std::optional<delta::PendingDelta>& s) : slot(s), held(std::move(s)) { slot.reset(); }
  ~PendingAside() { slot = std::move(held); }
  PendingAside(const PendingAside&) = delete;
  PendingAside& operator=(const PendingAside&) = delete;
};

}  // namespace


Result<void> ArrayFile::flush() { return flush_above_withdrawn(kWithdrawnSkips); }

Result<void> ArrayFile::flush_above_withdrawn(int skips) {
  if (!pending_) return {};
  if (next_sidecar_ == 0) {
    return fail(Error::storage("no delta sidecar number left for " + dir_.path + "; compact the file first"));
  }
  const uint32_t n = next_sidecar_;
  const std::string path = sidecar_path(dir_.path, n);
  // Partials of arrays this delta deletes are of no further use.
  for (const auto& m : pending_->arrays()) {
    if (m.deleted) partials_.erase(m.name);
  }
  // A sidecar is written only where there is none: a name taken means
  // another handle committed there since this one read the file.
  TESSRA_TRY(auto st, backend(dir_.store, path, os::Precondition::absent()));
  const std::string spath = stats_path(dir_.path);
  TESSRA_TRY(auto sst, backend(dir_.store, spath));
  // The statistics usually follow from partials already known: their file is
  // then written and synced while the delta is compressed and uploaded, and
  // named only after the delta is (so it never describes a missing delta).
  storage::StagedWrite staged;
  std::optional<stats::StatsFile> ahead;
  platform::Bytes ahead_bytes;
  if (!recompute_all_stats_) {
    std::vector<std::string> live;
    for (const auto& m : pending_->arrays()) {
      if (!m.deleted) live.push_back(m.name);
    }
    // Once committed, the delta is the newest layer holding each of them.
    ahead = stats_from_kept(live, n);
    if (ahead) {
      if (auto bytes = ahead->serialize()) {
        ahead_bytes = platform::Bytes(std::move(*bytes));
        staged = storage::StagedWrite::start(ahead_bytes, sst->staging_dir());
      }
    }
  }
  auto committed = commit_pending_as(st, std::make_shared<const std::string>(path), dir_.path, n);
  if (!committed) {
    if (!committed.error().is_conflict()) return std::unexpected(std::move(committed).error());
    // A commit another handle withdrew leaves an empty delta under its
    // number, which reads as nothing: this one goes above it.
    if (skips > 0 && withdrawn_sidecar(*dir_.store, path)) {
      reserve_sidecar(n);
      return flush_above_withdrawn(skips - 1);
    }
    return fail(Error::conflict(path + " was committed by another writer since this handle read the array file; "
                                "reopen the store and apply the change again"));
  }
  std::vector<std::string> names = std::move(*committed);
  // The sidecar is in place. A compaction by another handle, or a commit
  // above it this handle does not know, would order it wrongly: it is taken
  // back and the delta stays pending.
  bool base_gone = false;
  if (auto ordered = check_commit_order(n, &base_gone); !ordered) {
    withdraw_commit(n, base_gone);
    return std::unexpected(std::move(ordered).error());
  }

  if (recompute_all_stats_) {
    names.clear();
    for (auto& m : list_arrays()) names.push_back(std::move(m.name));
  }
  // Chunks scanned when written need not be read back; the others are read
  // from the new layer, through the block cache, not block by block out of
  // the write buffer.
  adopt_written_partials(layers_.size() - 1);
  // The delta is a layer now and stays one whatever becomes of its
  // statistics: committing it again would store it twice.
  pending_.reset();
  Result<stats::StatsFile> updated = stats_for(names, &partials_, &partials_scanned_);
  // Mostly the statistics staged ahead, whose bytes are made already.
  Result<platform::Bytes> serialized = [&]() -> Result<platform::Bytes> {
    if (!updated) return std::unexpected(updated.error());
    if (!ahead_bytes.empty() && *updated == *ahead) return ahead_bytes;
    TESSRA_TRY(std::vector<uint8_t> bytes, updated->serialize());
    return platform::Bytes(std::move(bytes));
  }();
  Result<stats::StatsFile> written = [&]() -> Result<stats::StatsFile> {
    if (!serialized) return std::unexpected(std::move(serialized).error());
    std::optional<delta::allocator::TempFile> file = staged.take(serialized->span());
    return store_stats(std::move(*updated), std::move(*serialized), std::move(file), names);
  }();
  invalidate(cache_, spath);
  if (!written) {
    // The stored statistics do not describe the file now (a chunk that
    // cannot be read, or a failed write): the flush fails once, and the
    // next commit recomputes every array.
    recompute_all_stats_ = true;
    return std::unexpected(std::move(written).error());
  }
  stats_ = std::move(*written);
  recompute_all_stats_ = false;
  return {};
}

Result<void> ArrayFile::flush_live() {
  if (!pending_) return {};
  const auto& records = pending_->arrays();
  const bool deletes = std::any_of(records.begin(), records.end(), [](const ArrayMeta& m) { return m.deleted; });
  if (!deletes) return flush();
  if (std::all_of(records.begin(), records.end(), [](const ArrayMeta& m) { return m.deleted; })) return {};
  // Made first, so that the tombstones always have a delta to go back to;
  // numbered as pending_mut would number it after the commit.
  TESSRA_TRY(delta::PendingDelta held,
             delta::PendingDelta::create(codec_, block_size_, static_cast<uint32_t>(layers_.size() + 1),
                                         staging_dir()));
  std::vector<ArrayMeta> tombstones = pending_->take_tombstones();
  Result<void> flushed = flush();
  // A delta still pending was not committed: the tombstones go back into it.
  if (!pending_) pending_.emplace(std::move(held));
  for (ArrayMeta& t : tombstones) pending_->upsert_array_meta(std::move(t));
  return flushed;
}

Result<void> ArrayFile::check_commit_order(uint32_t number, bool* base_gone) const {
  // Every committer checks after its create-only commit is in place, so of
  // two commits the later one always sees the earlier one: a sidecar above
  // its own that it does not know, or a base replaced by a compaction, makes
  // it withdraw, and whatever stays is ordered as it was committed.
  const auto conflict = [&] {
    return fail(Error::conflict(dir_.path +
                                " was compacted or replaced by another handle since this handle opened it; "
                                "reopen the store and apply the change again"));
  };
  const std::string opened = layers_[0].version();
  if (opened.empty()) {
    std::set<std::string, std::less<>> known;
    for (size_t i = 1; i < layers_.size(); ++i) known.insert(layers_[i].path());
    for (const auto& [n, p] : leftover_sidecars_) known.insert(p);
    for (uint32_t n : orphan_sidecars_) known.insert(sidecar_path(dir_.path, n));
    // Without versions a compaction shows only in the listing: a layer's
    // sidecar gone, or a sidecar above this one that the handle does not know.
    TESSRA_TRY(auto listed, discover_sidecars_store(*dir_.store, dir_.path));
    std::set<std::string, std::less<>> present;
    for (const auto& [n, p] : listed) {
      if (n > number && !known.contains(p)) return conflict();
      present.insert(p);
    }
    for (size_t i = 1; i < layers_.size(); ++i) {
      if (!present.contains(layers_[i].path())) return conflict();
    }
    return {};
  }
  // With versions, two requests whatever the number of sidecars: the next
  // number (another committer that numbered past this one took it: its own
  // next number, as both knew the same sidecars below) and the base (a
  // compaction replaced it).
  // The new layer is the newest, so the next number is no layer's.
  const auto known_next = [&] {
    const uint32_t next = number + 1;
    return std::find(orphan_sidecars_.begin(), orphan_sidecars_.end(), next) != orphan_sidecars_.end() ||
           std::any_of(leftover_sidecars_.begin(), leftover_sidecars_.end(),
                       [&](const auto& l) { return l.first == next; });
  };
  if (number < UINT32_MAX && !known_next()) {
    const std::string next = sidecar_path(dir_.path, number + 1);
    {
      auto p = os::ObjectPath::parse(next);
      if (!p) return fail(storage::storage_error(p.error()));
      auto there = dir_.store->version_of(*p);
      if (there) return conflict();
      if (!there.error().is_not_found()) return fail(storage::storage_error(there.error()));
    }
  }
  auto path = os::ObjectPath::parse(dir_.path);
  if (!path) return fail(storage::storage_error(path.error()));
  auto now = dir_.store->version_of(*path);
  if (!now) {
    if (now.error().is_not_found()) {
      *base_gone = true;
      return conflict();
    }
    return fail(storage::storage_error(now.error()));
  }
  if (*now != opened) return conflict();
  return {};
}

void ArrayFile::withdraw_commit(uint32_t number, bool base_gone) {
  const std::string path = layers_.back().path();
  const std::string version = layers_.back().version();
  layers_.pop_back();
  layer_numbers_.pop_back();
  reindex_layers();
  invalidate(cache_, path);
  auto p = os::ObjectPath::parse(path);
  if (!p) {
    push_distinct(orphan_sidecars_, number);
    return;
  }
  // Without versions nothing tells this commit's object from another's;
  // without a base (a compaction removed the file) no compaction can take
  // it for another, and a sidecar left alone would keep the name from being
  // used again. It is deleted then.
  if (version.empty() || base_gone) {
    if (!dir_.store->delete_object(*p)) push_distinct(orphan_sidecars_, number);
    return;
  }
  // The number stays taken: the commit's object is replaced by an empty
  // delta, which reads as nothing, rather than deleted. A deleted number is
  // the next committer's, and a compaction that read this commit under it
  // would take that commit for this one: fold this one and delete that.
  footer::Footer f;
  f.delta_id = number;
  f.base_path = dir_.path;
  auto empty = f.serialize();
  if (!empty) {
    push_distinct(orphan_sidecars_, number);
    return;
  }
  auto replaced = dir_.store->put_if(*p, platform::Bytes(std::move(*empty)), os::Precondition::matches(version));
  invalidate(cache_, path);
  // Replaced, it stays until a compaction deletes it; refused, the object
  // under the number is no longer this commit's.
  const bool not_ours = !replaced && (replaced.error().error_kind() == os::ErrorKind::AlreadyExists ||
                                      replaced.error().is_not_found());
  if (!not_ours) push_distinct(orphan_sidecars_, number);
}

Result<stats::StatsFile> ArrayFile::store_stats(stats::StatsFile file, platform::Bytes bytes,
                                                std::optional<delta::allocator::TempFile> staged,
                                                std::span<const std::string> names) {
  constexpr int kTries = 4;
  const std::string spath = stats_path(dir_.path);
  auto path = os::ObjectPath::parse(spath);
  if (!path) return fail(storage::storage_error(path.error()));
  for (int attempt = 1;; ++attempt) {
    std::optional<os::Result<std::string>> put;
    if (staged) {
      auto named = dir_.store->put_file_if(*path, staged->fd(), bytes.size(), true, stats_condition_);
      staged.reset();
      if (!named) {
        put.emplace(std::unexpected(std::move(named).error()));
      } else if (*named) {
        put.emplace(std::move(**named));
        ++stats_staged_;
      }
    }
    if (!put) put.emplace(dir_.store->put_if(*path, bytes, stats_condition_));
    if (*put) {
      stats_condition_ = over_version(**put);
      return file;
    }
    Error e = storage::storage_error(put->error());
    if (!e.is_conflict()) return fail(std::move(e));
    if (attempt == kTries) {
      return fail(Error::conflict(spath + " kept being replaced by other handles; the statistics of " + dir_.path +
                                  " are recomputed by the next commit"));
    }
    // Another handle replaced the statistics since this one read them: its
    // entries stay, this handle's are put in unless the one there describes
    // a later state (a commit this handle does not know). Once numbering
    // started again (the base records none but holds records), stamps of
    // before the restart do not compare with later ones: this handle's are
    // put in, and an older state put back reads as stale, never as current.
    const bool restarted = layers_[0].footer().delta_id == 0 && !layers_[0].footer().arrays.empty();
    auto current = dir_.store->get_versioned(*path);
    stats::StatsFile merged;
    if (current) {
      stats_condition_ = over_version(current->version);
      if (auto read = stats::StatsFile::deserialize(current->data.span())) merged = std::move(*read);
    } else if (current.error().is_not_found()) {
      stats_condition_ = os::Precondition::absent();
    } else {
      return fail(storage::storage_error(current.error()));
    }
    for (const std::string& name : names) {
      const stats::ArrayStats* mine = file.find(name);
      if (!mine) continue;
      const stats::ArrayStats* there = merged.find(name);
      if (!restarted && there && there->stamp && mine->stamp && *there->stamp > *mine->stamp) continue;
      merged.upsert(*mine);
    }
    file = std::move(merged);
    TESSRA_TRY(std::vector<uint8_t> again, file.serialize());
    bytes = platform::Bytes(std::move(again));
  }
}

// -------------------------------------------------------------- compaction ----

Result<bool> ArrayFile::is_compact(const std::function<bool(std::string_view)>& keep) const {
  if (layers_.size() != 1 || !leftover_sidecars_.empty() || !orphan_sidecars_.empty() || recompute_all_stats_) {
    return false;
  }
  size_t live = 0;
  for (const ArrayMeta& m : layers_[0].footer().arrays) {
    if (m.deleted || (keep && !keep(m.name))) return false;
    const stats::ArrayStats* s = stats_ ? stats_->find(m.name) : nullptr;
    if (!s || !s->stamp || s->stamp != record_stamp(m.name)) return false;
    ++live;
  }
  if ((stats_ ? stats_->arrays.size() : 0) != live) return false;
  TESSRA_TRY(auto listed, discover_sidecars_store(*dir_.store, dir_.path));
  return listed.empty();
}

Result<void> ArrayFile::compact(const std::function<bool(std::string_view)>& keep) {
  // The new base holds the committed state only: with the pending delta set
  // aside, every lookup below sees the layers alone. The pending delta stays
  // pending and is committed by the next flush on top of the new base.
  PendingAside aside(pending_);
  TESSRA_TRY(Unchanged unchanged,
             check_unchanged(dir_.store, dir_.path, layers_, leftover_sidecars_, orphan_sidecars_));
  const std::string& base_version = unchanged.version;
  for (auto& stale : unchanged.stale) leftover_sidecars_.push_back(std::move(stale));
  // The new base records the highest sidecar number this handle knows of,
  // so that numbering keeps rising across it and a sidecar at or below it,
  // however late it lands, is never stacked on it. With the numbers used up
  // they start again at 1 (the base records none) once no sidecar is left.
  const bool exhausted = next_sidecar_ == 0;
  uint32_t recorded = layers_[0].footer().delta_id;
  if (!exhausted) recorded = std::max(recorded, next_sidecar_ - 1);
  for (uint32_t n : layer_numbers_) recorded = std::max(recorded, n);
  for (const auto& [n, p] : leftover_sidecars_) recorded = std::max(recorded, n);
  for (uint32_t n : orphan_sidecars_) recorded = std::max(recorded, n);
  const bool restart = exhausted || recorded == UINT32_MAX;
  if (restart) recorded = 0;
  // Layer positions change below: cached chunk partials no longer apply.
  // Those computed here are kept for the new base once it is in place.
  partials_.clear();
  stats::PartialCache fresh;

  const std::vector<MergedArrayMeta> live = list_arrays();
  TESSRA_TRY(delta::DeltaAllocator alloc, delta::DeltaAllocator::create(codec_, block_size_, {}, staging_dir()));
  std::vector<ArrayMeta> records;
  stats::StatsFile new_stats;
  records.reserve(live.size());

  for (const MergedArrayMeta& m : live) {
    if (keep && !keep(m.name)) continue;
    const ArrayMeta* current = resolve_array_meta(m.name);
    if (!current) return fail(Error::array_not_found(m.name));
    TESSRA_TRY(ChunkedSchema schema, get_chunked_schema(m.name));
    ArrayMeta record = current->clone();
    record.deleted = false;
    record.layout.chunks.clear();
    stats::ArrayStats entry;
    entry.name = m.name;
    uint64_t written = 0;
    auto& kept = fresh.for_array(m.name, record.dtype, record.fill_value).chunks;
    for (auto& coords : schema.chunks) {
      TESSRA_TRY(std::optional<platform::Bytes> bytes, resolve_raw_chunk(m.name, coords));
      if (!bytes) continue;
      stats::PartialStats p = stats::compute_chunk_partial(bytes->span(), record.dtype, record.fill_value);
      written = saturating_add(written, non_null(p));
      kept.emplace(stats::ChunkKey{0, records.size(), record.layout.chunks.size()}, p);
      stats::merge_partial(entry, std::move(p));
      TESSRA_TRY(delta::allocator::ChunkLocation loc, alloc.allocate(bytes->span()));
      if (loc.offset > UINT32_MAX || loc.len > UINT32_MAX) return fail(Error::block_out_of_range(loc.block_id));
      record.layout.chunks.push_back(layout::ChunkEntry{std::move(coords), loc.block_id,
                                                        static_cast<uint32_t>(loc.offset),
                                                        static_cast<uint32_t>(loc.len)});
    }
    // Every record lies in the new base.
    entry.stamp = recorded;
    new_stats.upsert(finish_stats(std::move(entry), cell_product(record.layout.shape), written));
    records.push_back(std::move(record));
  }

  TESSRA_TRY(delta::allocator::Committed done, std::move(alloc).commit());
  std::vector<uint8_t> footer_bytes;
  {
    footer::Footer f;
    f.blocks = std::move(done.blocks);
    f.arrays = std::move(records);
    f.delta_id = recorded;
    for (const auto& layer : layers_) {
      for (const auto& k : layer.footer().attribute_keys) push_distinct(f.attribute_keys, k);
      for (const auto& v : layer.footer().attribute_values) push_distinct(f.attribute_values, v);
    }
    TESSRA_TRY(footer_bytes, f.serialize());
  }

  // The old base is replaced only by a completed upload, and only while it
  // is the version checked above.
  TESSRA_TRY(auto base_storage,
             backend(dir_.store, dir_.path,
                     base_version.empty() ? os::Precondition::none() : os::Precondition::matches(base_version)));
  auto uploaded = delta::store_blocks_then_bytes(*base_storage, done.file, done.length, footer_bytes);
  invalidate(cache_, dir_.path);
  auto shared_path = std::make_shared<const std::string>(dir_.path);
  if (!uploaded && uploaded.error().is_conflict()) {
    // Nothing was replaced: the base is another writer's now.
    return fail(changed_elsewhere(dir_.path, dir_.path + " was replaced"));
  }
  if (!uploaded) {
    // A failed upload may still have replaced the base (a completion whose
    // answer was lost): the base layer is read again from storage, old or
    // new, since either reads the same under the sidecars.
    if (auto now = delta::Layer::open(base_storage, shared_path, cache_)) {
      layers_[0] = std::move(*now);
      reindex_layers();
    }
    // The statistics may now describe a former base.
    recompute_all_stats_ = true;
    return std::unexpected(std::move(uploaded).error());
  }

  // Storage now holds the new base under the old sidecars, which still read
  // the same on top of it; the handle follows storage from here on.
  auto reopened = delta::Layer::open(base_storage, shared_path, cache_);
  if (!reopened) {
    // The old base layer would read blocks of the new object at old offsets:
    // replace it by a layer over the footer just written.
    const uint64_t head_len = done.length;
    auto primed = std::make_shared<PrimedStorage>(base_storage, head_len, platform::Bytes(std::move(footer_bytes)));
    auto fallback = delta::Layer::open(primed, shared_path, cache_);
    if (fallback) {
      layers_[0] = std::move(*fallback);
      reindex_layers();
    }
    recompute_all_stats_ = true;
    return std::unexpected(std::move(reopened).error());
  }
  layers_[0] = std::move(*reopened);
  reindex_layers();
  partials_ = std::move(fresh);

  TESSRA_TRY(std::vector<uint8_t> stats_bytes, new_stats.serialize());
  std::vector<std::string> stats_names;
  for (const auto& a : new_stats.arrays) stats_names.push_back(a.name);
  const std::string spath = stats_path(dir_.path);
  auto stats_written =
      store_stats(std::move(new_stats), platform::Bytes(std::move(stats_bytes)), std::nullopt, stats_names);
  invalidate(cache_, spath);
  if (!stats_written) {
    // Those held describe the former base: stale where it differs.
    recompute_all_stats_ = true;
    return std::unexpected(std::move(stats_written).error());
  }
  stats_ = std::move(*stats_written);
  recompute_all_stats_ = false;

  // Sidecars another handle committed since the check above (numbered above
  // what the new base records, so read on top of it): numbering continues
  // above them.
  TESSRA_TRY(auto after, discover_sidecars_store(*dir_.store, dir_.path));

  // Remove the superseded sidecars (the layers', and any whose upload was
  // attempted) in ascending number. The first failure stops the removal so
  // the survivors stay the newest run of deltas, which read back the same
  // over the new base.
  struct Doomed {
    uint32_t number;
    std::string path;
    bool upload;  // an attempted upload, not a superseded layer
  };
  std::vector<Doomed> doomed;
  for (size_t i = 1; i < layers_.size(); ++i) doomed.push_back({layer_numbers_[i], layers_[i].path(), false});
  for (auto& [n, p] : leftover_sidecars_) doomed.push_back({n, std::move(p), false});
  for (uint32_t n : orphan_sidecars_) doomed.push_back({n, sidecar_path(dir_.path, n), true});
  std::stable_sort(doomed.begin(), doomed.end(), [](const Doomed& a, const Doomed& b) { return a.number < b.number; });
  size_t removed = 0;
  for (const Doomed& d : doomed) {
    auto p = os::ObjectPath::parse(d.path);
    if (!p) break;
    auto r = dir_.store->delete_object(*p);
    invalidate(cache_, d.path);
    if (!r) break;
    ++removed;
  }
  // The new base alone reads as it does under the survivors, and a failed
  // deletion may still have removed its object: the handle keeps none of
  // them as layers. Those not known to be gone are deleted by the next
  // compaction, and numbering stays above them.
  orphan_sidecars_.clear();
  leftover_sidecars_.clear();
  for (size_t i = removed; i < doomed.size(); ++i) {
    if (doomed[i].upload) {
      push_distinct(orphan_sidecars_, doomed[i].number);
    } else {
      leftover_sidecars_.emplace_back(doomed[i].number, std::move(doomed[i].path));
    }
  }
  if (layers_.size() > 1) {
    layers_.erase(layers_.begin() + 1, layers_.end());
    layer_numbers_.erase(layer_numbers_.begin() + 1, layer_numbers_.end());
    reindex_layers();
  }
  if (restart) {
    // With the numbers used up they start again at 1, once no sidecar is left.
    std::set<std::string, std::less<>> gone;
    for (size_t i = 0; i < removed; ++i) gone.insert(doomed[i].path);
    const bool none_left = removed == doomed.size() &&
                           std::ranges::all_of(after, [&](const auto& s) { return gone.contains(s.second); });
    if (none_left) next_sidecar_ = 1;
  } else {
    uint64_t next = std::max<uint64_t>(next_sidecar_, uint64_t{recorded} + 1);
    for (const auto& [n, p] : after) next = std::max<uint64_t>(next, uint64_t{n} + 1);
    next_sidecar_ = next > UINT32_MAX ? 0 : static_cast<uint32_t>(next);
  }
  remove_stale_uploads();
  return {};
}

void ArrayFile::remove_stale_uploads() const {
  const size_t slash = dir_.path.rfind('/');
  auto dir = os::ObjectPath::parse(slash == std::string::npos ? std::string_view() : std::string_view(dir_.path).substr(0, slash));
  // Best effort, like the removal of superseded sidecars.
  if (dir) (void)dir_.store->remove_stale_uploads(*dir, kStaleUploadAge);
}

}  // namespace tessra::file
