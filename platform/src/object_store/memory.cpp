/*
 * Keeps objects in a shared map from path string to bytes plus a version number, guarded by a
 * reader-writer mutex, and serves the object-store operations on it. Every write goes through
 * store, which checks the precondition and takes the next value of a store-wide write counter as
 * the object's version, all under the exclusive lock, so no other writer can slip between a check
 * and its write. Reads take the shared lock and return the object's Bytes, a slice of them, or
 * their size and version. MemoryUpload gathers parts privately and, on complete, joins them in
 * index order and hands the result to store with the upload's precondition.
 */
#include "platform/src/object_store.hpp"
#include "platform/src/object_store/internal.hpp"

#include <cstring>
#include <set>

namespace platform::object_store {

using detail::check_range;
using detail::err;
using detail::out_of_memory;
using detail::require_object_path;

// ---------------------------------------------------------------- in memory

namespace {

// Whether `cond` holds for the object at `key`; the caller holds the mutex.
Result<void> check(const InMemory::State& state, const std::string& key, const Precondition& cond) {
  // With no condition there is nothing to judge, so the map is not searched.
  if (cond.is_none()) return {};
  auto it = state.objects.find(key);
  // A missing key is passed as no version, so a condition on absence can be judged; a present key
  // is compared by its version in decimal text, the same form version_of and get_versioned hand
  // out.
  return detail::condition_holds(
      it == state.objects.end() ? std::nullopt : std::optional<std::string>(std::to_string(it->second.version)), cond,
      key);
}

// Writes the object if `cond` holds; its version.
Result<std::string> store(InMemory::State& state, const std::string& key, Bytes data, const Precondition& cond) {
  // The exclusive lock spans both the condition check and the write, so no other write can land
  // between them.
  std::unique_lock lock(state.mu);
  if (auto c = check(state, key, cond); !c) return err(c.error());
  // One counter serves the whole store, so versions rise across all keys: after writes to a and
  // then b, a rewrite of a gets version 3, not 2. The counter only grows, so a key deleted and
  // written again never gets back an earlier version.
  const uint64_t version = ++state.writes;
  // Replaces any object already at the key.
  state.objects[key] = InMemory::Object{std::move(data), version};
  return std::to_string(version);
}

// Holds parts in a map keyed by index until complete or abort; done_ makes the first of these
// final, and any later put_part or complete fails.
class MemoryUpload final : public MultipartUpload {
 public:
  MemoryUpload(std::shared_ptr<InMemory::State> state, ObjectPath path, Precondition cond)
      : state_(std::move(state)), path_(std::move(path)), cond_(std::move(cond)) {}

  // The size argument is ignored; a part sent twice under one index replaces the earlier bytes.
  // mu_ guards parts_ against concurrent put_part calls.
  Result<void> put_part(uint64_t index, uint64_t, Bytes data) override {
    std::lock_guard lock(mu_);
    if (done_) return err(ObjectStoreError::other("multipart upload already finished"));
    parts_[index] = std::move(data);
    return {};
  }

  Result<void> complete(uint64_t part_count, uint64_t total_size) override {
    std::map<uint64_t, Bytes> parts;
    {
      std::lock_guard lock(mu_);
      if (done_) return err(ObjectStoreError::other("multipart upload already finished"));
      // done_ is set and the parts are taken out under the lock, so a put_part arriving afterwards
      // fails instead of adding to a join already under way, and the copying below runs without
      // holding mu_.
      done_ = true;
      parts.swap(parts_);
    }
    uint64_t sum = 0;
    uint64_t expect = 0;
    // Walks the parts in index order, expecting 0, 1, 2 and so on; the first gap stops the walk.
    // With parts 0, 1, 3 and part_count 4: indexes 0 and 1 match, index 3 meets expect 2, expect
    // becomes 3 and the loop breaks, so expect differs from 4 and the upload fails.
    for (auto& [i, b] : parts) {
      if (i != expect++) break;
      sum += b.size();
    }
    // All three must agree: exactly part_count parts, numbered 0 to part_count-1 with no gap,
    // whose sizes sum to total_size. Extra parts fail too: parts 0, 1, 2 with part_count 2 give a
    // map size of 3.
    if (parts.size() != part_count || expect != part_count || sum != total_size) {
      return err(ObjectStoreError::other("multipart upload of " + path_.as_string() +
                                         ": parts missing"));
    }
    ByteBuffer buf;
    // total_size is compared with SIZE_MAX before the cast to size_t; a failed allocation is
    // reported as an out-of-memory error.
    if (total_size > SIZE_MAX || !buf.allocate(static_cast<size_t>(total_size))) {
      return err(out_of_memory("multipart upload", total_size));
    }
    size_t at = 0;
    for (auto& [i, b] : parts) {
      // Empty parts copy nothing but are still walked; at ends equal to total_size because the
      // sizes were summed and checked above.
      if (!b.empty()) std::memcpy(buf.data() + at, b.data(), b.size());
      at += b.size();
    }
    // The precondition is judged only now, when the whole object is written, not when the upload
    // began.
    auto r = store(*state_, path_.as_string(), std::move(buf).freeze(at), cond_);
    if (!r) return err(r.error());
    // version_ is set only when the write succeeded; after a failed complete it stays empty.
    version_ = std::move(*r);
    return {};
  }

  std::string version() const override { return version_; }

  // Succeeds in every case, even after complete or a second abort; the parts are dropped and later
  // calls fail.
  Result<void> abort() override {
    std::lock_guard lock(mu_);
    done_ = true;
    parts_.clear();
    return {};
  }

 private:
  std::shared_ptr<InMemory::State> state_;
  ObjectPath path_;
  Precondition cond_;
  std::mutex mu_;
  bool done_ = false;
  std::string version_;  // once completed
  std::map<uint64_t, Bytes> parts_;
};


}  // namespace

Result<Bytes> InMemory::get(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  // The path is checked before the lock, so an empty path never reaches the map.
  std::shared_lock lock(state_->mu);
  auto it = state_->objects.find(path.as_string());
  if (it == state_->objects.end()) return err(ObjectStoreError::not_found(path.as_string()));
  return it->second.data;
}

Result<Bytes> InMemory::get_range(const ObjectPath& path, uint64_t start, uint64_t end) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  std::shared_lock lock(state_->mu);
  auto it = state_->objects.find(path.as_string());
  if (it == state_->objects.end()) return err(ObjectStoreError::not_found(path.as_string()));
  // check_range requires start <= end <= size: on a 15-byte object, 10..20 fails with
  // invalid_range and 15..15 gives empty bytes.
  if (auto r = check_range(path.as_string(), start, end, it->second.data.size()); !r) {
    return err(r.error());
  }
  return it->second.data.slice(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

Result<ObjectMeta> InMemory::head(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  std::shared_lock lock(state_->mu);
  auto it = state_->objects.find(path.as_string());
  if (it == state_->objects.end()) return err(ObjectStoreError::not_found(path.as_string()));
  return ObjectMeta{path, it->second.data.size()};
}

Result<void> InMemory::put(const ObjectPath& path, Bytes data) const {
  // Routing through put_if with no condition means plain writes advance the version counter too;
  // the version string is then dropped.
  auto r = put_if(path, std::move(data), Precondition::none());
  if (!r) return err(r.error());
  return {};
}

Result<std::unique_ptr<MultipartUpload>> InMemory::put_multipart(const ObjectPath& path) const {
  return put_multipart_if(path, Precondition::none());
}

Result<std::string> InMemory::version_of(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  std::shared_lock lock(state_->mu);
  auto it = state_->objects.find(path.as_string());
  if (it == state_->objects.end()) return err(ObjectStoreError::not_found(path.as_string()));
  return std::to_string(it->second.version);
}

Result<VersionedBytes> InMemory::get_versioned(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  std::shared_lock lock(state_->mu);
  auto it = state_->objects.find(path.as_string());
  if (it == state_->objects.end()) return err(ObjectStoreError::not_found(path.as_string()));
  return VersionedBytes{it->second.data, std::to_string(it->second.version)};
}

Result<VersionedBytes> InMemory::get_range_versioned(const ObjectPath& path, uint64_t start, uint64_t end) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  std::shared_lock lock(state_->mu);
  auto it = state_->objects.find(path.as_string());
  if (it == state_->objects.end()) return err(ObjectStoreError::not_found(path.as_string()));
  if (auto r = check_range(path.as_string(), start, end, it->second.data.size()); !r) return err(r.error());
  return VersionedBytes{it->second.data.slice(static_cast<size_t>(start), static_cast<size_t>(end - start)),
                        std::to_string(it->second.version)};
}

Result<VersionedMeta> InMemory::head_versioned(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  std::shared_lock lock(state_->mu);
  auto it = state_->objects.find(path.as_string());
  if (it == state_->objects.end()) return err(ObjectStoreError::not_found(path.as_string()));
  return VersionedMeta{ObjectMeta{path, it->second.data.size()}, std::to_string(it->second.version)};
}

Result<std::string> InMemory::put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return store(*state_, path.as_string(), std::move(data), cond);
}

Result<std::unique_ptr<MultipartUpload>> InMemory::put_multipart_if(const ObjectPath& path,
                                                                     const Precondition& cond) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  // The upload shares state_ with the store; nothing reaches the map until complete.
  return std::make_unique<MemoryUpload>(state_, path, cond);
}

Result<void> InMemory::delete_object(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return r;
  std::unique_lock lock(state_->mu);
  // Erasing a missing key is not an error, so deleting twice succeeds.
  state_->objects.erase(path.as_string());
  return {};
}

Result<std::vector<ObjectMeta>> InMemory::list(const ObjectPath& prefix) const {
  std::vector<ObjectMeta> out;
  // A non-empty prefix gets a trailing slash so that prefix a matches a/x but not ab/x; the empty
  // prefix matches every key.
  std::string key = prefix.empty() ? std::string() : prefix.as_string() + "/";
  std::shared_lock lock(state_->mu);
  // The map is ordered, so all keys beginning with key form one run starting at lower_bound; the
  // loop stops at the first key past it.
  for (auto it = state_->objects.lower_bound(key);
       it != state_->objects.end() && it->first.starts_with(key); ++it) {
    auto p = ObjectPath::parse(it->first);
    // Keys that do not parse as a path are left out rather than failing the listing.
    if (p) out.push_back(ObjectMeta{std::move(*p), it->second.data.size()});
  }
  return out;
}

Result<ListResult> InMemory::list_with_delimiter(const ObjectPath& prefix) const {
  ListResult out;
  std::string key = prefix.empty() ? std::string() : prefix.as_string() + "/";
  // A set both removes repeated prefixes and keeps them sorted.
  std::set<std::string> prefixes;
  std::shared_lock lock(state_->mu);
  for (auto it = state_->objects.lower_bound(key);
       it != state_->objects.end() && it->first.starts_with(key); ++it) {
    // rest is the key below the prefix: with no further slash it is an object one level down,
    // otherwise its first segment becomes a common prefix. Under prefix a, keys a/x, a/d/y and
    // a/d/z give object a/x and prefix a/d once.
    std::string_view rest = std::string_view(it->first).substr(key.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      auto p = ObjectPath::parse(it->first);
      if (p) out.objects.push_back(ObjectMeta{std::move(*p), it->second.data.size()});
    } else {
      prefixes.insert(key + std::string(rest.substr(0, slash)));
    }
  }
  for (const auto& s : prefixes) {
    auto p = ObjectPath::parse(s);
    if (p) out.common_prefixes.push_back(std::move(*p));
  }
  return out;
}

}  // namespace platform::object_store
