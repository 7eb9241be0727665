// The interface through which array-file code reads and writes one stored
// object, and its implementation over the object-store client. Calls are
// synchronous and run on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "platform/src/bytes.hpp"
#include "platform/src/object_store.hpp"
#include "tessra/src/error.hpp"

namespace tessra::storage {

// An upload of a new content of one object, in pieces, owned by one caller.
// The object is created or replaced only by a `complete` that succeeds; a
// writer destroyed without it leaves the stored object as it was.
class MultipartWriter {
 public:
  static constexpr uint64_t kFilePieceSize = 1048576;

  virtual ~MultipartWriter() = default;
  // Appends `data` to the upload. Empty data succeeds without sending anything.
  virtual error::Result<void> write_chunk(std::span<const uint8_t> data) = 0;
  // Appends `len` bytes of the open file `fd` from `offset` (positioned reads;
  // the file position stays). The default reads them in pieces of
  // kFilePieceSize and appends each with write_chunk. A file ending early is
  // Io "early eof". `fd` must stay open until the writer is finished or gone.
  virtual error::Result<void> write_file(int fd, uint64_t offset, uint64_t len);
  // Finishes the upload. The writer is spent afterwards, whatever the outcome:
  // later calls fail with Storage("multipart upload already finished").
  virtual error::Result<void> complete() = 0;
};

// One stored object. Shared between holders; every call may run concurrently.
class Storage {
 public:
  virtual ~Storage() = default;
  // The object's bytes [start, end). Exactly end - start bytes or an error.
  virtual error::Result<platform::Bytes> read_range(uint64_t start, uint64_t end) const = 0;
  // Makes `data` the whole object, replacing an existing one.
  virtual error::Result<void> write(platform::Bytes data) const = 0;
  // The object's length in bytes.
  virtual error::Result<uint64_t> size() const = 0;
  // Starts a new content of the object, uploaded in parts.
  virtual error::Result<std::unique_ptr<MultipartWriter>> write_multipart() const = 0;
  // A local directory where a file for publish_file may be made; none when
  // the object is not kept in a local file.
  virtual std::optional<std::filesystem::path> staging_dir() const { return std::nullopt; }
  // Makes the unnamed file `fd`, exactly `len` bytes long, the whole object
  // without copying it (synced unless `synced` says the caller did after its
  // last write, then named). False, with nothing changed, when it cannot; the
  // caller then uploads the bytes. After true the file is the object's and
  // must not be written again.
  virtual error::Result<bool> publish_file(int fd, uint64_t len, bool synced) const {
    (void)fd;
    (void)len;
    (void)synced;
    return false;
  }
  // The object's path for messages; empty when it has none.
  virtual std::string object_name() const { return {}; }
  // The version of the object this storage first saw (its first size or
  // read), to which every later read is held: none before that, "" when the
  // store gives no versions.
  virtual std::optional<std::string> pinned_version() const { return std::nullopt; }
};

// `e` as the read of an archive stored in `storage` reports it: a
// Serialization error is logged at DEBUG (target "tessra::storage") with the
// object and names the object in its text; other errors pass unchanged.
error::Error name_object(error::Error e, const Storage& storage);

// The version a storage holds its reads to. Thread-safe.
class VersionPin {
 public:
  std::optional<std::string> get() const;
  // Holds a read of version `seen` to the pin, pinning `seen` when there is
  // none (or "", which a later named version replaces): false when the pin
  // names another version. A read that names none ("") always holds.
  bool hold(const std::string& seen);
  // After a write: pins the version it made, or none when it is unknown
  // (the next read pins afresh).
  void repin(std::string made);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> version_;
};

// The Storage of one object path over a shared object-store handle. Client
// errors become Error::storage with the client's text; a write refused by the
// condition becomes Error::conflict.
//
// The first size or read pins the version of the object it saw; every later
// one must see that version, else it fails with Error::conflict (another
// handle compacted or replaced the object) and never returns the other
// object's bytes. A missing object, or a range past its end, once pinned, is
// such a conflict too.
// A write through the backend pins the version it made (none when the store
// does not name it). Stores that give no versions are never held.
class ObjectStoreBackend final : public Storage {
 public:
  // Every write (write, write_multipart, publish_file) happens only when
  // `condition` holds; the default writes whatever is there.
  ObjectStoreBackend(std::shared_ptr<const platform::object_store::ObjectStore> store,
                     platform::object_store::ObjectPath path,
                     platform::object_store::Precondition condition = {})
      : store_(std::move(store)), path_(std::move(path)), condition_(std::move(condition)) {}

  // Parses a "/"-separated path text; an invalid path is a Storage error.
  static error::Result<std::shared_ptr<ObjectStoreBackend>> from_text(
      std::shared_ptr<const platform::object_store::ObjectStore> store, std::string_view path,
      platform::object_store::Precondition condition = {});

  const platform::object_store::ObjectPath& path() const { return path_; }
  const std::shared_ptr<const platform::object_store::ObjectStore>& store() const { return store_; }

  error::Result<platform::Bytes> read_range(uint64_t start, uint64_t end) const override;
  error::Result<void> write(platform::Bytes data) const override;
  error::Result<uint64_t> size() const override;
  // Sends nothing and does not fail.
  error::Result<std::unique_ptr<MultipartWriter>> write_multipart() const override;
  std::optional<std::filesystem::path> staging_dir() const override;
  error::Result<bool> publish_file(int fd, uint64_t len, bool synced) const override;
  std::string object_name() const override { return path_.as_string(); }
  std::optional<std::string> pinned_version() const override { return pin_->get(); }

 private:
  // The error of a read that found another object than the pinned one.
  error::Error replaced() const;
  // A failed read or size: a missing object, or a range past its end, once
  // pinned, was replaced.
  error::Error read_error(const platform::object_store::ObjectStoreError& e) const;

  std::shared_ptr<const platform::object_store::ObjectStore> store_;
  platform::object_store::ObjectPath path_;
  platform::object_store::Precondition condition_;
  // Shared with the multipart writers it starts.
  std::shared_ptr<VersionPin> pin_ = std::make_shared<VersionPin>();
};

// The MultipartWriter of ObjectStoreBackend: a buffered writer of the client
// (8388608-byte buffer, at most 8 part uploads in flight).
class ObjectStoreMultipart final : public MultipartWriter {
 public:
  // A completed upload repins `pin` (when given) to the version it made.
  explicit ObjectStoreMultipart(std::unique_ptr<platform::object_store::BufWriter> writer,
                                std::shared_ptr<VersionPin> pin = nullptr)
      : writer_(std::move(writer)), pin_(std::move(pin)) {}

  error::Result<void> write_chunk(std::span<const uint8_t> data) override;
  // Whole parts go from the file to the upload without passing through the
  // writer's buffer.
  error::Result<void> write_file(int fd, uint64_t offset, uint64_t len) override;
  error::Result<void> complete() override;

 private:
  std::unique_ptr<platform::object_store::BufWriter> writer_;
  std::shared_ptr<VersionPin> pin_;
};

// The conflict of a read that found another object at `object` than the one
// it was opened on (or none).
error::Error replaced_error(std::string_view object);

// Converts an object-store client error into the format error Storage(text),
// a refused condition into Error::conflict.
error::Error storage_error(const platform::object_store::ObjectStoreError& e);

}  // namespace tessra::storage
