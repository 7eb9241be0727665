#include "nuvra/src/array.hpp"

#include <utility>

#include "platform/src/tracing.hpp"

namespace nuvra::array {

namespace os = platform::object_store;
using error::Error;
using error::fail;

std::string base_path(std::string_view array_name) {
  std::string p;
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
  if (const FileLockPtr* v = file_.get()) return *v;
  TESSRA_TRY(std::reference_wrapper<const FileLockPtr> cell,
             file_.get_or_try_init([this] { return init(true, nullptr); }));
  return cell.get();
}

Result<FileLockPtr> NuvraArray::get_existing() {
  if (const FileLockPtr* v = file_.get()) return *v;
  bool missing = false;
  auto cell = file_.get_or_try_init([&] { return init(false, &missing); });
  if (cell) return cell->get();
  if (!missing) return fail(std::move(cell).error());
  NUVRA_DEBUG("nuvra::array", "reading a missing array file as an empty one", {"array", name_});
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

  auto probe = store_->head(object);
  std::optional<tessra::file::ArrayFile> file;
  if (probe) {
    NUVRA_DEBUG("nuvra::array", "opening existing array file", {"array", name_},
                {"codec", config::codec_name(codec_)});
    TESSRA_TRY(tessra::file::ArrayFile f, open_array_file(store_, std::move(path), codec_, cache_));
    file.emplace(std::move(f));
  } else if (probe.error().is_not_found() && !create) {
    *missing = true;
    return fail(Error(probe.error()));
  } else if (probe.error().is_not_found()) {
    NUVRA_DEBUG("nuvra::array", "creating new array file", {"array", name_},
                {"codec", config::codec_name(codec_)});
    // Creation refuses a missing base with delta sidecars beside it, so
    // existing deltas are never hidden under a new empty base.
    auto created = tessra::file::ArrayFile::create(store_, path, file_config(codec_, cache_));
    if (created) {
      file.emplace(std::move(*created));
    } else if (created.error().is_conflict()) {
      // Another handle made the file meanwhile: that one is used.
      TESSRA_TRY(tessra::file::ArrayFile f, open_array_file(store_, std::move(path), codec_, cache_));
      file.emplace(std::move(f));
    } else {
      return fail(Error(std::move(created).error()));
    }
  } else {
    return fail(Error(probe.error()));
  }
  return std::make_shared<FileLock>(std::move(*file));
}

}  // namespace nuvra::array
