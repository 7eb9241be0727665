#include "tessra/src/storage.hpp"

namespace tessra::storage {

namespace os = platform::object_store;
using error::Error;
using error::fail;
using error::Result;

Error storage_error(const os::ObjectStoreError& e) { return Error::storage(e.to_string()); }

Result<std::shared_ptr<ObjectStoreBackend>> ObjectStoreBackend::from_text(
    std::shared_ptr<const os::ObjectStore> store, std::string_view path) {
  auto p = os::ObjectPath::parse(path);
  if (!p) return fail(storage_error(p.error()));
  return std::make_shared<ObjectStoreBackend>(std::move(store), std::move(*p));
}

Result<platform::Bytes> ObjectStoreBackend::read_range(uint64_t start, uint64_t end) const {
  auto r = store_->get_range(path_, start, end);
  if (!r) return fail(storage_error(r.error()));
  // The client promises the exact range; a short answer is an error, never data.
  if (start > end || r->size() != end - start) {
    return fail(Error::storage("short read of " + path_.as_string() + ": asked for bytes " +
                               std::to_string(start) + ".." + std::to_string(end) + ", got " +
                               std::to_string(r->size())));
  }
  return std::move(*r);
}

Result<void> ObjectStoreBackend::write(platform::Bytes data) const {
  auto r = store_->put(path_, std::move(data));
  if (!r) return fail(storage_error(r.error()));
  return {};
}

Result<uint64_t> ObjectStoreBackend::size() const {
  auto r = store_->head(path_);
  if (!r) return fail(storage_error(r.error()));
  return r->size;
}

Result<std::unique_ptr<MultipartWriter>> ObjectStoreBackend::write_multipart() const {
  return std::make_unique<ObjectStoreMultipart>(
      std::make_unique<os::BufWriter>(store_, path_, os::BufWriter::kDefaultCapacity,
                                      os::BufWriter::kDefaultMaxInFlight));
}

namespace {
Error finished() { return Error::storage("multipart upload already finished"); }
}  // namespace

Result<void> ObjectStoreMultipart::write_chunk(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  if (!writer_) return fail(finished());
  while (!data.empty()) {
    auto n = writer_->write(data);
    if (!n) return fail(storage_error(n.error()));
    if (*n == 0) return fail(Error::storage("write zero"));
    data = data.subspan(std::min(*n, data.size()));
  }
  return {};
}

Result<void> ObjectStoreMultipart::complete() {
  if (!writer_) return fail(finished());
  auto writer = std::move(writer_);
  auto r = writer->complete();
  if (!r) return fail(storage_error(r.error()));
  return {};
}

}  // namespace tessra::storage
