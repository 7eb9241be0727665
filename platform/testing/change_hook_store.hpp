// A store that passes every call on and calls `before_change(path)` (on the
// calling thread) before each call that writes or deletes an object: tests
// count, record or pause those calls by overriding it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/src/object_store.hpp"
#include "platform/testing/forwarding_store.hpp"

namespace platform::testing {

class ChangeHookStore : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  object_store::Result<void> put(const object_store::ObjectPath& p, Bytes data) const override {
    before_change(p);
    return ForwardingStore::put(p, std::move(data));
  }
  object_store::Result<std::unique_ptr<object_store::MultipartUpload>> put_multipart(
      const object_store::ObjectPath& p) const override {
    before_change(p);
    return ForwardingStore::put_multipart(p);
  }
  object_store::Result<std::string> put_if(const object_store::ObjectPath& p, Bytes data,
                                           const object_store::Precondition& cond) const override {
    before_change(p);
    return ForwardingStore::put_if(p, std::move(data), cond);
  }
  object_store::Result<std::unique_ptr<object_store::MultipartUpload>> put_multipart_if(
      const object_store::ObjectPath& p, const object_store::Precondition& cond) const override {
    before_change(p);
    return ForwardingStore::put_multipart_if(p, cond);
  }
  object_store::Result<void> delete_object(const object_store::ObjectPath& p) const override {
    before_change(p);
    return ForwardingStore::delete_object(p);
  }

 protected:
  virtual void before_change(const object_store::ObjectPath& p) const = 0;
};

}  // namespace platform::testing
