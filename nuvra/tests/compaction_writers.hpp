// What the tests of compaction beside writers share with their child
// process: a store that pauses a flush at a chosen storage call after its
// first array-file commit, and a handle driven by one-line steps whose flush
// can stop there while the caller does something else.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nuvra/src/store.hpp"
#include "nuvra/tests/several_handles.hpp"
#include "platform/testing/forwarding_store.hpp"

namespace nuvra::race {

namespace os = platform::object_store;

// Whether `path` is an array file's base or sidecar ("x/data.tq", "x/data.3.tq").
inline bool is_array_file(const std::string& path) {
  static const std::regex re(R"([^/]+/data(\.[0-9]+)?\.tq)");
  return std::regex_match(path, re);
}

// Passes every call on. Once armed with step K, counts the calls that
// follow the first completed write of an array file and stops before the
// K-th of them (from 0) until released; the metadata file's write is the
// last call counted.
class PausingWriterStore final : public platform::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  void arm(int step) {
    std::lock_guard lock(mu_);
    step_ = step;
    counting_ = false;
    counting_after_meta_ = false;
    count_ = 0;
    paused_ = released_ = false;
  }
  // Blocks until the flush stopped or `done()` holds; true when it stopped.
  bool wait_paused(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return paused_ || done(); });
    return paused_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    step_ = -1;
    cv_.notify_all();
  }
  void notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  os::Result<platform::Bytes> get(const os::ObjectPath& p) const override {
    before(p, false);
    return ForwardingStore::get(p);
  }
  os::Result<platform::Bytes> get_range(const os::ObjectPath& p, uint64_t a, uint64_t b) const override {
    before(p, false);
    return ForwardingStore::get_range(p, a, b);
  }
  os::Result<os::ObjectMeta> head(const os::ObjectPath& p) const override {
    before(p, false);
    return ForwardingStore::head(p);
  }
  os::Result<std::string> version_of(const os::ObjectPath& p) const override {
    before(p, false);
    return ForwardingStore::version_of(p);
  }
  os::Result<os::VersionedBytes> get_versioned(const os::ObjectPath& p) const override {
    before(p, false);
    return ForwardingStore::get_versioned(p);
  }
  os::Result<std::vector<os::ObjectMeta>> list(const os::ObjectPath& p) const override {
    before(p, false);
    return ForwardingStore::list(p);
  }
  os::Result<os::ListResult> list_with_delimiter(const os::ObjectPath& p) const override {
    before(p, false);
    return ForwardingStore::list_with_delimiter(p);
  }
  os::Result<void> delete_object(const os::ObjectPath& p) const override {
    before(p, false);
    return ForwardingStore::delete_object(p);
  }
  os::Result<void> put(const os::ObjectPath& p, platform::Bytes data) const override {
    before(p, true);
    auto r = ForwardingStore::put(p, std::move(data));
    after(p);
    return r;
  }
  os::Result<std::unique_ptr<os::MultipartUpload>> put_multipart(const os::ObjectPath& p) const override {
    before(p, true);
    auto r = ForwardingStore::put_multipart(p);
    after(p);
    return r;
  }
  os::Result<std::string> put_if(const os::ObjectPath& p, platform::Bytes data,
                                 const os::Precondition& cond) const override {
    before(p, true);
    auto r = ForwardingStore::put_if(p, std::move(data), cond);
    after(p);
    return r;
  }
  os::Result<std::unique_ptr<os::MultipartUpload>> put_multipart_if(const os::ObjectPath& p,
                                                                    const os::Precondition& cond) const override {
    before(p, true);
    auto r = ForwardingStore::put_multipart_if(p, cond);
    after(p);
    return r;
  }

 private:
  void before(const os::ObjectPath& p, bool write) const {
    std::unique_lock lock(mu_);
    if (step_ < 0 || !counting_) return;
    const int k = count_++;
    // Nothing is counted after the metadata write.
    if (write && p.as_string() == "nuvra.json") counting_after_meta_ = true;
    if (k != step_) return;
    paused_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void after(const os::ObjectPath& p) const {
    std::lock_guard lock(mu_);
    if (counting_after_meta_) {
      counting_ = false;
      step_ = -1;
      return;
    }
    if (step_ >= 0 && !counting_ && is_array_file(p.as_string())) counting_ = true;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int step_ = -1;
  mutable bool counting_ = false;
  mutable bool counting_after_meta_ = false;
  mutable int count_ = 0;
  mutable bool paused_ = false;
  bool released_ = false;
};

inline std::string join(const std::vector<int32_t>& v) { return several::join(v); }

// One handle driven by steps (words separated by spaces):
//   open                    a new handle (through the pausing store)
//   put DS ARRAY V,V,...    creates DS when absent, defines ARRAY (int32, the
//                           values' length) when DS lacks it, writes the values
//   drop DS ARRAY           deletes ARRAY of DS
//   dropds DS               deletes dataset DS
//   read DS ARRAY           "ok V,V,...", "missing" or the failure
//   flush | compact         "ok" or the failure
//   flushpause K            flushes, stopping at call K after the first
//                           array-file commit: "paused", or "done RESULT"
//                           when the flush ended before
//   continue                lets the stopped flush go on: its result
// A failure is "conflict MESSAGE" or "error MESSAGE".
class Driver {
 public:
  explicit Driver(std::shared_ptr<const os::ObjectStore> store)
      : store_(std::make_shared<PausingWriterStore>(std::move(store))) {}
  ~Driver() {
    if (flusher_.joinable()) {
      store_->release();
      flusher_.join();
    }
  }

  std::string step(const std::string& line) {
    std::stringstream in(line);
    std::string op, ds, array, vals;
    in >> op >> ds >> array >> vals;
    if (op == "open") {
      handle_.reset();
      auto s = store::Nuvra::open(store_, os::ObjectPath());
      if (!s) return several::failure(s.error());
      handle_.emplace(std::move(*s));
      return "ok";
    }
    if (!handle_) return "error no handle";
    if (op == "put") {
      auto v = handle_->dataset_exists(ds) ? handle_->open_dataset(ds) : handle_->create_dataset(ds);
      if (!v) return several::failure(v.error());
      std::vector<int32_t> data = several::values(vals);
      if (!v->array_meta(array)) {
        auto d = v->define_array<int32_t>(array, {"x"}, {data.size()}, std::nullopt, std::nullopt);
        if (!d) return several::failure(d.error());
      }
      auto w = v->write_array<int32_t>(array, {0}, platform::NdView<int32_t>{data.data(), {data.size()}});
      if (!w) return several::failure(w.error());
      return "ok";
    }
    if (op == "drop") {
      auto v = handle_->open_dataset(ds);
      if (!v) return several::failure(v.error());
      auto d = v->delete_array(array);
      if (!d) return several::failure(d.error());
      return "ok";
    }
    if (op == "dropds") {
      auto d = handle_->delete_dataset(ds);
      if (!d) return several::failure(d.error());
      return "ok";
    }
    if (op == "read") return read(*handle_, ds, array);
    if (op == "flush" || op == "compact") {
      auto r = op == "flush" ? handle_->flush() : handle_->compact();
      return r ? "ok" : several::failure(r.error());
    }
    if (op == "flushpause") {
      if (flusher_.joinable()) return "error a flush is running";
      store_->arm(std::stoi(ds));
      result_.reset();
      flusher_ = std::thread([this] {
        auto r = handle_->flush();
        std::string text = r ? "ok" : several::failure(r.error());
        {
          std::lock_guard lock(mu_);
          result_ = std::move(text);
        }
        store_->notify();
      });
      if (store_->wait_paused([this] {
            std::lock_guard lock(mu_);
            return result_.has_value();
          })) {
        return "paused";
      }
      flusher_.join();
      store_->release();
      return "done " + *result_;
    }
    if (op == "continue") {
      if (!flusher_.joinable()) return "error no flush is stopped";
      store_->release();
      flusher_.join();
      return *result_;
    }
    return "error unknown step: " + line;
  }

  // "ok V,V,...", "missing" (no such dataset or array) or the failure.
  static std::string read(const store::Nuvra& h, const std::string& ds, const std::string& array) {
    if (!h.dataset_exists(ds)) return "missing";
    auto v = h.open_dataset(ds);
    if (!v) return several::failure(v.error());
    if (!v->array_meta(array)) return "missing";
    auto r = v->read_array<int32_t>(array, {}, {});
    if (!r) return several::failure(r.error());
    if (!*r) return "missing";
    return "ok " + join((**r)->to_vec());
  }

 private:
  std::shared_ptr<PausingWriterStore> store_;
  std::optional<store::Nuvra> handle_;
  std::thread flusher_;
  std::mutex mu_;
  std::optional<std::string> result_;
};

}  // namespace nuvra::race
