// A store on a plain web server: GET (with ranges), HEAD, PUT and DELETE on
// URLs below a base URL, and listings through WebDAV PROPFIND (Depth 1). A
// server without WebDAV can still be read; its listings fail with an Invalid
// error. PUT makes missing parent collections (MKCOL) when the server asks
// for them. Uploads in parts are gathered in an anonymous temporary file and
// sent as one PUT.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/src/object_store.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/src/object_store/http.hpp"
#include "platform/src/object_store/listings.hpp"

namespace platform::object_store::http_store {

class HttpStore final : public ObjectStore {
 public:
  struct Core;

  // `url`: the base URL, e.g. "https://example.org/data". Invalid when it is
  // not an http(s) URL or carries a query or fragment.
  static Result<std::shared_ptr<HttpStore>> create(std::string url, http::ClientOptions options = {});
  // From configuration keys (client options taken out): url. Unknown keys
  // are refused.
  static Result<std::shared_ptr<ObjectStore>> from_config(const StoreConfig& config,
                                                          const http::ClientOptions& options);

  Result<Bytes> get(const ObjectPath& path) const override;
  Result<Bytes> get_range(const ObjectPath& path, uint64_t start, uint64_t end) const override;
  Result<ObjectMeta> head(const ObjectPath& path) const override;
  Result<void> put(const ObjectPath& path, Bytes data) const override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) const override;
  Result<void> delete_object(const ObjectPath& path) const override;
  Result<std::vector<ObjectMeta>> list(const ObjectPath& prefix) const override;
  Result<ListResult> list_with_delimiter(const ObjectPath& prefix) const override;
  std::string describe() const override;

  // Conditions as If-None-Match: * and If-Match: <ETag> on the PUT that
  // makes the object (an upload in parts is one PUT too), checked first with
  // a HEAD as well. Many servers ignore these headers on PUT and the store
  // cannot tell: not atomic. Versions are ETags, "" when the server gives none.
  Result<std::string> version_of(const ObjectPath& path) const override;
  Result<VersionedBytes> get_versioned(const ObjectPath& path) const override;
  // The version is the one the answer names in its header.
  Result<VersionedBytes> get_range_versioned(const ObjectPath& path, uint64_t start, uint64_t end) const override;
  Result<VersionedMeta> head_versioned(const ObjectPath& path) const override;
  Result<std::string> put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart_if(const ObjectPath& path,
                                                             const Precondition& cond) const override;
  // Nothing to name: the caller uploads.
  Result<std::optional<std::string>> put_file_if(const ObjectPath& path, int fd, uint64_t len, bool synced,
                                                 const Precondition& cond) const override;

  const http::Client& client() const;

 private:
  explicit HttpStore(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // The size of an object from a HEAD request.
  Result<VersionedMeta> head_request(const ObjectPath& path) const;
  Result<void> size_unsized(std::vector<ObjectMeta>& objects, const std::set<std::string>& unsized) const;
  std::shared_ptr<Core> core_;
};

namespace answer {

// The entries of a PROPFIND answer on the collection `dir` (relative to the
// base) with paths made relative to `base_path` (decoded, ending in "/"); the
// collection itself and paths outside the base are left out.
std::vector<listings::DavEntry> relative_entries(std::vector<listings::DavEntry> entries,
                                                 std::string_view base_path, std::string_view dir);

}  // namespace answer

}  // namespace platform::object_store::http_store
