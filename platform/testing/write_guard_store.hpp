// A store that passes every call on, the calls for local files included,
// and notes each call that could change the store ("put a/b",
// "delete a/b", ...): with `refuse`, such a call fails (permission denied)
// instead of being passed on.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/src/object_store.hpp"
#include "platform/testing/forwarding_store.hpp"

namespace platform::testing {

// Every override that can change the store calls note() before anything else, so the log holds the
// attempt even when `refuse` turns it into an error. Calls not overridden here, such as reads, go
// to ForwardingStore and are never recorded.
class WriteGuardStore final : public ForwardingStore {
 public:
  // `refuse` is fixed for the store's lifetime: a store either passes every writing call on or
  // refuses every one.
  WriteGuardStore(std::shared_ptr<const object_store::ObjectStore> inner, bool refuse)
      : ForwardingStore(std::move(inner)), refuse_(refuse) {}

  // The writing calls made so far, in order.
  std::vector<std::string> writes() const {
    // The lock is needed because note() may append from other threads at the same time. A copy is
    // returned, so later writes do not change what the caller holds.
    std::lock_guard lock(mu_);
    return writes_;
  }

  object_store::Result<void> put(const object_store::ObjectPath& p, Bytes data) const override {
    // On refusal the call returns before the data is passed on, so the inner store never sees it.
    if (auto e = note("put", p)) return std::unexpected(*e);
    return ForwardingStore::put(p, std::move(data));
  }
  object_store::Result<std::unique_ptr<object_store::MultipartUpload>> put_multipart(
      const object_store::ObjectPath& p) const override {
    if (auto e = note("put_multipart", p)) return std::unexpected(*e);
    return ForwardingStore::put_multipart(p);
  }
  object_store::Result<void> delete_object(const object_store::ObjectPath& p) const override {
    if (auto e = note("delete", p)) return std::unexpected(*e);
    return ForwardingStore::delete_object(p);
  }
  object_store::Result<std::string> put_if(const object_store::ObjectPath& p, Bytes data,
                                           const object_store::Precondition& cond) const override {
    if (auto e = note("put_if", p)) return std::unexpected(*e);
    return ForwardingStore::put_if(p, std::move(data), cond);
  }
  object_store::Result<std::unique_ptr<object_store::MultipartUpload>> put_multipart_if(
      const object_store::ObjectPath& p, const object_store::Precondition& cond) const override {
    if (auto e = note("put_multipart_if", p)) return std::unexpected(*e);
    return ForwardingStore::put_multipart_if(p, cond);
  }
  object_store::Result<std::optional<std::string>> put_file_if(const object_store::ObjectPath& p, int fd,
                                                               uint64_t len, bool synced,
                                                               const object_store::Precondition& cond) const override {
    if (auto e = note("put_file_if", p)) return std::unexpected(*e);
    // This call, put_file and remove_stale_uploads go straight to inner(), not through
    // ForwardingStore's override.
    return inner().put_file_if(p, fd, len, synced, cond);
  }
  object_store::Result<bool> put_file(const object_store::ObjectPath& p, int fd, uint64_t len,
                                      bool synced) const override {
    if (auto e = note("put_file", p)) return std::unexpected(*e);
    return inner().put_file(p, fd, len, synced);
  }
  object_store::Result<uint64_t> remove_stale_uploads(const object_store::ObjectPath& dir,
                                                      std::chrono::seconds min_age) const override {
    // This is recorded under the directory path, e.g. "remove_stale_uploads a/". With `refuse`,
    // nothing is removed.
    if (auto e = note("remove_stale_uploads", dir)) return std::unexpected(*e);
    return inner().remove_stale_uploads(dir, min_age);
  }
  // staging_dir is not noted and is passed on even with `refuse`, because it only asks for a path
  // and changes nothing.
  std::optional<std::filesystem::path> staging_dir(const object_store::ObjectPath& p) const override {
    return inner().staging_dir(p);
  }
  std::string describe() const override { return "WriteGuard(" + inner().describe() + ")"; }

 private:
  // Each entry is the operation, a space and the path, e.g. "delete a/b". The lock is held only
  // while appending. The entry is made whether or not the call is then refused.
  std::optional<object_store::ObjectStoreError> note(const char* op, const object_store::ObjectPath& p) const {
    {
      std::lock_guard lock(mu_);
      writes_.push_back(std::string(op) + " " + p.as_string());
    }
    if (!refuse_) return std::nullopt;
    // A refused call fails as an I/O error with permission_denied, carrying the operation name and
    // path.
    return object_store::ObjectStoreError::io(op, p.as_string(), std::make_error_code(std::errc::permission_denied));
  }

  const bool refuse_;
  // Both are mutable because every store call is const, yet each must record itself.
  mutable std::mutex mu_;
  mutable std::vector<std::string> writes_;
};

}  // namespace platform::testing
