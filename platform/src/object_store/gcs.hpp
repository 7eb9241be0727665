// Google Cloud Storage through its JSON API over the shared HTTP client:
// media download with ranges, object metadata, simple and resumable upload,
// delete and paged listings. Requests carry an OAuth bearer token from a
// service-account key (a signed JWT exchanged for a token, cached and renewed
// before expiry), an authorized-user file, a fixed token, or none (anonymous,
// or an emulator key file that turns tokens off).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/src/object_store.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/src/object_store/http.hpp"

namespace platform::object_store::gcs {

inline constexpr std::string_view kDefaultBaseUrl = "https://storage.googleapis.com";
// Resumable upload chunks other than the last are multiples of this.
inline constexpr size_t kChunkGranularity = 256 * 1024;

struct GcsConfig {
  std::string bucket;
  // The API's base URL, e.g. an emulator's "http://127.0.0.1:4443"; empty
  // takes the key file's gcs_base_url, else kDefaultBaseUrl.
  std::string base_url;
  // Where credentials come from, first that is set: skip_signature (none),
  // bearer_token, service_account_key (JSON text), service_account_path,
  // application_credentials (a path), then the application-default lookup.
  bool skip_signature = false;
  std::string bearer_token;
  std::string service_account_key;
  std::string service_account_path;
  std::string application_credentials;
  uint32_t list_page_size = 1000;
};

class GcsStore final : public ObjectStore {
 public:
  struct Core;

  // Invalid errors for a missing bucket, unreadable or malformed key files,
  // and when no credentials are found.
  static Result<std::shared_ptr<GcsStore>> create(GcsConfig config, http::ClientOptions options = {});
  // From configuration keys (client options taken out): bucket (bucket_name),
  // service_account (service_account_path), service_account_key, base_url,
  // bearer_token, application_credentials, skip_signature; each may carry a
  // "google_" prefix. Unknown keys are refused.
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

  // Conditions as ifGenerationMatch on uploads (0: absent); versions are
  // generations.
  // An unknown version ("") is checked as the defaults do. A conditional
  // write carries a write token in the object's user metadata (see
  // remote.hpp).
  bool atomic_conditions() const override;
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
  explicit GcsStore(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace platform::object_store::gcs
