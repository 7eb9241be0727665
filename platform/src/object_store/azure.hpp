// Azure Blob Storage (block blobs) over the shared HTTP client: Get Blob with
// ranges, Get Blob Properties, Put Blob, Put Block and Put Block List for
// large uploads, Delete Blob and List Blobs. Requests are signed with Shared
// Key or carry a SAS token; a custom endpoint or the emulator's reaches
// local servers.
#pragma once

#include <memory>
#include <string>

#include "platform/src/object_store.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/src/object_store/http.hpp"

namespace platform::object_store::azure {

inline constexpr std::string_view kApiVersion = "2021-08-06";
// The storage emulator's published development account.
inline constexpr std::string_view kEmulatorAccount = "devstoreaccount1";
inline constexpr std::string_view kEmulatorKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
inline constexpr std::string_view kEmulatorEndpoint = "http://127.0.0.1:10000";

struct AzureConfig {
  std::string account;
  std::string container;
  // Shared Key, or a SAS token ("sv=...&sig=..."), or neither with
  // skip_signature for public containers.
  std::string account_key;
  std::string sas_token;
  bool skip_signature = false;
  // The blob service URL, e.g. "https://acct.blob.core.windows.net"; with
  // use_emulator the account follows as the first path segment.
  std::string endpoint;
  bool use_emulator = false;
  uint32_t list_page_size = 5000;
};

class AzureStore final : public ObjectStore {
 public:
  struct Core;

  // Invalid errors for a missing account or container, a key that is not
  // base64, a malformed SAS token, or no credentials.
  static Result<std::shared_ptr<AzureStore>> create(AzureConfig config, http::ClientOptions options = {});
  // From configuration keys (client options taken out): account_name,
  // container_name, account_key (access_key), sas_key (sas_token), endpoint,
  // use_emulator, skip_signature; each may carry an "azure_storage_" or
  // "azure_" prefix. Unknown keys are refused.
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

  // Conditions as If-None-Match: * and If-Match: <ETag> on Put Blob and
  // Put Block List; versions are ETags.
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
  explicit AzureStore(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace platform::object_store::azure
