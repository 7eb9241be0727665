/*
 * Wraps another store so that every path is taken relative to prefix_: each call maps the caller's
 * path through full and forwards to inner_, and results that carry paths are mapped back by
 * stripping prefix_. Methods that name a single object refuse the empty path here, before
 * forwarding. Listings, staging_dir and remove_stale_uploads accept the root, which covers
 * everything under the prefix.
 */
#include "platform/src/object_store.hpp"
#include "platform/src/object_store/internal.hpp"

namespace platform::object_store {

using detail::err;
using detail::require_object_path;

// ---------------------------------------------------------------- prefix

std::string PrefixStore::describe() const {
  return "PrefixStore(" + prefix_.as_string() + ", " + inner_->describe() + ")";
}

Result<uint64_t> PrefixStore::remove_stale_uploads(const ObjectPath& dir, std::chrono::seconds min_age) const {
  // No path check here, so the root is accepted as a directory.
  return inner_->remove_stale_uploads(full(dir), min_age);
}

std::optional<std::filesystem::path> PrefixStore::staging_dir(const ObjectPath& path) const {
  return inner_->staging_dir(full(path));
}

Result<bool> PrefixStore::put_file(const ObjectPath& path, int fd, uint64_t len, bool synced) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return inner_->put_file(full(path), fd, len, synced);
}

Result<std::string> PrefixStore::version_of(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return inner_->version_of(full(path));
}

Result<VersionedBytes> PrefixStore::get_versioned(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return inner_->get_versioned(full(path));
}

Result<VersionedBytes> PrefixStore::get_range_versioned(const ObjectPath& path, uint64_t start, uint64_t end) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return inner_->get_range_versioned(full(path), start, end);
}

Result<VersionedMeta> PrefixStore::head_versioned(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  auto m = inner_->head_versioned(full(path));
  // Errors pass through as the inner store made them; only a successful answer is rewritten.
  if (!m) return m;
  // The location is set back to the caller's path so the prefix never shows.
  m->meta.location = path;
  return m;
}

Result<std::string> PrefixStore::put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return inner_->put_if(full(path), std::move(data), cond);
}

Result<std::unique_ptr<MultipartUpload>> PrefixStore::put_multipart_if(const ObjectPath& path,
                                                                       const Precondition& cond) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return inner_->put_multipart_if(full(path), cond);
}

Result<std::optional<std::string>> PrefixStore::put_file_if(const ObjectPath& path, int fd, uint64_t len, bool synced,
                                                            const Precondition& cond) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return inner_->put_file_if(full(path), fd, len, synced, cond);
}

Result<Bytes> PrefixStore::get(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return inner_->get(full(path));
}

Result<Bytes> PrefixStore::get_range(const ObjectPath& path, uint64_t start, uint64_t end) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return inner_->get_range(full(path), start, end);
}

Result<ObjectMeta> PrefixStore::head(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  auto m = inner_->head(full(path));
  if (!m) return m;
  // The inner store reports the full path; the caller's path replaces it.
  m->location = path;
  return m;
}

Result<void> PrefixStore::put(const ObjectPath& path, Bytes data) const {
  // The check's own error is returned as is, since both results are Result<void>.
  if (auto r = require_object_path(path); !r) return r;
  return inner_->put(full(path), std::move(data));
}

Result<std::unique_ptr<MultipartUpload>> PrefixStore::put_multipart(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return inner_->put_multipart(full(path));
}

Result<void> PrefixStore::delete_object(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return r;
  return inner_->delete_object(full(path));
}

Result<std::vector<ObjectMeta>> PrefixStore::list(const ObjectPath& prefix) const {
  // Listing the root asks the inner store for everything under prefix_.
  auto r = inner_->list(full(prefix));
  if (!r) return r;
  std::vector<ObjectMeta> out;
  out.reserve(r->size());
  for (auto& m : *r) {
    // Entries outside prefix_, or equal to prefix_ itself, are dropped instead of being returned
    // with the prefix still on them.
    auto rel = m.location.strip_prefix(prefix_);
    if (rel && !rel->empty()) out.push_back(ObjectMeta{std::move(*rel), m.size});
  }
  return out;
}

Result<ListResult> PrefixStore::list_with_delimiter(const ObjectPath& prefix) const {
  auto r = inner_->list_with_delimiter(full(prefix));
  if (!r) return r;
  ListResult out;
  for (auto& m : r->objects) {
    auto rel = m.location.strip_prefix(prefix_);
    if (rel && !rel->empty()) out.objects.push_back(ObjectMeta{std::move(*rel), m.size});
  }
  // Common prefixes are made relative the same way, and the prefix itself is dropped.
  for (auto& p : r->common_prefixes) {
    auto rel = p.strip_prefix(prefix_);
    if (rel && !rel->empty()) out.common_prefixes.push_back(std::move(*rel));
  }
  return out;
}

}  // namespace platform::object_store
