// A store that passes every call on and runs a test's hook once (on the
// calling thread) before the next write of a chosen object, plain or
// conditional: another handle's step then lands between a handle's check
// and its write. A hook of its own runs once before the next read (get,
// ranged get or head, versioned or not) of a chosen object.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/src/object_store.hpp"
#include "platform/testing/forwarding_store.hpp"

namespace platform::testing {

// Passes every store call to the wrapped store, but holds one pending write hook and one pending
// read hook, each tied to an exact path string. The write overrides (put, put_multipart and their
// conditional forms) call run_hook, and the read overrides call run_read_hook, before forwarding.
// A hook that matches is taken out under mu_, cleared, and then run, so it fires once. Arming
// again replaces the pending hook of that kind.
class HookedStore final : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  void before_write(std::string path, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
    hook_ = std::move(hook);
  }
  void before_read(std::string path, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    read_path_ = std::move(path);
    read_hook_ = std::move(hook);
  }
  // Reports only the write hook. It stays true until a write of the chosen path uses it up, so a
  // test can check that the hook fired.
  bool armed() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(hook_);
  }

  platform::object_store::Result<platform::Bytes> get(const platform::object_store::ObjectPath& p) const override {
    run_read_hook(p);
    return ForwardingStore::get(p);
  }
  // ForwardingStore sends get_versioned straight to the inner store rather than through get, so it
  // needs its own hook call.
  platform::object_store::Result<platform::object_store::VersionedBytes> get_versioned(
      const platform::object_store::ObjectPath& p) const override {
    run_read_hook(p);
    return ForwardingStore::get_versioned(p);
  }
  // The inherited get_range_versioned and head_versioned call this virtual get_range or head, so
  // the read hook covers them too.
  platform::object_store::Result<platform::Bytes> get_range(const platform::object_store::ObjectPath& p,
                                                            uint64_t start, uint64_t end) const override {
    run_read_hook(p);
    return ForwardingStore::get_range(p, start, end);
  }
  platform::object_store::Result<platform::object_store::ObjectMeta> head(
      const platform::object_store::ObjectPath& p) const override {
    run_read_hook(p);
    return ForwardingStore::head(p);
  }
  platform::object_store::Result<void> put(const platform::object_store::ObjectPath& p, platform::Bytes data) const override {
    run_hook(p);
    return ForwardingStore::put(p, std::move(data));
  }
  // The hook runs when the upload is opened, before any part is sent, not when it completes.
  platform::object_store::Result<std::unique_ptr<platform::object_store::MultipartUpload>> put_multipart(const platform::object_store::ObjectPath& p) const override {
    run_hook(p);
    return ForwardingStore::put_multipart(p);
  }
  platform::object_store::Result<std::string> put_if(const platform::object_store::ObjectPath& p, platform::Bytes data,
                                 const platform::object_store::Precondition& cond) const override {
    run_hook(p);
    return ForwardingStore::put_if(p, std::move(data), cond);
  }
  platform::object_store::Result<std::unique_ptr<platform::object_store::MultipartUpload>> put_multipart_if(const platform::object_store::ObjectPath& p,
                                                                    const platform::object_store::Precondition& cond) const override {
    run_hook(p);
    return ForwardingStore::put_multipart_if(p, cond);
  }

 private:
  void run_hook(const platform::object_store::ObjectPath& p) const {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      // Paths must match exactly: a hook armed for "a/b" is not fired by a write of "a/b/c" and
      // stays armed.
      if (!hook_ || p.as_string() != path_) return;
      hook = std::move(hook_);
      hook_ = nullptr;
    }
    // Runs after the lock is released, so the hook can call this store or re-arm without
    // deadlocking on the non-recursive mutex.
    hook();
  }

  void run_read_hook(const platform::object_store::ObjectPath& p) const {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (!read_hook_ || p.as_string() != read_path_) return;
      hook = std::move(read_hook_);
      read_hook_ = nullptr;
    }
    hook();
  }

  mutable std::mutex mu_;
  mutable std::string path_;
  mutable std::function<void()> hook_;
  mutable std::string read_path_;
  mutable std::function<void()> read_hook_;
};

}  // namespace platform::testing
