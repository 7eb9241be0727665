/*
 * Builds the Shared Key canonical string for one request, signs it with HMAC-SHA256 under the
 * base64-decoded account key, and splits SAS tokens into decoded query pairs. string_to_sign
 * lowercases header and query names and writes the method and the standard headers one per line in
 * a fixed order. It then adds the sorted x-ms- headers, "/account" plus the path, and the sorted
 * query pairs. shared_key_authorization wraps that signature as the Authorization value.
 */
#include "platform/src/object_store/azure_auth.hpp"

#include <algorithm>
#include <cctype>

#include "platform/src/object_store/crypto.hpp"

namespace platform::object_store::azure {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The standard headers in their signed order; the last slot is Range, which
// this client never sends (ranges go in x-ms-range).
constexpr std::string_view kSignedHeaders[] = {
    "content-encoding", "content-language",    "content-length", "content-md5",
    "content-type",     "date",                "if-modified-since", "if-match",
    "if-none-match",    "if-unmodified-since", "range"};

}  // namespace

std::string string_to_sign(std::string_view account, const SignedRequest& r) {
  Pairs headers;
  for (const auto& [k, v] : *r.headers) headers.emplace_back(lower(k), v);
  auto value = [&](std::string_view name) -> std::string {
    for (const auto& [k, v] : headers) {
      // The first header with a name wins. A content-length of "0" signs as an empty line.
      if (k == name) return (name == "content-length" && v == "0") ? std::string() : v;
    }
    return {};
  };
  std::string out(r.method);
  out += '\n';
  // Every slot writes a line even when its header is absent, so the positions stay fixed: the
  // method plus 11 slots gives 12 lines.
  for (auto name : kSignedHeaders) {
    out += value(name);
    out += '\n';
  }
  Pairs ms;
  for (const auto& h : headers) {
    if (h.first.starts_with("x-ms-")) ms.push_back(h);
  }
  // Pairs sort by name, then value, so "x-ms-date" comes before "x-ms-version".
  std::sort(ms.begin(), ms.end());
  for (const auto& [k, v] : ms) out += k + ":" + v + "\n";
  out += "/";
  out += account;
  // Example: account "acct" and path "/c/b" give "/acct/c/b".
  out += r.path;
  Pairs query;
  for (const auto& [k, v] : *r.query) query.emplace_back(lower(k), v);
  std::sort(query.begin(), query.end());
  // Each query pair follows on its own line, such as "\ncomp:list", with decoded values.
  for (const auto& [k, v] : query) out += "\n" + k + ":" + v;
  return out;
}

std::expected<std::string, std::string> shared_key_authorization(std::string_view account,
                                                                 std::string_view account_key,
                                                                 const SignedRequest& request) {
  // The key is decoded again on every signature.
  auto key = crypto::base64_decode(account_key);
  if (!key) return std::unexpected("the Azure account key is not valid base64");
  return "SharedKey " + std::string(account) + ":" +
         crypto::base64(crypto::hmac_sha256(*key, string_to_sign(account, request)));
}

std::expected<Pairs, std::string> parse_sas(std::string_view token) {
  if (token.starts_with('?')) token.remove_prefix(1);
  Pairs out;
  bool signed_ = false;
  while (!token.empty()) {
    size_t amp = token.find('&');
    std::string_view part = token.substr(0, amp);
    token = amp == std::string_view::npos ? std::string_view() : token.substr(amp + 1);
    // Empty pieces such as the middle of "a=1&&b=2" are skipped.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Only the first "=" splits a pair, so values may contain "=". A piece with no "=" or an empty
    // name fails.
    if (eq == 0 || eq == std::string_view::npos) return std::unexpected("the SAS token is malformed");
    std::string name = crypto::percent_decode(part.substr(0, eq));
    if (name == "sig") signed_ = true;
    out.emplace_back(std::move(name), crypto::percent_decode(part.substr(eq + 1)));
  }
  // An empty token has no pieces, so it fails here as well.
  if (!signed_) return std::unexpected("the SAS token has no signature (sig)");
  return out;
}

}  // namespace platform::object_store::azure
