// Conditional writes as any store can do them: check with head, then write.
// Stores whose servers (or file systems) check and write in one step override
// these.
#include "platform/src/object_store.hpp"
#include "platform/src/object_store/internal.hpp"

namespace platform::object_store {

using detail::err;

ObjectStoreError ObjectStoreError::conflict(std::string_view path, bool wanted_absent) {
  return ObjectStoreError(Kind::Conflict, ErrorKind::AlreadyExists,
                          std::string(wanted_absent ? "object already exists: " : "object changed since it was read: ") +
                              std::string(path));
}

namespace detail {

Result<void> condition_holds(const std::optional<std::string>& current, const Precondition& cond,
                             std::string_view path) {
  if (cond.is_none()) return {};
  if (cond.kind == Precondition::Kind::Absent) {
    if (current) return err(ObjectStoreError::conflict(path, true));
    return {};
  }
  if (!current || (!current->empty() && !cond.version.empty() && *current != cond.version)) {
    return err(ObjectStoreError::conflict(path, false));
  }
  return {};
}

}  // namespace detail

namespace {

// Whether `cond` holds for the object now at `path`, by a head request.
Result<void> check(const ObjectStore& store, const ObjectPath& path, const Precondition& cond) {
  if (cond.is_none()) return {};
  auto v = store.version_of(path);
  if (!v && !v.error().is_not_found()) return err(v.error());
  return detail::condition_holds(v ? std::optional<std::string>(std::move(*v)) : std::nullopt, cond,
                                 path.as_string());
}

}  // namespace

Result<std::string> ObjectStore::version_of(const ObjectPath& path) const {
  auto h = head(path);
  if (!h) return err(h.error());
  return std::string();
}

Result<VersionedBytes> ObjectStore::get_versioned(const ObjectPath& path) const {
  auto b = get(path);
  if (!b) return err(b.error());
  return VersionedBytes{std::move(*b), std::string()};
}

Result<VersionedBytes> ObjectStore::get_range_versioned(const ObjectPath& path, uint64_t start, uint64_t end) const {
  auto b = get_range(path, start, end);
  if (!b) return err(b.error());
  return VersionedBytes{std::move(*b), std::string()};
}

Result<VersionedMeta> ObjectStore::head_versioned(const ObjectPath& path) const {
  auto h = head(path);
  if (!h) return err(h.error());
  return VersionedMeta{std::move(*h), std::string()};
}

Result<std::string> ObjectStore::put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const {
  if (auto c = check(*this, path, cond); !c) return err(c.error());
  if (auto r = put(path, std::move(data)); !r) return err(r.error());
  return std::string();
}

Result<std::unique_ptr<MultipartUpload>> ObjectStore::put_multipart_if(const ObjectPath& path,
                                                                       const Precondition& cond) const {
  if (auto c = check(*this, path, cond); !c) return err(c.error());
  return put_multipart(path);
}

Result<std::optional<std::string>> ObjectStore::put_file_if(const ObjectPath& path, int fd, uint64_t len,
                                                            bool synced, const Precondition& cond) const {
  if (auto c = check(*this, path, cond); !c) return err(c.error());
  auto r = put_file(path, fd, len, synced);
  if (!r) return err(r.error());
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>(std::string());
}

}  // namespace platform::object_store
