/*
 * Gives each array name its physical file: base_path names the object, block_codec and file_config
 * build the options every file is opened or created with, and init probes the store with head
 * before it opens or creates the file. get and get_existing both go through the OnceCell file_, so
 * only a successful init is kept and a failed one is tried again by the next caller. get_existing
 * never creates: it turns a missing file into an in-memory empty file that is not stored in the
 * cell. init goes round again, four attempts at most, when the file vanishes while it is opened or
 * another handle creates it first.
 */
#include "nuvra/src/array.hpp"

#include <utility>

#include "platform/src/tracing.hpp"

namespace nuvra::array {

namespace os = platform::object_store;
using error::Error;
using error::fail;

std::string base_path(std::string_view array_name) {
  std::string p;
  // 8 is the length of "/data.tq", so the appends never reallocate; e.g. "temp" gives
  // "temp/data.tq".
  p.reserve(array_name.size() + 8);
  p.append(array_name);
  p.append("/data.tq");
  return p;
}

tessra::codec::CodecPtr block_codec(config::Codec codec) {
  switch (codec) {
    case config::Codec::Lz4: return std::make_shared<tessra::codec::Lz4Codec>();
    case config::Codec::Uncompressed: return std::make_shared<tessra::codec::NoCompression>();
    case config::Codec::Zstd: break;
  }
  // Zstd, and any value outside the enumeration, reaches this return and gets level 3.
  return std::make_shared<tessra::codec::ZstdCodec>(3);
}

tessra::file::ArrayFileConfig file_config(config::Codec codec, DeltaCachePtr cache) {
  tessra::file::ArrayFileConfig c;
  c.codec = block_codec(codec);
  c.block_size = tessra::file::kDefaultBlockSize;
  c.block_cache_bytes = tessra::file::kDefaultBlockCacheBytes;
  c.io_cache_bytes = tessra::file::kDefaultIoCacheBytes;
  c.shared_cache = std::move(cache);
  return c;
}

Result<tessra::file::ArrayFile> open_array_file(ObjectStorePtr store, std::string path, config::Codec codec,
                                                DeltaCachePtr cache) {
  TESSRA_TRY(tessra::file::ArrayFile f,
             tessra::file::ArrayFile::open(std::move(store), std::move(path), file_config(codec, std::move(cache))));
  return f;
}

Result<tessra::file::ArrayFile> create_array_file(ObjectStorePtr store, std::string path, config::Codec codec,
                                                  DeltaCachePtr cache) {
  TESSRA_TRY(tessra::file::ArrayFile f,
             tessra::file::ArrayFile::create(std::move(store), std::move(path), file_config(codec, std::move(cache))));
  return f;
}

Result<FileLockPtr> NuvraArray::get() {
  // An opened file is returned without entering the cell's initialisation.
  if (const FileLockPtr* v = file_.get()) return *v;
  TESSRA_TRY(std::reference_wrapper<const FileLockPtr> cell,
             file_.get_or_try_init([this] { return init(true, nullptr); }));
  return cell.get();
}

Result<FileLockPtr> NuvraArray::get_existing() {
  if (const FileLockPtr* v = file_.get()) return *v;
  bool missing = false;
  // missing is captured by reference so init can report a not-found file, which is told apart from
  // every other failure below.
  auto cell = file_.get_or_try_init([&] { return init(false, &missing); });
  if (cell) return cell->get();
  // A failure other than a missing file is passed on unchanged.
  if (!missing) return fail(std::move(cell).error());
  NUVRA_DEBUG("nuvra::array", "reading a missing array file as an empty one", {"array", name_});
  // The empty file is not put into file_, so a file a writer creates later is found by the next
  // call.
  TESSRA_TRY(tessra::file::ArrayFile f,
             tessra::file::ArrayFile::empty(store_, base_path(name_), file_config(codec_, cache_)));
  return std::make_shared<FileLock>(std::move(f));
}

std::optional<FileLockPtr> NuvraArray::opened() const {
  if (const FileLockPtr* v = file_.get()) return *v;
  return std::nullopt;
}

Result<FileLockPtr> NuvraArray::init(bool create, bool* missing) {
  std::string path = base_path(name_);
  TESSRA_TRY(os::ObjectPath object, os::ObjectPath::parse(path));

  // Another handle's compaction may remove the file (an emptied one) while
  // it is opened here, and a commit beside the removed base leaves sidecars
  // there until its writer takes it back: each is looked at again, a few
  // times at most.
  constexpr int kAttempts = 4;
  // The loop has no condition: each branch returns, except a removal seen while opening and a
  // creation conflict, which go round again; on attempt 4 (last) both return their error instead.
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kAttempts;
    // head only tells whether the base object exists; what it returns is not used.
    auto probe = store_->head(object);
    if (probe) {
      NUVRA_DEBUG("nuvra::array", "opening existing array file", {"array", name_},
                  {"codec", config::codec_name(codec_)});
      auto opened = open_array_file(store_, path, codec_, cache_);
      if (opened) return std::make_shared<FileLock>(std::move(*opened));
      if (last) return fail(std::move(opened).error());
      // A second head separates a file removed during the open (not found: try again) from a real
      // open failure, which is returned with the open's error.
      auto again = store_->head(object);
      if (again || !again.error().is_not_found()) return fail(std::move(opened).error());
      NUVRA_DEBUG("nuvra::array", "array file removed while it was opened", {"array", name_});
      continue;
    }
    // A head failure other than not-found is not a missing file and ends the attempts at once.
    if (!probe.error().is_not_found()) return fail(Error(probe.error()));
    if (!create) {
      *missing = true;
      // Only a caller passing create false reaches this, so missing is only written when create is
      // false; get_existing passes a valid pointer, get passes nullptr.
      return fail(Error(probe.error()));
    }
    NUVRA_DEBUG("nuvra::array", "creating new array file", {"array", name_}, {"codec", config::codec_name(codec_)});
    // Creation refuses a missing base with delta sidecars beside it, so
    // existing deltas are never hidden under a new empty base.
    auto created = tessra::file::ArrayFile::create(store_, path, file_config(codec_, cache_));
    // On a conflict before the last attempt, the next head finds the file another handle made and
    // opens it.
    if (created) return std::make_shared<FileLock>(std::move(*created));
    // A conflict: another handle made the file meanwhile (opened next), or
    // sidecars lie beside no base.
    if (!created.error().is_conflict() || last) return fail(Error(std::move(created).error()));
  }
}

}  // namespace nuvra::array
