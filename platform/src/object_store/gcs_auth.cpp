/*
 * Turns Google credential files and token-endpoint answers into plain values, and does no network
 * I/O of its own. parse_credentials yields either an AuthorizedUser or a ServiceAccountKey. A
 * service key goes through make_jwt to get a signed assertion, and either kind goes through
 * token_request to get the form POST the caller sends. The caller then hands the endpoint's answer
 * to parse_token_response, which turns the relative lifetime into an absolute expiry using the
 * caller's clock. application_default_credentials_path picks which file to read from the
 * environment and the gcloud config directory.
 */
#include "platform/src/object_store/gcs_auth.hpp"

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "platform/src/object_store/crypto.hpp"
#include "platform/src/object_store/http.hpp"

namespace platform::object_store::gcs {

namespace {

using nlohmann::json;


// A string member, or empty when absent or not a string.
std::string text_of(const json& j, const char* name) {
  // A member that is absent and one that is not a string look the same here: "client_id": 5 reads
  // as "", so callers' emptiness checks reject it as if it were missing.
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<CredentialFile, std::string> parse_credentials(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value instead of throwing, so bad text
  // becomes an error value like a non-object document.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("credentials file is not a JSON object");
  std::string type = text_of(j, "type");
  std::string token_uri = text_of(j, "token_uri");
  // An absent or empty token_uri falls back to kDefaultTokenUri for both kinds of file.
  if (token_uri.empty()) token_uri = kDefaultTokenUri;
  if (type == "authorized_user") {
    AuthorizedUser u{text_of(j, "client_id"), text_of(j, "client_secret"),
                     text_of(j, "refresh_token"), token_uri};
    // All three refresh-grant fields must be non-empty, because token_request(AuthorizedUser)
    // sends each one.
    if (u.client_id.empty() || u.client_secret.empty() || u.refresh_token.empty()) {
      return std::unexpected(
          "authorized_user credentials need client_id, client_secret and refresh_token");
    }
    return u;
  }
  // A file with no type is read as a service account. Any other named type is refused, and its
  // text is cut to 64 characters so a huge value cannot flood the message.
  if (!type.empty() && type != "service_account") {
    return std::unexpected("unsupported credentials type \"" + type.substr(0, 64) + "\"");
  }
  ServiceAccountKey k;
  k.client_email = text_of(j, "client_email");
  k.private_key = text_of(j, "private_key");
  k.private_key_id = text_of(j, "private_key_id");
  k.token_uri = token_uri;
  k.gcs_base_url = text_of(j, "gcs_base_url");
  auto d = j.find("disable_oauth");
  // Only a JSON boolean true turns OAuth off: "true" as a string or 1 leaves it false.
  k.disable_oauth = d != j.end() && d->is_boolean() && d->get<bool>();
  // Only a key that keeps OAuth on needs the two fields make_jwt signs with.
  if (!k.disable_oauth && (k.client_email.empty() || k.private_key.empty())) {
    return std::unexpected("service account credentials need client_email and private_key");
  }
  return k;
}

std::expected<std::string, std::string> make_jwt(const ServiceAccountKey& key,
                                                 std::string_view scope, int64_t now) {
  json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  // "kid" is added only when the file names a key id.
  if (!key.private_key_id.empty()) header["kid"] = key.private_key_id;
  // The audience is the endpoint the assertion is posted to. Expiry is iat plus 3600, so now =
  // 1000 gives exp = 4600.
  json claims = {{"iss", key.client_email},
                 {"scope", scope},
                 {"aud", key.token_uri},
                 {"iat", now},
                 {"exp", now + kAssertionLifetimeSeconds}};
  // The signing input is base64url(header) "." base64url(claims), and the signature over exactly
  // those bytes becomes the third part.
  std::string input = crypto::base64url(header.dump()) + "." + crypto::base64url(claims.dump());
  auto sig = crypto::rs256_sign(key.private_key, input);
  if (!sig) return std::unexpected("service account " + sig.error());
  return input + "." + crypto::base64url(*sig);
}

TokenRequest token_request(const ServiceAccountKey& key, std::string_view jwt) {
  // Both values are fully percent-encoded with slashes not kept, so the grant type's colons become
  // %3A.
  return {key.token_uri, "grant_type=" + http::url_encode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
                             "&assertion=" + http::url_encode(jwt, false)};
}

TokenRequest token_request(const AuthorizedUser& user) {
  return {user.token_uri, "grant_type=refresh_token&client_id=" + http::url_encode(user.client_id, false) +
                              "&client_secret=" + http::url_encode(user.client_secret, false) +
                              "&refresh_token=" + http::url_encode(user.refresh_token, false)};
}

std::expected<AccessToken, std::string> parse_token_response(std::string_view body, int64_t now) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("token response is not a JSON object");
  std::string token = text_of(j, "access_token");
  if (token.empty()) {
    std::string error = text_of(j, "error");
    // The server's own "error" code, cut to 64 characters, is the only server text put into the
    // message.
    return std::unexpected("token response holds no access_token" +
                           (error.empty() ? std::string() : " (error \"" + error.substr(0, 64) + "\")"));
  }
  // When expires_in is absent, the token is taken to live as long as the assertion lifetime asked
  // for.
  int64_t expires_in = kAssertionLifetimeSeconds;
  auto e = j.find("expires_in");
  if (e != j.end()) {
    // expires_in must be a non-negative integer no larger than 2^40, which keeps now + expires_in
    // far from int64 overflow. A float such as 3599.5 is refused, and 3599 at now = 1000 gives
    // expires_at = 4599.
    if (!e->is_number_integer() || e->get<int64_t>() < 0 || e->get<int64_t>() > (int64_t{1} << 40)) {
      return std::unexpected("token response has an invalid expires_in");
    }
    expires_in = e->get<int64_t>();
  }
  return AccessToken{std::move(token), now + expires_in};
}

std::optional<std::filesystem::path> application_default_credentials_path() {
  // A path taken from GOOGLE_APPLICATION_CREDENTIALS is returned without checking that the file
  // exists; only the gcloud file below is checked.
  if (const char* p = getenv("GOOGLE_APPLICATION_CREDENTIALS"); p != nullptr && *p != '\0') {
    return std::filesystem::path(p);
  }
  std::filesystem::path dir;
  // CLOUDSDK_CONFIG names the gcloud config directory itself. Otherwise the directory is
  // $HOME/.config/gcloud, and with neither variable set there is no default.
  if (const char* c = getenv("CLOUDSDK_CONFIG"); c != nullptr && *c != '\0') {
    dir = c;
  } else if (const char* h = getenv("HOME"); h != nullptr && *h != '\0') {
    dir = std::filesystem::path(h) / ".config" / "gcloud";
  } else {
    return std::nullopt;
  }
  auto file = dir / "application_default_credentials.json";
  std::error_code ec;
  // The error_code overload turns a missing file or a permission failure into false instead of an
  // exception.
  if (std::filesystem::is_regular_file(file, ec)) return file;
  return std::nullopt;
}

}  // namespace platform::object_store::gcs
