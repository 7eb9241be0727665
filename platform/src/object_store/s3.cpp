/*
 * Implements an object store on the S3 HTTP API. create checks the configuration and fills a
 * shared Core with credentials, scheme, host and base path; every request is built by
 * Core::request, which encodes key and query and, unless signing is skipped, attaches a callback
 * that signs the request's method, chosen headers and body hash with SigV4. Reads, writes, deletes
 * and listings send such requests and check the answers. Conditional writes add If-Match or
 * If-None-Match plus a random token header, and a refused condition is settled by a HEAD that
 * compares the token. S3Upload keeps the upload id and part ETags between put_part and complete,
 * and aborts on destruction if left unfinished.
 */
#include "platform/src/object_store/s3.hpp"

#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <mutex>
#include <unordered_set>

#include "platform/src/object_store/internal.hpp"
#include "platform/src/object_store/remote.hpp"

namespace platform::object_store::s3 {

using detail::err;

// ---------------------------------------------------------------- signing

namespace {

// Returns the raw digest bytes, not hex, because each step of the key chain feeds the raw result
// to the next.
std::string hmac(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256_text(std::string_view s) {
  return sha256_hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

std::string trim_spaces(std::string_view v) {
  // Leading and trailing blanks dropped, inner runs folded to one.
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank marks a pending space only when text came before it, so leading blanks vanish, and
      // trailing ones are never written because nothing follows them: "a  b " gives "a b".
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}

std::string amz_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r gives UTC, the time base the signature uses, and strftime writes the compact form of
  // 16 characters.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::string sha256_hex(std::span<const uint8_t> data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), out);
  return http::hex({out, sizeof out});
}

http::Headers sign_v4(const SigningRequest& req, const Credentials& creds, std::string_view region,
                      std::string_view service) {
  // These headers are both sent and signed; a session token, when there is one, must be signed
  // too.
  http::Headers added = {{"x-amz-date", req.amz_date}, {"x-amz-content-sha256", req.payload_hash}};
  if (!creds.session_token.empty()) added.emplace_back("x-amz-security-token", creds.session_token);

  std::vector<std::pair<std::string, std::string>> signed_headers = {{"host", req.host}};
  // Values are trimmed to canonical form; header names are used as the caller gave them.
  for (const auto& h : req.headers) signed_headers.emplace_back(h.first, trim_spaces(h.second));
  for (const auto& h : added) signed_headers.push_back(h);
  // Sorting by name, then value, fixes both the canonical header order and the SignedHeaders list
  // built below.
  std::sort(signed_headers.begin(), signed_headers.end());

  std::string canonical = req.method + "\n" + req.canonical_uri + "\n" + req.canonical_query + "\n";
  std::string names;
  for (const auto& [k, v] : signed_headers) {
    canonical += k + ":" + v + "\n";
    if (!names.empty()) names += ";";
    names += k;
  }
  // A blank line closes the header block, followed by the names joined with semicolons and the
  // payload hash.
  canonical += "\n" + names + "\n" + req.payload_hash;

  // The first 8 characters of amz_date, its date part, start the credential scope.
  std::string date = req.amz_date.substr(0, 8);
  std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + req.amz_date + "\n" + scope + "\n" + sha256_text(canonical);
  // The signing key is chained from the secret through date, region, service and the terminator;
  // changing any of them gives a different key.
  std::string key = hmac("AWS4" + creds.secret_access_key, date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  std::string sig = hmac(key, to_sign);
  added.emplace_back("authorization",
                     "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
                         ", SignedHeaders=" + names + ", Signature=" +
                         http::hex({reinterpret_cast<const uint8_t*>(sig.data()), sig.size()}));
  // Only the added headers are returned; the caller appends them to the request.
  return added;
}

std::string canonical_query(std::vector<std::pair<std::string, std::string>> q) {
  for (auto& [k, v] : q) {
    // Keys and values are encoded before sorting, so the order follows the encoded text; a key
    // with no value still gets "=", so uploads becomes "uploads=".
    k = http::url_encode(k, false);
    v = http::url_encode(v, false);
  }
  std::sort(q.begin(), q.end());
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += "&";
    out += k + "=" + v;
  }
  return out;
}

// ---------------------------------------------------------------- answers

namespace answer {

std::string error_code(std::string_view xml) {
  pugi::xml_document doc;
  // An empty or non-XML body gives an empty code.
  if (xml.empty() || !doc.load_buffer(xml.data(), xml.size())) return {};
  std::string code = doc.child("Error").child_value("Code");
  if (code.size() > 64) code.resize(64);
  for (char& c : code) {
    // At most 64 characters are kept and any that is not a letter or digit becomes ?.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '?';
  }
  return code;
}

std::optional<std::string> parse_upload_id(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
  // An answer without the element yields an empty id, which the caller reports apart from
  // unparseable XML.
  return std::string(doc.child("InitiateMultipartUploadResult").child_value("UploadId"));
}

std::optional<ListPage> parse_list_page(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
  auto root = doc.child("ListBucketResult");
  if (!root) return std::nullopt;
  ListPage out;
  for (auto c : root.children("Contents")) {
    std::string_view key = c.child_value("Key");
    auto size = object_store::detail::parse_u64(c.child_value("Size"));
    // Keys that name no valid path (empty segments, "..") are not ours.
    auto p = ObjectPath::parse(key);
    // The size must parse as well; an entry failing either test is skipped, not treated as an
    // error.
    if (!size || !p || p->empty() || p->as_string() != key) continue;
    out.objects.push_back(ObjectMeta{std::move(*p), *size});
  }
  for (auto c : root.children("CommonPrefixes")) {
    std::string_view pre = c.child_value("Prefix");
    // A common prefix comes with its trailing slash, which is removed before the same round-trip
    // test as keys.
    if (pre.ends_with('/')) pre.remove_suffix(1);
    auto p = ObjectPath::parse(pre);
    if (!p || p->empty() || p->as_string() != pre) continue;
    out.prefixes.push_back(std::move(*p));
  }
  // Only the exact text "true" continues the listing.
  out.truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  out.next = root.child_value("NextContinuationToken");
  return out;
}

}  // namespace answer

// ---------------------------------------------------------------- store core

struct S3Store::Core {
  // Kept for the region, the signing switch and the page size.
  S3Config config;
  // Left empty when signing is skipped.
  Credentials creds;
  std::shared_ptr<http::Client> client;
  std::string scheme;     // "https" or "http"
  std::string host;       // host[:port] as in the Host header
  std::string base_path;  // "" or "/bucket" (path style), no trailing "/"

  using Query = std::vector<std::pair<std::string, std::string>>;

  // A request on `key` (may be empty for the bucket) with `query`.
  http::Request request(std::string method, std::string_view key, const Query& query,
                        std::string operation, std::string path) const {
    http::Request r;
    r.method = std::move(method);
    std::string uri = base_path + "/" + http::url_encode(key, true);
    std::string q = canonical_query(query);
    // The same uri and q go into both the URL and the signature, so the two cannot disagree.
    r.url = scheme + "://" + host + uri + (q.empty() ? "" : "?" + q);
    r.operation = std::move(operation);
    r.path = std::move(path);
    if (!config.skip_signature) {
      // The callback captures this, so the Core must outlive every request it builds; S3Upload
      // holds a shared_ptr to it for that reason.
      r.authorize = [this, uri, q](http::Request& req) -> Result<void> {
        SigningRequest s;
        s.method = req.method;
        s.host = host;
        s.canonical_uri = uri;
        s.canonical_query = q;
        for (const auto& [k, v] : req.headers) {
          // Only these headers are signed besides host and the added ones, so content-type and
          // range go unsigned.
          if (k.starts_with("x-amz-") || k == "content-md5" || k == "if-match" || k == "if-none-match") {
            s.headers.emplace_back(k, v);
          }
        }
        // The body is hashed for every request, an empty one included.
        s.payload_hash = sha256_hex(req.body.span());
        // The timestamp is taken when the callback runs, not when the request is built.
        s.amz_date = amz_now();
        for (auto& h : sign_v4(s, creds, config.region)) req.headers.push_back(std::move(h));
        return {};
      };
    }
    return r;
  }

  // The <Code> of an S3 error answer; nothing else of the body.
  static std::string error_code(const http::Response& resp) { return answer::error_code(resp.body.view()); }

  Result<http::Response> send(http::Request r) const {
    // Callers of send use the answer without checking its status; those that must see 412, 409 or
    // 416 call client->send instead.
    return client->send_ok(std::move(r), &Core::error_code);
  }

  // Answers that are XML documents, never object data, are bounded.
  static constexpr uint64_t kMaxDocument = 64 << 20;

  // The write token and ETag of the object at `path` (HEAD).
  Result<std::pair<std::string, std::string>> token_and_etag(const ObjectPath& path) const {
    auto resp = send(request("HEAD", path.as_string(), {}, "head", path.as_string()));
    if (!resp) return std::unexpected(resp.error());
    auto token = resp->header("x-amz-meta-" + std::string(detail::kWriteTokenKey));
    auto etag = resp->header("etag");
    // Missing headers give empty strings, and an empty token never matches a write's token.
    return std::pair<std::string, std::string>(std::string(token.value_or("")), std::string(etag.value_or("")));
  }

  // A refused condition: success when the object there is the one this
  // write (`token`) made, else a Conflict error.
  Result<std::string> settle(const ObjectPath& path, const Precondition& cond, std::string_view token) const {
    // The lambda captures path by reference, which holds because settle_refused calls it before
    // returning.
    return detail::settle_refused(path.as_string(), cond, token, [&] { return token_and_etag(path); });
  }
};

namespace {

using detail::malformed;
using detail::parse_u64;

Result<pugi::xml_document> parse_xml(const http::Response& resp, std::string_view op, std::string_view path) {
  pugi::xml_document doc;
  if (!doc.load_buffer(resp.body.data(), resp.body.size())) return err(malformed(op, path, "XML"));
  return doc;
}

Result<void> require_object(const ObjectPath& path) { return detail::require_object_path(path); }

// ---- conditional writes ----

const std::string kTokenHeader = "x-amz-meta-" + std::string(detail::kWriteTokenKey);

// The headers that make a write (PUT or CompleteMultipartUpload) conditional.
void add_condition(http::Headers& headers, const Precondition& cond) {
  // Absent becomes If-None-Match: *, a named version If-Match with that ETag; no condition adds
  // nothing.
  if (cond.kind == Precondition::Kind::Absent) headers.emplace_back("if-none-match", "*");
  if (cond.kind == Precondition::Kind::Version) headers.emplace_back("if-match", cond.version);
}

// Whether a failing answer (or the error code of a completion) says the
// condition did not hold: 412, 409 ConditionalRequestConflict (a write racing
// ours), or for a named version the object missing.
bool refused(int status, std::string_view code, const Precondition& cond) {
  if (cond.is_none()) return false;
  if (status == 412 || code == "PreconditionFailed" || code == "ConditionalRequestConflict") return true;
  // With If-Match the server may answer 404 NoSuchKey when nothing is there; for Absent a 404 is
  // not treated as a refusal.
  return status == 404 && code == "NoSuchKey" && cond.kind == Precondition::Kind::Version;
}

// A version the server can compare: an unknown one leaves the condition to
// the generic check.
bool comparable(const Precondition& cond) {
  // An empty version cannot be sent as If-Match, so such writes go to the base ObjectStore
  // implementation.
  return cond.kind != Precondition::Kind::Version || !cond.version.empty();
}

}  // namespace

// ---------------------------------------------------------------- creation

Result<std::shared_ptr<S3Store>> S3Store::create(S3Config config, http::ClientOptions options) {
  auto invalid = [](std::string t) { return err(ObjectStoreError::network(ErrorKind::Invalid, std::move(t))); };
  // A slash in the bucket would change the request path, so it is refused along with an empty
  // name.
  if (config.bucket.empty()) return invalid("an S3 store needs a bucket");
  if (config.bucket.find('/') != std::string::npos) return invalid("an S3 bucket name has no \"/\"");
  // An empty region defaults to us-east-1, which also enters the signing scope.
  if (config.region.empty()) config.region = "us-east-1";
  auto core = std::make_shared<Core>();
  if (!config.skip_signature) {
    if (config.credentials) {
      core->creds = *config.credentials;
    } else {
      core->creds.access_key_id = http::env("AWS_ACCESS_KEY_ID").value_or("");
      core->creds.secret_access_key = http::env("AWS_SECRET_ACCESS_KEY").value_or("");
      core->creds.session_token = http::env("AWS_SESSION_TOKEN").value_or("");
    }
    // Credentials are required only when signing; the environment is read only when none were
    // configured.
    if (core->creds.access_key_id.empty() || core->creds.secret_access_key.empty()) {
      return invalid("no S3 credentials: set access_key_id and secret_access_key, or AWS_ACCESS_KEY_ID and "
                     "AWS_SECRET_ACCESS_KEY, or skip_signature for a public bucket");
    }
  }
  std::string endpoint = config.endpoint;
  if (endpoint.empty()) {
    // Virtual-hosted style puts the bucket in the host name; path style puts it in base_path
    // below.
    endpoint = config.virtual_hosted_style
                   ? "https://" + config.bucket + ".s3." + config.region + ".amazonaws.com"
                   : "https://s3." + config.region + ".amazonaws.com";
  }
  while (endpoint.ends_with("/")) endpoint.pop_back();
  size_t sep = endpoint.find("://");
  if (sep == std::string::npos) return invalid("S3 endpoint is not a URL: " + detail::escaped(endpoint));
  core->scheme = endpoint.substr(0, sep);
  if (core->scheme != "https" && core->scheme != "http") {
    return invalid("S3 endpoint is not http(s): " + detail::escaped(endpoint));
  }
  if (core->scheme == "http" && !options.allow_http) {
    return invalid("S3 endpoint " + detail::escaped(endpoint) + " is plain http (set allow_http)");
  }
  std::string rest = endpoint.substr(sep + 3);
  size_t slash = rest.find('/');
  core->host = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  // A host containing @ would carry user info in the URL and is refused.
  if (core->host.empty() || core->host.find('@') != std::string::npos) {
    return invalid("S3 endpoint has no usable host: " + detail::escaped(endpoint));
  }
  // Curl leaves the default port out of the Host header: sign the same.
  if (core->scheme == "https" && core->host.ends_with(":443")) core->host.resize(core->host.size() - 4);
  if (core->scheme == "http" && core->host.ends_with(":80")) core->host.resize(core->host.size() - 3);
  core->base_path = config.virtual_hosted_style ? path : path + "/" + http::url_encode(config.bucket, false);
  auto client = http::Client::create(std::move(options));
  if (!client) return err(client.error());
  core->client = std::move(*client);
  core->config = std::move(config);
  return std::shared_ptr<S3Store>(new S3Store(std::move(core)));
}

Result<std::shared_ptr<ObjectStore>> S3Store::from_config(const StoreConfig& config,
                                                          const http::ClientOptions& options) {
  S3Config c;
  Credentials creds;
  bool have_creds = false;
  for (const auto& [key, value] : config) {
    // The aws_ prefix is optional on every key, so aws_bucket and bucket mean the same.
    std::string k = key.starts_with("aws_") ? key.substr(4) : key;
    if (k == "bucket" || k == "bucket_name") {
      c.bucket = value;
    } else if (k == "region" || k == "default_region") {
      c.region = value;
    } else if (k == "endpoint" || k == "endpoint_url") {
      c.endpoint = value;
    } else if (k == "access_key_id") {
      creds.access_key_id = value;
      // Only the key id or secret marks configured credentials; a session token alone leaves
      // create to read the environment.
      have_creds = true;
    } else if (k == "secret_access_key") {
      creds.secret_access_key = value;
      have_creds = true;
    } else if (k == "session_token" || k == "token") {
      creds.session_token = value;
    } else if (k == "virtual_hosted_style_request") {
      auto b = parse_bool(key, value);
      if (!b) return err(b.error());
      c.virtual_hosted_style = *b;
    } else if (k == "skip_signature") {
      auto b = parse_bool(key, value);
      if (!b) return err(b.error());
      c.skip_signature = *b;
    } else {
      // Any key not recognised above fails the whole configuration.
      return err(ObjectStoreError::network(ErrorKind::Invalid, "unknown configuration key for an s3 store: \"" +
                                                                   detail::escaped(key) + "\""));
    }
  }
  if (!config.contains("region") && !config.contains("aws_region")) {
    // The environment region is used only when no region key was given; AWS_REGION wins over
    // AWS_DEFAULT_REGION.
    if (auto r = http::env("AWS_REGION")) c.region = *r;
    else if (auto d = http::env("AWS_DEFAULT_REGION")) c.region = *d;
  }
  if (c.endpoint.empty()) {
    if (auto e = http::env("AWS_ENDPOINT_URL")) c.endpoint = *e;
  }
  if (have_creds) c.credentials = creds;
  auto s = create(std::move(c), options);
  if (!s) return err(s.error());
  return std::shared_ptr<ObjectStore>(std::move(*s));
}

std::string S3Store::describe() const {
  return "S3Store(" + core_->config.bucket + ", " + core_->scheme + "://" + core_->host + ")";
}

const http::Client& S3Store::client() const { return *core_->client; }

// ---------------------------------------------------------------- reads

Result<Bytes> S3Store::get(const ObjectPath& path) const {
  if (auto r = require_object(path); !r) return err(r.error());
  // A failing status has already become an error in send, so the body here is object data.
  auto resp = core_->send(core_->request("GET", path.as_string(), {}, "get", path.as_string()));
  if (!resp) return err(resp.error());
  return std::move(resp->body);
}

Result<ObjectMeta> S3Store::head(const ObjectPath& path) const {
  auto m = head_versioned(path);
  if (!m) return err(m.error());
  return std::move(m->meta);
}

Result<VersionedMeta> S3Store::head_versioned(const ObjectPath& path) const {
  if (auto r = require_object(path); !r) return err(r.error());
  auto resp = core_->send(core_->request("HEAD", path.as_string(), {}, "head", path.as_string()));
  if (!resp) return err(resp.error());
  auto len = resp->header("content-length");
  // A HEAD without a parseable Content-Length is a malformed answer; the ETag serves as version
  // and is empty when absent.
  auto n = len ? parse_u64(*len) : std::nullopt;
  if (!n) return err(malformed("head", path.as_string(), "no content-length"));
  return VersionedMeta{ObjectMeta{path, *n}, std::string(resp->header("etag").value_or(""))};
}

Result<Bytes> S3Store::get_range(const ObjectPath& path, uint64_t start, uint64_t end) const {
  auto r = get_range_versioned(path, start, end);
  if (!r) return err(r.error());
  return std::move(r->data);
}

Result<VersionedBytes> S3Store::get_range_versioned(const ObjectPath& path, uint64_t start, uint64_t end) const {
  if (auto r = require_object(path); !r) return err(r.error());
  auto check_by_head = [&]() -> Result<VersionedBytes> {
    auto m = head_versioned(path);
    if (!m) return err(m.error());
    if (auto c = detail::check_range(path.as_string(), start, end, m->meta.size); !c) return err(c.error());
    // Only an empty range inside the object reaches here.
    return VersionedBytes{Bytes(), std::move(m->version)};
  };
  // An empty or reversed range sends no GET; a HEAD decides between an empty result and
  // invalid_range.
  if (start >= end) return check_by_head();
  auto req = core_->request("GET", path.as_string(), {}, "get_range", path.as_string());
  req.headers.emplace_back("range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1));
  // client->send rather than Core::send, so a 416 comes back as an answer to inspect, not as an
  // error.
  auto resp = core_->client->send(req);
  if (!resp) return err(resp.error());
  // On 416 the HEAD gives the real size for the range check.
  if (resp->status == 416) return check_by_head();
  if (!resp->ok()) return err(http::status_error(req, *resp, Core::error_code(*resp)));
  std::string version(resp->header("etag").value_or(""));
  uint64_t want = end - start;
  if (resp->status == 200) {
    // The server sent the whole object.
    if (auto c = detail::check_range(path.as_string(), start, end, resp->body.size()); !c) return err(c.error());
    // A server that ignores Range answers 200 with the whole object; the range is checked against
    // it and cut out.
    return VersionedBytes{resp->body.slice(static_cast<size_t>(start), static_cast<size_t>(want)), std::move(version)};
  }
  if (resp->body.size() != want) {
    // A range running past the end comes back short.
    uint64_t total = resp->body.size() + start;
    if (auto cr = resp->header("content-range")) {
      size_t slash = cr->rfind('/');
      if (slash != std::string_view::npos) {
        if (auto t = parse_u64(cr->substr(slash + 1))) total = *t;
      }
    }
    // If the range fits the total, the short body is reported as malformed.
    if (auto c = detail::check_range(path.as_string(), start, end, total); !c) return err(c.error());
    return err(malformed("get_range", path.as_string(), "wrong length"));
  }
  if (auto c = detail::check_content_range(*resp, path.as_string(), start, end); !c) return err(c.error());
  return VersionedBytes{std::move(resp->body), std::move(version)};
}

// ---------------------------------------------------------------- writes

Result<void> S3Store::put(const ObjectPath& path, Bytes data) const {
  auto r = put_if(path, std::move(data), Precondition::none());
  if (!r) return err(r.error());
  return {};
}

Result<std::string> S3Store::put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const {
  if (auto r = require_object(path); !r) return err(r.error());
  if (!comparable(cond)) return ObjectStore::put_if(path, std::move(data), cond);
  auto req = core_->request("PUT", path.as_string(), {}, "put", path.as_string());
  req.body = std::move(data);
  req.headers.emplace_back("content-type", "application/octet-stream");
  // A token goes only with a conditional write; settle later compares it with the one the object
  // carries.
  std::string token = cond.is_none() ? std::string() : detail::write_token();
  if (!token.empty()) req.headers.emplace_back(kTokenHeader, token);
  add_condition(req.headers, cond);
  // client->send so a refusal (412, 409 or 404) arrives as an answer that can be judged.
  auto resp = core_->client->send(req);
  if (!resp) return err(resp.error());
  if (!resp->ok()) {
    // A refusal may answer a resend of this very write that already landed; settle tells that
    // apart from a real conflict.
    if (refused(resp->status, Core::error_code(*resp), cond)) return core_->settle(path, cond, token);
    return err(http::status_error(req, *resp, Core::error_code(*resp)));
  }
  // The ETag is the version; empty if the server sends none.
  return std::string(resp->header("etag").value_or(""));
}

Result<std::optional<std::string>> S3Store::put_file_if(const ObjectPath& path, int, uint64_t, bool,
                                                        const Precondition&) const {
  if (auto r = require_object(path); !r) return err(r.error());
  return std::optional<std::string>();
}

bool S3Store::atomic_conditions() const { return true; }

Result<std::string> S3Store::version_of(const ObjectPath& path) const {
  if (auto r = require_object(path); !r) return err(r.error());
  auto got = core_->token_and_etag(path);
  if (!got) return err(got.error());
  // The HEAD's ETag is the version; the token is not used here.
  return std::move(got->second);
}

Result<VersionedBytes> S3Store::get_versioned(const ObjectPath& path) const {
  if (auto r = require_object(path); !r) return err(r.error());
  auto resp = core_->send(core_->request("GET", path.as_string(), {}, "get", path.as_string()));
  if (!resp) return err(resp.error());
  return VersionedBytes{std::move(resp->body), std::string(resp->header("etag").value_or(""))};
}

Result<void> S3Store::delete_object(const ObjectPath& path) const {
  if (auto r = require_object(path); !r) return r;
  return detail::delete_request(*core_->client, core_->request("DELETE", path.as_string(), {}, "delete", path.as_string()),
                                &Core::error_code);
}

namespace {

// Parts go up as they come (from several threads); complete sends the list.
class S3Upload final : public MultipartUpload {
 public:
  S3Upload(std::shared_ptr<S3Store::Core> core, ObjectPath path, std::string upload_id, Precondition cond,
           std::string token)
      : core_(std::move(core)),
        path_(std::move(path)),
        id_(std::move(upload_id)),
        cond_(std::move(cond)),
        token_(std::move(token)) {}
  // An upload dropped without complete or abort is aborted on the server, with any error ignored.
  ~S3Upload() override {
    if (!done_.load()) (void)abort();
  }

  Result<void> put_part(uint64_t index, uint64_t, Bytes data) override {
    if (done_.load()) return err(ObjectStoreError::other("multipart upload already finished"));
    // Indexes start at 0 and S3 part numbers at 1, so index 0 is part 1 and index 9999, part
    // 10000, is the last allowed.
    if (index >= 10000) {
      return err(ObjectStoreError::network(ErrorKind::Invalid, "put_part " + path_.as_string() +
                                                                   ": more than 10000 parts"));
    }
    auto req = core_->request("PUT", path_.as_string(),
                              {{"partNumber", std::to_string(index + 1)}, {"uploadId", id_}}, "put_part",
                              path_.as_string());
    req.body = std::move(data);
    // The upload runs outside mu_, so parts can go up concurrently; only storing the ETag is
    // locked.
    auto resp = core_->send(std::move(req));
    if (!resp) return err(resp.error());
    auto etag = resp->header("etag");
    if (!etag) return err(malformed("put_part", path_.as_string(), "no ETag"));
    std::lock_guard lock(mu_);
    // etags_ grows to fit; gaps stay as empty strings, which complete treats as missing parts.
    if (etags_.size() <= index) etags_.resize(index + 1);
    etags_[index] = std::string(*etag);
    return {};
  }

  Result<void> complete(uint64_t part_count, uint64_t) override {
    // exchange lets only one caller pass; a second complete fails at once.
    if (done_.exchange(true)) return err(ObjectStoreError::other("multipart upload already finished"));
    std::string body = "<CompleteMultipartUpload>";
    {
      std::lock_guard lock(mu_);
      // Parts must be exactly 0 to part_count-1, each with an ETag; otherwise the server-side
      // upload is discarded before failing.
      if (etags_.size() != part_count ||
          std::any_of(etags_.begin(), etags_.end(), [](const auto& e) { return e.empty(); })) {
        discard();
        return err(ObjectStoreError::other("multipart upload of " + path_.as_string() + ": parts missing"));
      }
      for (size_t i = 0; i < etags_.size(); ++i) {
        body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>";
        // ETags usually contain quotes and are written as escaped XML text.
        for (char c : etags_[i]) {
          if (c == '&') body += "&amp;";
          else if (c == '<') body += "&lt;";
          else if (c == '>') body += "&gt;";
          else if (c == '"') body += "&quot;";
          else body += c;
        }
        body += "</ETag></Part>";
      }
    }
    body += "</CompleteMultipartUpload>";
    auto req = core_->request("POST", path_.as_string(), {{"uploadId", id_}}, "complete_multipart",
                              path_.as_string());
    req.body = Bytes::copy_from(body);
    req.headers.emplace_back("content-type", "application/xml");
    // The condition goes on the completion, the moment the object appears; the token went on when
    // the upload was started.
    add_condition(req.headers, cond_);
    auto resp = core_->client->send(req);
    if (!resp) {
      // After a transport failure the upload is discarded, so a retry must start a new one.
      discard();
      return err(resp.error());
    }
    // S3 may answer 200 and still fail the completion in the body.
    pugi::xml_document doc;
    bool parsed = static_cast<bool>(doc.load_buffer(resp->body.data(), resp->body.size()));
    std::string code = S3Store::Core::error_code(*resp);
    // A 200 whose body is an Error document is a failure as well.
    if (!resp->ok() || (parsed && doc.child("Error"))) {
      if (refused(resp->status, code, cond_)) {
        auto settled = core_->settle(path_, cond_, token_);
        if (settled) {
          // Settled as this upload's own write: success, with the ETag of the object there.
          version_ = std::move(*settled);
          return {};
        }
        discard();
        return err(settled.error());
      }
      discard();
      if (!resp->ok()) return err(http::status_error(req, *resp, code));
      // InternalError and SlowDown found in a 200 body are marked retryable.
      return err(ObjectStoreError::network(code == "InternalError" || code == "SlowDown" ? ErrorKind::Retryable
                                                                                       : ErrorKind::Other,
                                           "complete_multipart " + path_.as_string() + ": " + code));
    }
    // An unparseable 200 body still counts as success, with version_ left empty.
    if (parsed) version_ = doc.child("CompleteMultipartUploadResult").child_value("ETag");
    return {};
  }

  std::string version() const override { return version_; }

  Result<void> abort() override {
    // done_ is set first so the destructor will not abort again.
    done_.store(true);
    return discard();
  }

 private:
  Result<void> discard() {
    auto req = core_->request("DELETE", path_.as_string(), {{"uploadId", id_}}, "abort_multipart",
                              path_.as_string());
    auto resp = core_->client->send(req);
    if (!resp) return err(resp.error());
    // 404 means the upload is already gone and counts as done.
    if (resp->ok() || resp->status == 404) return {};
    return err(http::status_error(req, *resp, S3Store::Core::error_code(*resp)));
  }

  std::shared_ptr<S3Store::Core> core_;
  ObjectPath path_;
  std::string id_;
  Precondition cond_;
  std::string token_;  // this upload's write token; empty without a condition
  std::string version_;
  // Atomic because put_part and the destructor read it without mu_.
  std::atomic<bool> done_{false};
  std::mutex mu_;
  // Index i holds the ETag of part i+1; guarded by mu_.
  std::vector<std::string> etags_;
};

}  // namespace

Result<std::unique_ptr<MultipartUpload>> S3Store::put_multipart(const ObjectPath& path) const {
  return put_multipart_if(path, Precondition::none());
}

Result<std::unique_ptr<MultipartUpload>> S3Store::put_multipart_if(const ObjectPath& path,
                                                                   const Precondition& cond) const {
  if (auto r = require_object(path); !r) return err(r.error());
  if (!comparable(cond)) return ObjectStore::put_multipart_if(path, cond);
  auto req = core_->request("POST", path.as_string(), {{"uploads", ""}}, "put_multipart", path.as_string());
  // Not idempotent: each initiation creates a new upload id, so a resend would leave one behind.
  req.idempotent = false;
  req.headers.emplace_back("content-type", "application/octet-stream");
  std::string token = cond.is_none() ? std::string() : detail::write_token();
  // The token is sent at initiation because S3 takes the object's metadata from that request.
  if (!token.empty()) req.headers.emplace_back(kTokenHeader, token);
  auto resp = core_->send(std::move(req));
  if (!resp) return err(resp.error());
  auto id = answer::parse_upload_id(resp->body.view());
  if (!id) return err(malformed("put_multipart", path.as_string(), "XML"));
  if (id->empty()) return err(malformed("put_multipart", path.as_string(), "no UploadId"));
  return std::make_unique<S3Upload>(core_, path, std::move(*id), cond, std::move(token));
}

// ---------------------------------------------------------------- listings

namespace {

struct Page {
  std::vector<ObjectMeta> objects;
  std::vector<ObjectPath> prefixes;
};

}  // namespace

static Result<Page> list_all(const S3Store::Core& core, const ObjectPath& prefix, bool delimited) {
  Page out;
  // The trailing slash makes the server match a/x but not ab/x; keep_below filters again after all
  // pages.
  std::string key_prefix = prefix.empty() ? "" : prefix.as_string() + "/";
  std::string token;
  // Every continuation token received, to detect a server that loops.
  std::unordered_set<std::string> seen;
  std::string op = delimited ? "list_with_delimiter" : "list";
  for (;;) {
    S3Store::Core::Query q = {{"list-type", "2"}};
    if (!key_prefix.empty()) q.emplace_back("prefix", key_prefix);
    if (delimited) q.emplace_back("delimiter", "/");
    // max-keys is sent only when it differs from the server default of 1000.
    if (core.config.list_page_size != 1000) q.emplace_back("max-keys", std::to_string(core.config.list_page_size));
    if (!token.empty()) q.emplace_back("continuation-token", token);
    auto req = core.request("GET", "", q, op, prefix.as_string());
    // Listing answers are documents, so their size is capped.
    req.max_response_bytes = S3Store::Core::kMaxDocument;
    auto resp = core.send(std::move(req));
    if (!resp) return err(resp.error());
    auto got = answer::parse_list_page(resp->body.view());
    // The body is parsed again only to pick the error text: bad XML or no ListBucketResult.
    if (!got) {
      pugi::xml_document doc;
      if (!doc.load_buffer(resp->body.data(), resp->body.size())) return err(malformed(op, prefix.as_string(), "XML"));
      return err(malformed(op, prefix.as_string(), "no ListBucketResult"));
    }
    for (auto& o : got->objects) out.objects.push_back(std::move(o));
    for (auto& p : got->prefixes) out.prefixes.push_back(std::move(p));
    if (!got->truncated) break;
    std::string next = std::move(got->next);
    // A truncated page must name a new token, or the loop could not advance.
    if (next.empty() || next == token) return err(malformed(op, prefix.as_string(), "no continuation token"));
    // A token seen before would go round the same pages for ever.
    if (!seen.insert(next).second) return err(malformed(op, prefix.as_string(), "continuation tokens in a cycle"));
    token = std::move(next);
  }
  // Filtering and sorting happen once, after every page is in.
  detail::keep_below(prefix, delimited, out.objects, out.prefixes);
  std::sort(out.objects.begin(), out.objects.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  std::sort(out.prefixes.begin(), out.prefixes.end());
  return out;
}

Result<std::vector<ObjectMeta>> S3Store::list(const ObjectPath& prefix) const {
  auto p = list_all(*core_, prefix, false);
  if (!p) return err(p.error());
  return std::move(p->objects);
}

Result<ListResult> S3Store::list_with_delimiter(const ObjectPath& prefix) const {
  auto p = list_all(*core_, prefix, true);
  if (!p) return err(p.error());
  return ListResult{std::move(p->prefixes), std::move(p->objects)};
}

Result<std::vector<std::string>> S3Store::pending_uploads() const {
  auto resp = core_->send(core_->request("GET", "", {{"uploads", ""}}, "list_uploads", ""));
  if (!resp) return err(resp.error());
  auto doc = parse_xml(*resp, "list_uploads", "");
  if (!doc) return err(doc.error());
  std::vector<std::string> out;
  // One entry per Upload element in the answer, so a key with several uploads appears several
  // times.
  for (auto u : doc->child("ListMultipartUploadsResult").children("Upload")) out.emplace_back(u.child_value("Key"));
  return out;
}

}  // namespace platform::object_store::s3
