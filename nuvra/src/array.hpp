// The handle on the physical array file of one array name: opened (or, by a
// writer, created) on first use, then kept behind a fair reader-writer lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nuvra/src/config.hpp"
#include "nuvra/src/error.hpp"
#include "platform/src/concurrency.hpp"
#include "platform/src/object_store.hpp"
#include "tessra/src/codec.hpp"
#include "tessra/src/delta/cache.hpp"
#include "tessra/src/file.hpp"

namespace nuvra::array {

using error::Result;
using ObjectStorePtr = std::shared_ptr<const platform::object_store::ObjectStore>;
using DeltaCachePtr = std::shared_ptr<tessra::delta::cache::DeltaCache>;

// An opened array file behind its lock: read() for reads, write() for define,
// write, delete, flush and compaction.
using FileLock = platform::RwLocked<tessra::file::ArrayFile>;
using FileLockPtr = std::shared_ptr<FileLock>;

// The base object path of an array name: "{name}/data.tq".
std::string base_path(std::string_view array_name);

// The block codec object of a store codec: zstd level 3, lz4 or none.
tessra::codec::CodecPtr block_codec(config::Codec codec);

// The options every array file of a store is opened or created with.
tessra::file::ArrayFileConfig file_config(config::Codec codec, DeltaCachePtr cache);

Result<tessra::file::ArrayFile> open_array_file(ObjectStorePtr store, std::string path, config::Codec codec,
                                                DeltaCachePtr cache);
Result<tessra::file::ArrayFile> create_array_file(ObjectStorePtr store, std::string path, config::Codec codec,
                                                  DeltaCachePtr cache);

class NuvraArray {
 public:
  NuvraArray(ObjectStorePtr store, std::string name, DeltaCachePtr cache, config::Codec codec)
      : store_(std::move(store)), name_(std::move(name)), cache_(std::move(cache)), codec_(codec) {}
  NuvraArray(const NuvraArray&) = delete;
  NuvraArray& operator=(const NuvraArray&) = delete;

  // The file's lock, opening or creating the file on the first successful
  // call. Initialisers run one at a time; a failed one leaves the handle
  // empty and the next caller probes again.
  Result<FileLockPtr> get();
  // For reads: the lock get() gives, except that a file missing from
  // storage is not created. An empty file held in memory stands for it then
  // (not kept: the next call looks again), so reads find no record in it, as
  // in a file just created, and nothing is written.
  Result<FileLockPtr> get_existing();

  // The lock when the file is open already; never touches storage.
  std::optional<FileLockPtr> opened() const;

  const std::string& name() const { return name_; }
  config::Codec codec() const { return codec_; }
  const ObjectStorePtr& store() const { return store_; }
  const DeltaCachePtr& block_cache() const { return cache_; }

 private:
  // Opens the file, or creates it when missing; without `create`, a missing
  // file sets `missing` and fails instead.
  Result<FileLockPtr> init(bool create, bool* missing);

  ObjectStorePtr store_;
  std::string name_;
  DeltaCachePtr cache_;
  config::Codec codec_;
  platform::OnceCell<FileLockPtr> file_;
};

}  // namespace nuvra::array
