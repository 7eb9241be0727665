// Azure Blob authentication: the Shared Key string-to-sign and its
// HMAC-SHA256 signature, and shared access signature (SAS) tokens. Pure
// functions, safe from any thread. Error texts never hold a key or a token.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::object_store::azure {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What Shared Key signs of one request.
struct SignedRequest {
  std::string_view method;
  std::string_view path;  // the URL path as sent (percent-encoded), from "/"
  const Pairs* headers;   // names in any case
  const Pairs* query;     // names and decoded values
};

// The canonical text that the signature covers.
std::string string_to_sign(std::string_view account, const SignedRequest& request);

// The value of the Authorization header: "SharedKey <account>:<signature>".
// Fails when the account key is not base64.
std::expected<std::string, std::string> shared_key_authorization(std::string_view account,
                                                                 std::string_view account_key,
                                                                 const SignedRequest& request);

// Parses a SAS token ("sv=...&sig=...", a leading "?" allowed) into its
// decoded query pairs, kept in order; fails on an empty token or one without
// "sig".
std::expected<Pairs, std::string> parse_sas(std::string_view token);

}  // namespace platform::object_store::azure
