// S3 and S3-compatible servers: SigV4-signed requests over the shared HTTP
// client; ranged GET, HEAD, PUT, multipart upload, DELETE and ListObjectsV2.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/object_store.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/src/object_store/http.hpp"

namespace platform::object_store::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when there is none
};

// The parts of a request that SigV4 signs.
struct SigningRequest {
  std::string method;
  std::string host;             // as sent in the Host header (with a non-default port)
  std::string canonical_uri;    // the encoded path, e.g. "/bucket/a%20b"
  std::string canonical_query;  // sorted, encoded "k=v&k2=v2"
  http::Headers headers;        // extra headers to sign (names in lower case)
  std::string payload_hash;     // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
  std::string amz_date;         // "YYYYMMDDTHHMMSSZ"
};

// The headers SigV4 adds: x-amz-date, x-amz-content-sha256,
// x-amz-security-token (with a session token) and authorization.
http::Headers sign_v4(const SigningRequest& req, const Credentials& creds, std::string_view region,
                      std::string_view service = "s3");

// The canonical query of SigV4 (pairs sorted, keys and values
// percent-encoded), also used as the URL's query.
std::string canonical_query(std::vector<std::pair<std::string, std::string>> query);

// Hex SHA-256 of `data`.
std::string sha256_hex(std::span<const uint8_t> data);

struct S3Config {
  std::string bucket;
  std::string region = "us-east-1";
  // Custom endpoint, e.g. "http://127.0.0.1:5000"; empty for AWS.
  std::string endpoint;
  // Bucket in the host name instead of the path. With a custom endpoint the
  // endpoint then already names the bucket's host.
  bool virtual_hosted_style = false;
  // Send requests unsigned (public buckets).
  bool skip_signature = false;
  // Empty: taken from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN.
  std::optional<Credentials> credentials;
  // Keys per listing request (max-keys); the server may send fewer.
  uint32_t list_page_size = 1000;
};

class S3Store final : public ObjectStore {
 public:
  struct Core;

  static Result<std::shared_ptr<S3Store>> create(S3Config config, http::ClientOptions options = {});
  // From configuration keys (client options already taken out): bucket
  // (bucket_name), region, endpoint (endpoint_url), access_key_id,
  // secret_access_key, session_token (token), virtual_hosted_style_request,
  // skip_signature; each may carry an "aws_" prefix. Unknown keys are refused.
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

  // Conditions as If-None-Match: * and If-Match: <ETag> on PUT and
  // CompleteMultipartUpload; versions are ETags.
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
  // Keys of the multipart uploads in progress in the bucket (ListMultipartUploads).
  Result<std::vector<std::string>> pending_uploads() const;

 private:
  explicit S3Store(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

namespace answer {

// One page of a ListObjectsV2 answer: the keys that name valid paths.
struct ListPage {
  std::vector<ObjectMeta> objects;
  std::vector<ObjectPath> prefixes;
  bool truncated = false;
  std::string next;  // NextContinuationToken
};
// Nullopt when the answer is not XML or has no ListBucketResult.
std::optional<ListPage> parse_list_page(std::string_view xml);

// The <Code> of an S3 error answer, cut and masked; nothing else of the body.
std::string error_code(std::string_view xml);

// The UploadId of an InitiateMultipartUpload answer; empty when missing.
std::optional<std::string> parse_upload_id(std::string_view xml);

}  // namespace answer

}  // namespace platform::object_store::s3
