// Helpers of the store tests that drive datasets through their views: a
// store wrapper that closes paths or holds a put at a latch, and short forms
// of the view operations on one-dimensional int32 arrays.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nuvra/src/dataset.hpp"
#include "nuvra/src/store.hpp"
#include "platform/src/object_store.hpp"

namespace nuvra::store_testing {

namespace os = platform::object_store;
using config::Codec;
using config::MetaFormat;
using dataset::DatasetView;
using store::Nuvra;

// Dereferences the parse result without checking it, so only strings that parse as object paths
// may be passed.
inline os::ObjectPath P(std::string_view s) { return *os::ObjectPath::parse(s); }

// Passes every call through, except that (a) calls on paths under a closed
// prefix fail, and (b) a put of the gated path waits, once reached, until the
// test lets it go.
class GatedStore final : public os::ObjectStore {
 public:
  // Each call that passes the closed-prefix check, and for put the gate as well, goes to `inner_`
  // unchanged.
  explicit GatedStore(std::shared_ptr<const os::ObjectStore> inner) : inner_(std::move(inner)) {}

  // Only one prefix is closed at a time; a new call replaces the old one.
  void close_prefix(std::string p) {
    std::lock_guard lock(mu_);
    closed_ = std::move(p);
  }
  // An empty prefix closes nothing, because `check` skips an empty `closed_`.
  void open_all() { close_prefix(""); }
  // Clearing both flags lets a test arm the gate again after an earlier round. The usual order is:
  // gate_put, start the put on another thread, wait_reached, then release.
  void gate_put(std::string path) {
    std::lock_guard lock(mu_);
    gated_ = std::move(path);
    reached_ = released_ = false;
  }
  // Returns once a put of the gated path has arrived and is held in `put`.
  void wait_reached() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reached_; });
  }
  // `released_` stays true until the next gate_put, so a release given before the put arrives lets
  // that put pass without waiting.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // The read-side overrides run `check` first and re-wrap its error in their own result type.
  os::Result<platform::Bytes> get(const os::ObjectPath& p) const override {
    if (auto r = check(p); !r) return std::unexpected(r.error());
    return inner_->get(p);
  }
  os::Result<platform::Bytes> get_range(const os::ObjectPath& p, uint64_t s, uint64_t e) const override {
    if (auto r = check(p); !r) return std::unexpected(r.error());
    return inner_->get_range(p, s, e);
  }
  os::Result<os::ObjectMeta> head(const os::ObjectPath& p) const override {
    if (auto r = check(p); !r) return std::unexpected(r.error());
    return inner_->head(p);
  }
  os::Result<void> put(const os::ObjectPath& p, platform::Bytes data) const override {
    // The closed check comes before the gate, so a put under a closed prefix fails without
    // reaching the gate.
    if (auto r = check(p); !r) return r;
    {
      std::unique_lock lock(mu_);
      // Only the first put to the gated path waits.
      if (!gated_.empty() && p.as_string() == gated_) {
        // The gate is disarmed before waiting, so another put of the same path made meanwhile
        // passes straight through.
        gated_.clear();
        reached_ = true;
        cv_.notify_all();
        // While it waits, the wait lets go of `mu_`, so `release` and `check` on other threads can
        // still take the lock.
        cv_.wait(lock, [&] { return released_; });
      }
    }
    // The inner put runs after the lock is let go, so a slow inner store holds up no other call.
    return inner_->put(p, std::move(data));
  }
  os::Result<std::unique_ptr<os::MultipartUpload>> put_multipart(const os::ObjectPath& p) const override {
    if (auto r = check(p); !r) return std::unexpected(r.error());
    return inner_->put_multipart(p);
  }
  os::Result<void> delete_object(const os::ObjectPath& p) const override {
    if (auto r = check(p); !r) return r;
    return inner_->delete_object(p);
  }
  os::Result<std::vector<os::ObjectMeta>> list(const os::ObjectPath& p) const override {
    if (auto r = check(p); !r) return std::unexpected(r.error());
    return inner_->list(p);
  }
  os::Result<os::ListResult> list_with_delimiter(const os::ObjectPath& p) const override {
    if (auto r = check(p); !r) return std::unexpected(r.error());
    return inner_->list_with_delimiter(p);
  }
  std::string describe() const override { return "GatedStore"; }

 private:
  os::Result<void> check(const os::ObjectPath& p) const {
    std::lock_guard lock(mu_);
    // The match is on the plain string, not on path segments: closing "a" also fails "ab/c".
    if (!closed_.empty() && p.as_string().starts_with(closed_)) {
      return std::unexpected(os::ObjectStoreError::other("closed: " + p.as_string()));
    }
    return {};
  }

  std::shared_ptr<const os::ObjectStore> inner_;
  // These are mutable so that the const overrides can lock, signal and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string closed_;
  // `put` is const yet clears `gated_` and sets `reached_`; `released_` is written only by the
  // non-const `release`.
  mutable std::string gated_;
  mutable bool reached_ = false;
  bool released_ = false;
};

inline Nuvra create(std::shared_ptr<const os::ObjectStore> store) {
  // The store is rooted at the empty path, so its objects sit at the top of `store`.
  auto s = Nuvra::create(std::move(store), os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

inline Nuvra reopen(std::shared_ptr<const os::ObjectStore> store) {
  auto s = Nuvra::open(std::move(store), os::ObjectPath());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().fmt());
  return std::move(*s);
}

inline DatasetView dataset(const Nuvra& s, std::string_view name) {
  // Calling this twice with one name returns views of the same dataset, not a second create.
  auto v = s.dataset_exists(name) ? s.open_dataset(name) : s.create_dataset(name);
  EXPECT_TRUE(v.has_value());
  return std::move(*v);
}

inline void define(const DatasetView& v, std::string_view array, uint64_t n = 4) {
  // The array is one axis named "x" with `n` elements.
  auto r = v.define_array<int32_t>(array, {"x"}, {n}, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
}

inline void write(const DatasetView& v, std::string_view array, std::vector<int32_t> values) {
  // Writes `values.size()` elements starting at index 0. For example, {7, 8} over n = 4 sets only
  // x[0] and x[1].
  auto r = v.write_array<int32_t>(array, {0}, platform::NdView<int32_t>{values.data(), {values.size()}});
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
}

inline std::vector<int32_t> read(const DatasetView& v, std::string_view array) {
  auto r = v.read_array<int32_t>(array, {}, {});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().fmt());
  // A failed read and an empty result both give an empty vector.
  if (!r || !*r) return {};
  return (**r)->to_vec();
}

// Whether the array file of `array` holds a live logical array `ds`.
inline bool live_in_file(const Nuvra& s, const std::string& array, const std::string& ds) {
  // Looks up, or inserts with Zstd, the cached array file of `array`; a null meta for `ds` means
  // it is not live.
  auto lock = s.cache()->get_or_insert(s.store(), array, Codec::Zstd)->get();
  EXPECT_TRUE(lock.has_value());
  return lock && (*lock)->read()->resolve_array_meta(ds) != nullptr;
}

// Two u32 values as 8 little-endian bytes (a record's two-axis shape).
inline std::vector<uint8_t> u32_pair(uint32_t a, uint32_t b) {
  // For example, a = 1 and b = 2 give 01 00 00 00 02 00 00 00.
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(a >> (8 * i));
    out[4 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  return out;
}

inline std::vector<std::string> object_names(const os::ObjectStore& store) {
  std::vector<std::string> out;
  // Lists the whole store from its root and keeps each object's full path; on failure the result
  // is empty.
  auto all = store.list(os::ObjectPath());
  EXPECT_TRUE(all.has_value());
  if (all) {
    for (const auto& o : *all) out.push_back(o.location.as_string());
  }
  return out;
}

}  // namespace nuvra::store_testing
