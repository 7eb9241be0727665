// Google Cloud Storage credentials: service-account and authorized-user key
// files, the RS256-signed JWT of the service-account grant, the token exchange
// request and response, a token cache that refreshes before expiry, and the
// application-default credentials lookup. Nothing here does network I/O: the
// store sends the requests this module builds. Errors are plain texts that
// never hold a key, a token or an assertion.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform::object_store::gcs {

inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kStorageScope =
    "https://www.googleapis.com/auth/devstorage.read_write";
// Lifetime asked for in the grant, and how long before expiry a token is renewed.
inline constexpr int64_t kAssertionLifetimeSeconds = 3600;
inline constexpr int64_t kRefreshMarginSeconds = 300;

// A "service_account" key file.
struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;     // PEM
  std::string private_key_id;  // the JWT "kid"; may be empty
  std::string token_uri;
  std::string gcs_base_url;    // emulator key files may name the endpoint
  bool disable_oauth = false;  // emulator key files may turn tokens off
};

// An "authorized_user" file, as written by the gcloud tool.
struct AuthorizedUser {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  std::string token_uri;
};

using CredentialFile = std::variant<ServiceAccountKey, AuthorizedUser>;

// Parses a key file's JSON text.
std::expected<CredentialFile, std::string> parse_credentials(std::string_view json);

// The signed grant assertion for `key`, issued at `now` (seconds since the epoch).
std::expected<std::string, std::string> make_jwt(const ServiceAccountKey& key,
                                                 std::string_view scope, int64_t now);

// A form-encoded POST to the token endpoint.
struct TokenRequest {
  std::string url;
  std::string body;  // application/x-www-form-urlencoded
};
TokenRequest token_request(const ServiceAccountKey& key, std::string_view jwt);
TokenRequest token_request(const AuthorizedUser& user);

struct AccessToken {
  std::string token;
  int64_t expires_at = 0;  // seconds since the epoch
};

// Reads the token endpoint's JSON answer received at `now`.
std::expected<AccessToken, std::string> parse_token_response(std::string_view body, int64_t now);

// The application-default credentials file: GOOGLE_APPLICATION_CREDENTIALS when
// set, else the gcloud tool's well-known file when it exists.
std::optional<std::filesystem::path> application_default_credentials_path();

// Keeps one access token and asks `fetch` for a new one when none is held or
// the held one expires within kRefreshMarginSeconds. Safe from any thread;
// concurrent callers wait for one fetch. A failed fetch's error comes back
// unchanged.
template <class Error = std::string>
class TokenCache {
 public:
  using Fetch = std::function<std::expected<AccessToken, Error>()>;
  explicit TokenCache(Fetch fetch) : fetch_(std::move(fetch)) {}

  std::expected<std::string, Error> token(int64_t now) {
    std::lock_guard lock(mu_);
    if (held_ && now + kRefreshMarginSeconds < held_->expires_at) return held_->token;
    auto fresh = fetch_();
    if (!fresh) return std::unexpected(std::move(fresh).error());
    held_ = std::move(*fresh);
    return held_->token;
  }

  // Drops the held token (after the server refused it).
  void invalidate() {
    std::lock_guard lock(mu_);
    held_.reset();
  }

 private:
  Fetch fetch_;
  std::mutex mu_;
  std::optional<AccessToken> held_;
};

}  // namespace platform::object_store::gcs
