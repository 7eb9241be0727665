/*
 * Implements Storage over an object-store client and keeps every read held to one version of the
 * object. Reads and size checks use the store's versioned calls. Each maps store errors through
 * read_error, then checks the version it saw against the shared VersionPin, and a range read then
 * checks its length. Writes choose a plain or a conditional put depending on whether the backend's
 * precondition is none, and repin to the version the write made. Multipart writers share the
 * backend's pin, so a completed upload repins it too. MultipartWriter's default write_file streams
 * a file region through one reused buffer into write_chunk.
 */
#include "tessra/src/storage.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include "platform/src/tracing.hpp"

namespace tessra::storage {

error::Error name_object(error::Error e, const Storage& storage) {
  // Only Serialization errors are logged and named; the log is written even when the storage has
  // no name, and in that case the error comes back unchanged.
  if (e.kind() != error::Error::Kind::Serialization) return e;
  std::string object = storage.object_name();
  NUVRA_DEBUG("tessra::storage", "unreadable archive in stored object", {"object", object});
  if (object.empty()) return e;
  return std::move(e).in_object(std::move(object));
}

namespace os = platform::object_store;
using error::Error;
using error::fail;
using error::Result;

Error storage_error(const os::ObjectStoreError& e) {
  // A refused precondition stays a Conflict so callers can tell it from other failures; every
  // other client error becomes a Storage error carrying the client's text.
  if (e.kind() == os::ObjectStoreError::Kind::Conflict) return Error::conflict(e.to_string());
  return Error::storage(e.to_string());
}

Result<std::shared_ptr<ObjectStoreBackend>> ObjectStoreBackend::from_text(
    std::shared_ptr<const os::ObjectStore> store, std::string_view path, os::Precondition condition) {
  auto p = os::ObjectPath::parse(path);
  // A path that does not parse goes through storage_error like any client error, so its message is
  // the client's.
  if (!p) return fail(storage_error(p.error()));
  return std::make_shared<ObjectStoreBackend>(std::move(store), std::move(*p), std::move(condition));
}

std::optional<std::string> VersionPin::get() const {
  std::lock_guard lock(mu_);
  return version_;
}

// Worked cases: no pin and seen "v1" pins v1 and holds; pin "" and seen "v2" pins v2 and holds;
// pin "v1" and seen "" holds with the pin unchanged; pin "v1" and seen "v2" does not hold.
bool VersionPin::hold(const std::string& seen) {
  std::lock_guard lock(mu_);
  if (!version_ || (version_->empty() && !seen.empty())) {
    version_ = seen;
    return true;
  }
  return seen.empty() || *version_ == seen;
}

void VersionPin::repin(std::string made) {
  std::lock_guard lock(mu_);
  // An empty version from a write means the store did not name one: the pin is cleared so the next
  // read pins what it sees, instead of leaving reads held to "".
  if (made.empty()) {
    version_.reset();
  } else {
    version_ = std::move(made);
  }
}

Error replaced_error(std::string_view object) {
  return Error::conflict(std::string(object) +
                         " was compacted or replaced by another handle since this handle opened it; reopen the store");
}

Error ObjectStoreBackend::replaced() const { return replaced_error(path_.as_string()); }

Error ObjectStoreBackend::read_error(const os::ObjectStoreError& e) const {
  // Once pinned, the object's reads stay within the length that version had:
  // a range past the end, like a missing object, is another object.
  const bool gone = e.is_not_found() || e.kind() == os::ObjectStoreError::Kind::InvalidRange;
  // Before anything is pinned, a missing object or a bad range is the plain storage error; only
  // once pinned is it reported as a replaced object.
  if (gone && pin_->get()) return replaced();
  return storage_error(e);
}

Result<platform::Bytes> ObjectStoreBackend::read_range(uint64_t start, uint64_t end) const {
  auto r = store_->get_range_versioned(path_, start, end);
  if (!r) return fail(read_error(r.error()));
  // The version is checked before the length, so a read of a replaced object is a conflict even
  // when its length also differs.
  if (!pin_->hold(r->version)) return fail(replaced());
  // The client promises the exact range; a short answer is an error, never data.
  if (start > end || r->data.size() != end - start) {
    return fail(Error::storage("short read of " + path_.as_string() + ": asked for bytes " +
                               std::to_string(start) + ".." + std::to_string(end) + ", got " +
                               std::to_string(r->data.size())));
  }
  return std::move(r->data);
}

Result<void> ObjectStoreBackend::write(platform::Bytes data) const {
  // A plain put returns no version here, so the pin is cleared; put_if returns the version it
  // made, which becomes the pin.
  if (condition_.is_none()) {
    auto r = store_->put(path_, std::move(data));
    if (!r) return fail(storage_error(r.error()));
    pin_->repin({});
    return {};
  }
  auto r = store_->put_if(path_, std::move(data), condition_);
  if (!r) return fail(storage_error(r.error()));
  pin_->repin(std::move(*r));
  return {};
}

Result<uint64_t> ObjectStoreBackend::size() const {
  auto r = store_->head_versioned(path_);
  if (!r) return fail(read_error(r.error()));
  if (!pin_->hold(r->version)) return fail(replaced());
  return r->meta.size;
}

Result<std::unique_ptr<MultipartWriter>> ObjectStoreBackend::write_multipart() const {
  return std::make_unique<ObjectStoreMultipart>(
      std::make_unique<os::BufWriter>(store_, path_, os::BufWriter::kDefaultCapacity,
                                      os::BufWriter::kDefaultMaxInFlight, condition_),
      pin_);
}

std::optional<std::filesystem::path> ObjectStoreBackend::staging_dir() const { return store_->staging_dir(path_); }

Result<bool> ObjectStoreBackend::publish_file(int fd, uint64_t len, bool synced) const {
  if (condition_.is_none()) {
    auto r = store_->put_file(path_, fd, len, synced);
    if (!r) return fail(storage_error(r.error()));
    // put_file answers false when it could not adopt the file, and then the object is unchanged,
    // so the pin is touched only on true.
    if (*r) pin_->repin({});
    return *r;
  }
  auto r = store_->put_file_if(path_, fd, len, synced, condition_);
  if (!r) return fail(storage_error(r.error()));
  // An empty optional from put_file_if means nothing was published, so the pin stays and false is
  // returned.
  if (r->has_value()) pin_->repin(std::move(**r));
  return r->has_value();
}

namespace {
Error finished() { return Error::storage("multipart upload already finished"); }
}  // namespace

Result<void> MultipartWriter::write_file(int fd, uint64_t offset, uint64_t len) {
  // One piece buffer, reused: write_chunk copies what it is handed.
  std::vector<uint8_t> piece;
  if (len > 0) {
    try {
      // The buffer is sized once to min(len, kFilePieceSize): a 2.5 MiB range gets a 1 MiB buffer
      // and goes as pieces of 1 MiB, 1 MiB and 0.5 MiB. An allocation failure becomes an Io error
      // rather than an exception.
      piece.resize(static_cast<size_t>(std::min(len, kFilePieceSize)));
    } catch (const std::bad_alloc&) {
      return fail(Error::io(std::make_error_code(std::errc::not_enough_memory)));
    }
  }
  uint64_t done = 0;
  while (done < len) {
    const size_t want = static_cast<size_t>(std::min(len - done, kFilePieceSize));
    size_t got = 0;
    while (got < want) {
      // Short reads continue inside the same piece at the next file offset, and EINTR retries the
      // same read.
      ssize_t n = ::pread(fd, piece.data() + got, want - got, static_cast<off_t>(offset + done + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::io_from_errno(errno));
      }
      // A zero-byte read before the piece is full means the file ends before offset + len.
      if (n == 0) return fail(Error::io(std::make_error_code(std::errc::io_error), "early eof"));
      got += static_cast<size_t>(n);
    }
    TESSRA_TRY_VOID(write_chunk(std::span<const uint8_t>(piece.data(), want)));
    done += want;
  }
  return {};
}

Result<void> ObjectStoreMultipart::write_file(int fd, uint64_t offset, uint64_t len) {
  // Empty ranges succeed even after complete, as in write_chunk; otherwise the whole range goes to
  // the client's BufWriter and its errors are mapped like any client error.
  if (len == 0) return {};
  if (!writer_) return fail(finished());
  auto r = writer_->write_file(fd, offset, len);
  if (!r) return fail(storage_error(r.error()));
  return {};
}

Result<void> ObjectStoreMultipart::write_chunk(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  if (!writer_) return fail(finished());
  while (!data.empty()) {
    auto n = writer_->write(data);
    if (!n) return fail(storage_error(n.error()));
    // The client may take fewer bytes than offered, and the loop advances by what was taken. A
    // zero count would loop forever, so it is an error.
    if (*n == 0) return fail(Error::storage("write zero"));
    // min keeps a reported count larger than the span from running past its end.
    data = data.subspan(std::min(*n, data.size()));
  }
  return {};
}

Result<void> ObjectStoreMultipart::complete() {
  if (!writer_) return fail(finished());
  // writer_ is moved out before completing, so the writer is spent even when complete fails and
  // later calls get finished().
  auto writer = std::move(writer_);
  auto r = writer->complete();
  if (!r) return fail(storage_error(r.error()));
  // pin_ is null for a writer built without one, and then no version is recorded.
  if (pin_) pin_->repin(writer->version());
  return {};
}

}  // namespace tessra::storage
