// A store that passes each call of the object-store interface to an inner
// store, the conditional writes and versioned reads included; tests override
// the calls they change, and a test that changes get, put or put_multipart
// changes its versioned or conditional form too. get_range_versioned and
// head_versioned go through get_range and head, so a test that changes
// those changes the versioned forms as well: the version is the inner
// store's when the override passes the call on to ForwardingStore's own,
// "" (none) when it answers otherwise. The optional calls for local files (staging_dir,
// put_file, put_file_if, remove_stale_uploads) keep the interface's defaults
// unless a test forwards them itself.
#pragma once

#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/src/object_store.hpp"

namespace platform::testing {

class ForwardingStore : public object_store::ObjectStore {
 public:
  explicit ForwardingStore(std::shared_ptr<const object_store::ObjectStore> inner) : inner_(std::move(inner)) {}

  object_store::Result<Bytes> get(const object_store::ObjectPath& p) const override { return inner_->get(p); }
  object_store::Result<Bytes> get_range(const object_store::ObjectPath& p, uint64_t start,
                                        uint64_t end) const override {
    if (std::string* version = take_slot()) {
      auto r = inner_->get_range_versioned(p, start, end);
      if (!r) return std::unexpected(r.error());
      *version = std::move(r->version);
      return std::move(r->data);
    }
    return inner_->get_range(p, start, end);
  }
  object_store::Result<object_store::ObjectMeta> head(const object_store::ObjectPath& p) const override {
    if (std::string* version = take_slot()) {
      auto r = inner_->head_versioned(p);
      if (!r) return std::unexpected(r.error());
      *version = std::move(r->version);
      return std::move(r->meta);
    }
    return inner_->head(p);
  }
  object_store::Result<object_store::VersionedBytes> get_range_versioned(const object_store::ObjectPath& p,
                                                                         uint64_t start, uint64_t end) const override {
    std::string version;
    Slot slot(&version);
    auto r = get_range(p, start, end);
    if (!r) return std::unexpected(r.error());
    return object_store::VersionedBytes{std::move(*r), std::move(version)};
  }
  object_store::Result<object_store::VersionedMeta> head_versioned(const object_store::ObjectPath& p) const override {
    std::string version;
    Slot slot(&version);
    auto r = head(p);
    if (!r) return std::unexpected(r.error());
    return object_store::VersionedMeta{std::move(*r), std::move(version)};
  }
  object_store::Result<void> put(const object_store::ObjectPath& p, Bytes data) const override {
    return inner_->put(p, std::move(data));
  }
  object_store::Result<std::unique_ptr<object_store::MultipartUpload>> put_multipart(
      const object_store::ObjectPath& p) const override {
    return inner_->put_multipart(p);
  }
  object_store::Result<void> delete_object(const object_store::ObjectPath& p) const override {
    return inner_->delete_object(p);
  }
  object_store::Result<std::vector<object_store::ObjectMeta>> list(const object_store::ObjectPath& p) const override {
    return inner_->list(p);
  }
  object_store::Result<object_store::ListResult> list_with_delimiter(
      const object_store::ObjectPath& p) const override {
    return inner_->list_with_delimiter(p);
  }
  std::string describe() const override { return "Forwarding(" + inner_->describe() + ")"; }

  bool atomic_conditions() const override { return inner_->atomic_conditions(); }
  object_store::Result<std::string> version_of(const object_store::ObjectPath& p) const override {
    return inner_->version_of(p);
  }
  object_store::Result<object_store::VersionedBytes> get_versioned(const object_store::ObjectPath& p) const override {
    return inner_->get_versioned(p);
  }
  object_store::Result<std::string> put_if(const object_store::ObjectPath& p, Bytes data,
                                           const object_store::Precondition& cond) const override {
    return inner_->put_if(p, std::move(data), cond);
  }
  object_store::Result<std::unique_ptr<object_store::MultipartUpload>> put_multipart_if(
      const object_store::ObjectPath& p, const object_store::Precondition& cond) const override {
    return inner_->put_multipart_if(p, cond);
  }

 protected:
  const object_store::ObjectStore& inner() const { return *inner_; }

 private:
  // Where ForwardingStore's own get_range or head, called from a versioned
  // form on this thread, puts the inner store's version.
  static std::string*& slot() {
    thread_local std::string* s = nullptr;
    return s;
  }
  static std::string* take_slot() { return std::exchange(slot(), nullptr); }
  struct Slot {
    explicit Slot(std::string* v) : saved(std::exchange(slot(), v)) {}
    ~Slot() { slot() = saved; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    std::string* saved;
  };

  std::shared_ptr<const object_store::ObjectStore> inner_;
};

}  // namespace platform::testing
