/*
 * Implements ObjectStore over the Google Cloud Storage JSON API. GcsStore::create resolves
 * credentials (a fixed bearer token, service-account or user credentials from text or a file, or
 * none) into a shared Core that holds the base URL, the HTTP client and a bearer function called
 * by each request's authorize hook. Conditional writes use ifGenerationMatch and store a fresh
 * write token in the object's user metadata, so that a 412 answer can be checked against the
 * object now there and accepted when that object is this write's own. Large writes go through
 * GcsUpload, which feeds parts in index order into one resumable session; listings follow page
 * tokens until there are no more.
 */
#include "platform/src/object_store/gcs.hpp"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_set>

#include "platform/src/object_store/gcs_auth.hpp"
#include "platform/src/object_store/internal.hpp"
#include "platform/src/object_store/remote.hpp"

namespace platform::object_store::gcs {

using detail::err;
using nlohmann::json;

namespace {

// Configuration and credential errors are ErrorKind::Invalid.
ObjectStoreError invalid(std::string text) { return ObjectStoreError::network(ErrorKind::Invalid, std::move(text)); }

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// A file that cannot be opened or read, or is empty, gives the same error; the 1 MiB limit is
// checked after the whole file has been read.
Result<std::string> read_key_file(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  if (in) s << in.rdbuf();
  if (!in || s.str().empty()) return err(invalid("cannot read the " + std::string(what) + " file " + detail::escaped(path)));
  if (s.str().size() > (1u << 20)) return err(invalid("the " + std::string(what) + " file is too large"));
  return s.str();
}

}  // namespace

// Shared by the store and its uploads through shared_ptr; the token-fetch lambdas built in create
// hold it only through weak_ptr, since Core itself owns the token cache that holds those lambdas.
struct GcsStore::Core {
  GcsConfig config;
  std::string base;         // no trailing "/"
  std::string bucket_path;  // "/storage/v1/b/<bucket>/o"
  std::shared_ptr<http::Client> client;
  // Empty for anonymous requests.
  std::function<Result<std::string>()> bearer;
  // Set when tokens come from a key or user file.
  std::shared_ptr<TokenCache<ObjectStoreError>> tokens;

  // `api` is "" for the metadata endpoint and "/download" for media; the name is URL-encoded into
  // the last path segment.
  std::string object_url(std::string_view api, const std::string& name) const {
    return base + std::string(api) + bucket_path + "/" + http::url_encode(name, false);
  }

  // The authorize hook is attached only when credentials exist, so anonymous requests carry no
  // authorization header. It looks the token up inside the callback, so building a request needs
  // no token.
  http::Request request(std::string method, std::string url, std::string op, std::string path) const {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.operation = std::move(op);
    r.path = std::move(path);
    if (bearer) {
      r.authorize = [bearer = bearer](http::Request& req) -> Result<void> {
        auto t = bearer();
        if (!t) return err(t.error());
        req.headers.emplace_back("authorization", "Bearer " + *t);
        return {};
      };
    }
    return r;
  }

  // The reason of a JSON API error answer; nothing else of the body.
  static std::string error_code(const http::Response& resp) {
    json j = json::parse(resp.body.view(), nullptr, false);
    if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return {};
    const json& e = j["error"];
    if (auto it = e.find("status"); it != e.end() && it->is_string()) return detail::short_code(it->get<std::string>());
    if (auto it = e.find("errors"); it != e.end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
      auto r = (*it)[0].find("reason");
      if (r != (*it)[0].end() && r->is_string()) return detail::short_code(r->get<std::string>());
    }
    return {};
  }

  // Sends `r`; a 401 answer drops the cached token (revoked or expired
  // early) and sends once more with a fresh one.
  Result<http::Response> send(const http::Request& r) const {
    // Any answer outside the success range becomes an error built from its status and error code.
    auto resp = send_answer(r);
    if (!resp || resp->ok()) return resp;
    return err(http::status_error(r, *resp, error_code(*resp)));
  }

  // As send, but any answer comes back as it is.
  Result<http::Response> send_answer(const http::Request& r) const {
    // Only a cache of fetched tokens can be refreshed, so a fixed bearer token gets no second try;
    // the second answer is returned whatever its status.
    auto resp = client->send(r);
    if (resp && resp->status == 401 && tokens) {
      tokens->invalidate();
      return client->send(r);
    }
    return resp;
  }

  // What the metadata of one object says.
  struct Meta {
    uint64_t size = 0;
    std::string generation;
    std::string token;  // the write token in its user metadata, "" without one
  };

  // GETs the object resource. The API gives size as a JSON string, so a numeric or missing size
  // counts as a malformed answer.
  Result<Meta> meta(const ObjectPath& path, std::string_view op) const {
    auto req = request("GET", object_url("", path.as_string()), std::string(op), path.as_string());
    req.max_response_bytes = detail::kMaxDocumentBytes;
    auto resp = send(std::move(req));
    if (!resp) return err(resp.error());
    json j = json::parse(resp->body.view(), nullptr, false);
    std::optional<uint64_t> size;
    if (j.is_object() && j.contains("size") && j["size"].is_string()) size = detail::parse_u64(j["size"].get<std::string>());
    if (!size) return err(detail::malformed(op, path.as_string(), "no size"));
    // The write token is left empty here and filled from the user metadata below when it is
    // present.
    Meta m{*size, generation_of(j), {}};
    if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
      auto t = it->find(detail::kWriteTokenKey);
      if (t != it->end() && t->is_string()) m.token = t->get<std::string>();
    }
    return m;
  }

  // The generation of an object resource; "" when it names none.
  static std::string generation_of(const json& j) {
    if (!j.is_object()) return {};
    auto it = j.find("generation");
    if (it == j.end() || !it->is_string() || !detail::parse_u64(it->get<std::string>())) return {};
    return it->get<std::string>();
  }

  // A refused condition: success when the object there is the one this
  // write (`token`) made, else a Conflict error.
  Result<std::string> settle(const ObjectPath& path, const Precondition& cond, std::string_view token) const {
    return detail::settle_refused(path.as_string(), cond, token,
                                  [&]() -> Result<std::pair<std::string, std::string>> {
                                    auto m = meta(path, "head");
                                    if (!m) return err(m.error());
                                    return std::pair(std::move(m->token), std::move(m->generation));
                                  });
  }

  // The query that makes an upload conditional ("" for none); false when
  // the version is no generation, which no object has.
  static bool condition_query(const Precondition& cond, std::string& out) {
    out.clear();
    if (cond.kind == Precondition::Kind::Absent) out = "&ifGenerationMatch=0";
    if (cond.kind == Precondition::Kind::Version) {
      auto g = detail::parse_u64(cond.version);
      if (!g || *g == 0) return false;
      out = "&ifGenerationMatch=" + std::to_string(*g);
    }
    return true;
  }

  // An access token from the token endpoint.
  Result<AccessToken> fetch_token(const TokenRequest& t) const {
    http::Request r;
    r.method = "POST";
    r.url = t.url;
    r.operation = "fetch";
    r.path = "token";
    r.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    r.body = Bytes::copy_from(t.body);
    r.max_response_bytes = detail::kMaxDocumentBytes;
    auto resp = send(std::move(r));
    if (!resp) return err(resp.error());
    auto tok = parse_token_response(resp->body.view(), now_seconds());
    if (!tok) return err(ObjectStoreError::network(ErrorKind::PermissionDenied, "fetch token: " + tok.error()));
    return std::move(*tok);
  }
};

// ---------------------------------------------------------------- creation

Result<std::shared_ptr<GcsStore>> GcsStore::create(GcsConfig config, http::ClientOptions options) {
  // The bucket goes into URL paths, so it must be non-empty and hold no "/".
  if (config.bucket.empty()) return err(invalid("a GCS store needs a bucket"));
  if (config.bucket.find('/') != std::string::npos) return err(invalid("a GCS bucket name has no \"/\""));
  auto core = std::make_shared<Core>();
  auto client = http::Client::create(std::move(options));
  if (!client) return err(client.error());
  core->client = std::move(*client);

  std::optional<CredentialFile> file;
  // No credential file is read when skip_signature or a bearer token is set. Otherwise the source
  // is, in order: the key text, the service account path, application_credentials, then the
  // default credentials path; with none of these, creation fails.
  if (!config.skip_signature && config.bearer_token.empty()) {
    std::string text;
    if (!config.service_account_key.empty()) {
      text = config.service_account_key;
    } else {
      std::string path = !config.service_account_path.empty() ? config.service_account_path
                                                                : config.application_credentials;
      if (path.empty()) {
        if (auto adc = application_default_credentials_path()) path = adc->native();
      }
      if (path.empty()) {
        return err(invalid("no Google credentials: set service_account, service_account_key, "
                           "application_credentials or bearer_token, or skip_signature for anonymous access"));
      }
      auto t = read_key_file(path, "Google credentials");
      if (!t) return err(t.error());
      text = std::move(*t);
    }
    auto parsed = parse_credentials(text);
    if (!parsed) return err(invalid("Google credentials: " + parsed.error()));
    file = std::move(*parsed);
  }

  std::string base = config.base_url;
  // A service-account key may name its own storage endpoint, used only when no base_url was
  // configured.
  if (auto* key = file ? std::get_if<ServiceAccountKey>(&*file) : nullptr; key && base.empty()) {
    base = key->gcs_base_url;
  }
  if (base.empty()) base = kDefaultBaseUrl;
  while (base.ends_with('/')) base.pop_back();
  if (!base.starts_with("https://") && !base.starts_with("http://")) {
    return err(invalid("GCS base URL is not http(s): " + detail::escaped(base)));
  }
  core->base = base;
  // Stored once with the bucket already encoded; object_url and list URLs append to it.
  core->bucket_path = "/storage/v1/b/" + http::url_encode(config.bucket, false) + "/o";

  // skip_signature wins over a bearer token, and with no credential file it leaves `bearer` empty,
  // making requests anonymous.
  if (!config.skip_signature && !config.bearer_token.empty()) {
    core->bearer = [token = config.bearer_token]() -> Result<std::string> { return token; };
  } else if (file) {
    std::weak_ptr<Core> weak = core;
    TokenCache<ObjectStoreError>::Fetch fetch;
    if (auto* key = std::get_if<ServiceAccountKey>(&*file)) {
      // A key with disable_oauth sets no fetch, so no bearer is installed and requests carry no
      // authorization.
      if (!key->disable_oauth) {
        // Each fetch signs a fresh JWT at the current time and trades it at the token endpoint;
        // once the store is gone, fetching fails instead.
        fetch = [weak, key = *key]() -> Result<AccessToken> {
          auto c = weak.lock();
          if (!c) return err(ObjectStoreError::other("fetch token: the store is gone"));
          auto jwt = make_jwt(key, kStorageScope, now_seconds());
          if (!jwt) return err(invalid("Google credentials: " + jwt.error()));
          return c->fetch_token(token_request(key, *jwt));
        };
      }
    } else {
      fetch = [weak, user = std::get<AuthorizedUser>(*file)]() -> Result<AccessToken> {
        auto c = weak.lock();
        if (!c) return err(ObjectStoreError::other("fetch token: the store is gone"));
        return c->fetch_token(token_request(user));
      };
    }
    // Tokens are taken from the cache with the current time, so the cache decides when one is due
    // for renewal.
    if (fetch) {
      core->tokens = std::make_shared<TokenCache<ObjectStoreError>>(std::move(fetch));
      core->bearer = [cache = core->tokens]() -> Result<std::string> { return cache->token(now_seconds()); };
    }
  }
  core->config = std::move(config);
  return std::shared_ptr<GcsStore>(new GcsStore(std::move(core)));
}

Result<std::shared_ptr<ObjectStore>> GcsStore::from_config(const StoreConfig& config,
                                                           const http::ClientOptions& options) {
  GcsConfig c;
  for (const auto& [key, value] : config) {
    // A "google_" prefix is dropped first, so "google_bucket" and "bucket" set the same field; an
    // unknown key fails at once.
    std::string k = key.starts_with("google_") ? key.substr(7) : key;
    if (k == "bucket" || k == "bucket_name") {
      c.bucket = value;
    } else if (k == "service_account" || k == "service_account_path") {
      c.service_account_path = value;
    } else if (k == "service_account_key") {
      c.service_account_key = value;
    } else if (k == "base_url") {
      c.base_url = value;
    } else if (k == "bearer_token") {
      c.bearer_token = value;
    } else if (k == "application_credentials") {
      c.application_credentials = value;
    } else if (k == "skip_signature") {
      auto b = parse_bool(key, value);
      if (!b) return err(b.error());
      c.skip_signature = *b;
    } else {
      return err(invalid("unknown configuration key for a gcs store: \"" + detail::escaped(key) + "\""));
    }
  }
  auto s = create(std::move(c), options);
  if (!s) return err(s.error());
  return std::shared_ptr<ObjectStore>(std::move(*s));
}

std::string GcsStore::describe() const { return "GcsStore(" + core_->config.bucket + ", " + core_->base + ")"; }

const http::Client& GcsStore::client() const { return *core_->client; }

// ---------------------------------------------------------------- reads

Result<Bytes> GcsStore::get(const ObjectPath& path) const {
  // Paths that cannot name an object are refused before any request.
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  auto resp = core_->send(
      core_->request("GET", core_->object_url("/download", path.as_string()) + "?alt=media", "get", path.as_string()));
  if (!resp) return err(resp.error());
  return std::move(resp->body);
}

Result<ObjectMeta> GcsStore::head(const ObjectPath& path) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  auto m = core_->meta(path, "head");
  if (!m) return err(m.error());
  return ObjectMeta{path, m->size};
}

Result<VersionedMeta> GcsStore::head_versioned(const ObjectPath& path) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  auto m = core_->meta(path, "head");
  if (!m) return err(m.error());
  return VersionedMeta{ObjectMeta{path, m->size}, std::move(m->generation)};
}

bool GcsStore::atomic_conditions() const { return true; }

Result<std::string> GcsStore::version_of(const ObjectPath& path) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  auto m = core_->meta(path, "head");
  if (!m) return err(m.error());
  return std::move(m->generation);
}

Result<VersionedBytes> GcsStore::get_versioned(const ObjectPath& path) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  auto media = [&]() {
    return core_->send(core_->request("GET", core_->object_url("/download", path.as_string()) + "?alt=media", "get",
                                      path.as_string()));
  };
  auto resp = media();
  if (!resp) return err(resp.error());
  // An answer that names a numeric generation pins the bytes to it in one request.
  if (auto g = resp->header("x-goog-generation"); g && detail::parse_u64(*g)) {
    return VersionedBytes{std::move(resp->body), std::string(*g)};
  }
  // A server that does not name the generation of what it sent: the bytes
  // are of one generation when the metadata names the same one before and
  // after them (generations are never reused).
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto before = version_of(path);
    if (!before) return err(before.error());
    resp = media();
    if (!resp) return err(resp.error());
    auto after = version_of(path);
    if (!after) return err(after.error());
    if (*before == *after) return VersionedBytes{std::move(resp->body), std::move(*after)};
  }
  return err(ObjectStoreError::network(ErrorKind::Retryable, "get " + path.as_string() + ": the object kept changing while read"));
}

Result<Bytes> GcsStore::get_range(const ObjectPath& path, uint64_t start, uint64_t end) const {
  auto r = get_range_versioned(path, start, end);
  if (!r) return err(r.error());
  return std::move(r->data);
}

// detail::ranged_get is given three callbacks: one that sends a ranged request, one that turns a
// refused answer into an error, and one that fetches the size through head. The version is taken
// from the last answer naming a generation and stays "" when none does.
Result<VersionedBytes> GcsStore::get_range_versioned(const ObjectPath& path, uint64_t start, uint64_t end) const {
  auto url = core_->object_url("/download", path.as_string()) + "?alt=media";
  // The generation the answer names, as get_versioned takes it.
  std::string version;
  auto data = detail::ranged_get(
      path, start, end,
      [&](uint64_t first, uint64_t last) {
        auto req = core_->request("GET", url, "get_range", path.as_string());
        // HTTP ranges are inclusive: first 0 and last 99 ask for 100 bytes.
        req.headers.emplace_back("range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
        auto resp = core_->client->send(std::move(req));
        if (resp) {
          if (auto g = resp->header("x-goog-generation"); g && detail::parse_u64(*g)) version = std::string(*g);
        }
        return resp;
      },
      [&](const http::Response& resp) {
        // The request built here only labels the error; it is not sent.
        return http::status_error(core_->request("GET", url, "get_range", path.as_string()), resp,
                                  Core::error_code(resp));
      },
      [&]() -> Result<uint64_t> {
        auto m = head(path);
        if (!m) return err(m.error());
        return m->size;
      });
  if (!data) return err(data.error());
  return VersionedBytes{std::move(*data), std::move(version)};
}

// ---------------------------------------------------------------- writes

Result<void> GcsStore::put(const ObjectPath& path, Bytes data) const {
  // An unconditional put_if, whose generation is dropped.
  auto r = put_if(path, std::move(data), Precondition::none());
  if (!r) return err(r.error());
  return {};
}

namespace {

// A multipart/related body: the object resource `meta` (JSON), then the
// data. The boundary is a fresh token the data does not hold.
Result<std::pair<Bytes, std::string>> related_body(const std::string& meta, const Bytes& data) {
  // Boundaries are drawn until one does not occur in the data, so the data cannot close a part
  // early. If the combined body cannot be reserved, an out-of-memory error is returned instead of
  // an exception.
  std::string boundary;
  do {
    boundary = "nuvra" + detail::write_token();
  } while (std::search(data.view().begin(), data.view().end(), boundary.begin(), boundary.end()) != data.view().end());
  std::string head = "--" + boundary + "\r\ncontent-type: application/json; charset=UTF-8\r\n\r\n" + meta + "\r\n--" +
                     boundary + "\r\ncontent-type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  std::vector<uint8_t> body;
  try {
    body.reserve(head.size() + data.size() + tail.size());
  } catch (const std::exception&) {
    return err(detail::out_of_memory("upload body", head.size() + data.size() + tail.size()));
  }
  body.insert(body.end(), head.begin(), head.end());
  body.insert(body.end(), data.data(), data.data() + data.size());
  body.insert(body.end(), tail.begin(), tail.end());
  return std::pair(Bytes(std::move(body)), "multipart/related; boundary=" + boundary);
}

}  // namespace

// A Version condition with an empty version has no generation to match and goes to the base
// check-then-write. Otherwise the condition becomes a query, empty data goes through a resumable
// session, and a 412 on a conditional write is settled against the write token. Success returns
// the generation from the answer body, or "" if it names none.
Result<std::string> GcsStore::put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  if (cond.kind == Precondition::Kind::Version && cond.version.empty()) {
    return ObjectStore::put_if(path, std::move(data), cond);
  }
  std::string query;
  if (!Core::condition_query(cond, query)) return err(ObjectStoreError::conflict(path.as_string(), false));
  if (data.empty()) {
    // An empty object goes up as a resumable session closed at size 0,
    // which every server takes (some emulators fail empty media uploads).
    auto up = put_multipart_if(path, cond);
    if (!up) return err(up.error());
    if (auto c = (*up)->complete(0, 0); !c) return err(c.error());
    return (*up)->version();
  }
  // A conditional upload carries its write token as user metadata, which
  // needs a multipart (metadata and media) upload.
  std::string token = cond.is_none() ? std::string() : detail::write_token();
  auto req = core_->request("POST",
                            core_->base + "/upload" + core_->bucket_path + "?uploadType=" +
                                (token.empty() ? "media" : "multipart") +
                                "&name=" + http::url_encode(path.as_string(), false) + query,
                            "put", path.as_string());
  req.max_response_bytes = detail::kMaxDocumentBytes;
  if (token.empty()) {
    req.headers.emplace_back("content-type", "application/octet-stream");
    req.body = std::move(data);
  } else {
    json meta = {{"metadata", {{std::string(detail::kWriteTokenKey), token}}}};
    auto body = related_body(meta.dump(), data);
    if (!body) return err(body.error());
    req.headers.emplace_back("content-type", std::move(body->second));
    req.body = std::move(body->first);
  }
  auto resp = core_->send_answer(req);
  if (!resp) return err(resp.error());
  if (!resp->ok()) {
    // A 412 may mean an earlier attempt of this same write already landed; settle accepts that
    // case by its token.
    if (resp->status == 412 && !cond.is_none()) return core_->settle(path, cond, token);
    return err(http::status_error(req, *resp, Core::error_code(*resp)));
  }
  return Core::generation_of(json::parse(resp->body.view(), nullptr, false));
}

// Answers with no value, as the base does when put_file reports false; the file descriptor is
// never read.
Result<std::optional<std::string>> GcsStore::put_file_if(const ObjectPath& path, int, uint64_t, bool,
                                                         const Precondition&) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  return std::optional<std::string>();
}

Result<void> GcsStore::delete_object(const ObjectPath& path) const {
  if (auto r = detail::require_object_path(path); !r) return r;
  // delete_request sends the DELETE and uses error_code to label any refused answer.
  return detail::delete_request(
      *core_->client, core_->request("DELETE", core_->object_url("", path.as_string()), "delete", path.as_string()),
      &Core::error_code);
}

namespace {

// A resumable upload session. Chunks must go up in order, so each part
// waits for its turn; bytes beyond a multiple of kChunkGranularity are
// carried into the next chunk, and the rest goes up with the last one.
class GcsUpload final : public MultipartUpload {
 public:
  // `session` is the resumable session URL already opened by put_multipart_if; `cond` and `token`
  // are kept for settling a refused finalization.
  GcsUpload(std::shared_ptr<GcsStore::Core> core, ObjectPath path, std::string session, Precondition cond,
            std::string token)
      : core_(std::move(core)),
        path_(std::move(path)),
        session_(std::move(session)),
        cond_(std::move(cond)),
        token_(std::move(token)) {}
  // An upload dropped before complete or abort cancels its session.
  ~GcsUpload() override {
    if (!done_) (void)abort();
  }

  // Waits until `index` is the next part, appends the data to the carried bytes and sends the
  // largest whole multiple of kChunkGranularity. For example, with one and a half granules
  // carried, one granule goes up and the half stays. The offset is unused: order comes only from
  // the index. A failure is recorded and wakes every waiter, so later parts return the same error.
  Result<void> put_part(uint64_t index, uint64_t, Bytes data) override {
    std::unique_lock lock(mu_);
    turn_.wait(lock, [&] { return next_ == index || failed_ || done_; });
    if (done_) return err(ObjectStoreError::other("multipart upload already finished"));
    if (failed_) return err(*failed_);
    try {
      carry_.insert(carry_.end(), data.data(), data.data() + data.size());
      // Rounds the carried size down to a whole number of granules; 0 when less than one is
      // carried.
      size_t n = carry_.size() / kChunkGranularity * kChunkGranularity;
      if (n > 0) {
        auto r = send_chunk(Bytes::copy_from(std::span<const uint8_t>(carry_.data(), n)), std::nullopt);
        if (!r) {
          failed_ = r.error();
          turn_.notify_all();
          return r;
        }
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<ptrdiff_t>(n));
      }
    } catch (const std::exception& e) {
      failed_ = ObjectStoreError::other("put_part " + path_.as_string() + ": " + e.what());
      turn_.notify_all();
      return err(*failed_);
    }
    ++next_;
    turn_.notify_all();
    return {};
  }

  // A part whose bytes cannot be read fails the upload in its turn, so that
  // the parts after it stop waiting for it.
  Result<void> put_part_from_file(uint64_t index, uint64_t offset, int fd, uint64_t file_offset,
                                  uint64_t len) override {
    // Waits for this part's turn before recording the failure, so earlier parts still go up and
    // later ones wake to the error; an earlier recorded failure is kept.
    auto r = MultipartUpload::put_part_from_file(index, offset, fd, file_offset, len);
    if (!r) {
      std::unique_lock lock(mu_);
      turn_.wait(lock, [&] { return next_ == index || failed_ || done_; });
      if (!failed_) failed_ = r.error();
      turn_.notify_all();
    }
    return r;
  }

  // Requires that every part arrived (next_ equals part_count) and that the sent plus carried
  // bytes equal total_size; for example, two granules sent and a third of one carried must match a
  // total of 2⅓ granules. The carry then goes up as the last chunk, which names the total.
  Result<void> complete(uint64_t part_count, uint64_t total_size) override {
    std::unique_lock lock(mu_);
    if (done_) return err(ObjectStoreError::other("multipart upload already finished"));
    if (!failed_ && next_ != part_count) {
      failed_ = ObjectStoreError::other("multipart upload of " + path_.as_string() + ": parts missing");
    }
    if (!failed_ && sent_ + carry_.size() != total_size) {
      failed_ = ObjectStoreError::other("multipart upload of " + path_.as_string() + ": size mismatch");
    }
    if (!failed_) {
      if (auto r = send_chunk(Bytes::copy_from(std::span<const uint8_t>(carry_)), total_size); !r) failed_ = r.error();
    }
    if (failed_) {
      // abort takes mu_ itself, so the lock is released before calling it.
      lock.unlock();
      (void)abort();
      return err(*failed_);
    }
    done_ = true;
    return {};
  }

  std::string version() const override {
    std::lock_guard lock(mu_);
    return version_;
  }

  // done_ is set under the lock so the cancel runs once, and waiting parts wake and return
  // "already finished".
  Result<void> abort() override {
    {
      std::lock_guard lock(mu_);
      if (done_) return {};
      done_ = true;
      turn_.notify_all();
    }
    // A session that was never finished makes no object, and the service
    // drops it after a week: the cancel is a courtesy, sent once, and its
    // answer (499 from GCS, 501 from some emulators) changes nothing.
    auto req = core_->request("DELETE", session_, "abort_multipart", path_.as_string());
    // Marked not idempotent, so the client sends the cancel only once.
    req.idempotent = false;
    (void)core_->client->send(std::move(req));
    return {};
  }

 private:
  // Sends the next chunk; `total` set for the last one. Called with mu_ held.
  Result<void> send_chunk(Bytes chunk, std::optional<uint64_t> total) {
    auto req = core_->request("PUT", session_, total ? "complete_multipart" : "put_part", path_.as_string());
    std::string range = chunk.empty() ? "bytes */"
                                      : "bytes " + std::to_string(sent_) + "-" +
                                            std::to_string(sent_ + chunk.size() - 1) + "/";
    range += total ? std::to_string(*total) : "*";
    req.headers.emplace_back("content-range", std::move(range));
    uint64_t n = chunk.size();
    req.body = std::move(chunk);
    auto resp = core_->client->send(req);
    if (!resp) return err(resp.error());
    // A refused finalization, or a session gone (some servers forget a
    // finished one when its last chunk is sent again), may be this very
    // upload's object: its token tells.
    const bool gone = resp->status == 404 || resp->status == 410;
    if (total && !cond_.is_none() && (resp->status == 412 || gone)) {
      auto settled = core_->settle(path_, cond_, token_);
      // A vanished session whose object is not this upload's is reported with the HTTP status, not
      // as a Conflict.
      if (!settled && gone && settled.error().kind() == ObjectStoreError::Kind::Conflict) {
        return err(http::status_error(req, *resp, GcsStore::Core::error_code(*resp)));
      }
      if (!settled) return err(settled.error());
      version_ = std::move(*settled);
      // A settled finalization counts its bytes as sent.
      sent_ += n;
      return {};
    }
    if (total && resp->ok()) version_ = GcsStore::Core::generation_of(json::parse(resp->body.view(), nullptr, false));
    // Middle chunks are acknowledged with 308 (or success); the last chunk must succeed.
    bool accepted = total ? resp->ok() : (resp->status == 308 || resp->ok());
    if (!accepted) return err(http::status_error(req, *resp, GcsStore::Core::error_code(*resp)));
    // An unfinished session says how much it kept ("bytes=0-LAST"); the next
    // chunk starts right after what was sent only if it kept all of it.
    if (resp->status == 308 && sent_ + n > 0) {
      auto kept = resp->header("range");
      if (!kept || *kept != "bytes=0-" + std::to_string(sent_ + n - 1)) {
        return err(detail::malformed(total ? "complete_multipart" : "put_part", path_.as_string(),
                                     "the upload session kept fewer bytes than were sent"));
      }
    }
    sent_ += n;
    return {};
  }

  // Shared with the store, so the session can finish even after the store handle is dropped.
  std::shared_ptr<GcsStore::Core> core_;
  ObjectPath path_;
  std::string session_;  // the session URL; never shown in messages
  Precondition cond_;
  std::string token_;  // this upload's write token; empty without a condition
  // Set only on a successful or settled finalization; "" before that.
  std::string version_;
  // Guards every field below; turn_ wakes parts waiting for next_ to reach their index.
  mutable std::mutex mu_;
  std::condition_variable turn_;
  // The index of the part whose turn it is to send.
  uint64_t next_ = 0;
  // Bytes the session has acknowledged, which is also the offset of the next chunk.
  uint64_t sent_ = 0;
  // Received bytes not yet sent because they do not fill a whole granule.
  std::vector<uint8_t> carry_;
  // The first failure; once set, every later part and complete return it.
  std::optional<ObjectStoreError> failed_;
  bool done_ = false;
};

// The scheme, host and port of a URL: its text up to the path.
std::string_view origin_of(std::string_view url) {
  const size_t host = url.find("://");
  if (host == std::string_view::npos) return url;
  return url.substr(0, url.find_first_of("/?#", host + 3));
}

}  // namespace

Result<std::unique_ptr<MultipartUpload>> GcsStore::put_multipart(const ObjectPath& path) const {
  return put_multipart_if(path, Precondition::none());
}

Result<std::unique_ptr<MultipartUpload>> GcsStore::put_multipart_if(const ObjectPath& path,
                                                                    const Precondition& cond) const {
  // Mirrors put_if: an empty Version goes to the base, an unusable generation is a Conflict
  // without a request, and conditional uploads store the write token in the session's metadata.
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  if (cond.kind == Precondition::Kind::Version && cond.version.empty()) {
    return ObjectStore::put_multipart_if(path, cond);
  }
  std::string query;
  if (!Core::condition_query(cond, query)) return err(ObjectStoreError::conflict(path.as_string(), false));
  std::string token = cond.is_none() ? std::string() : detail::write_token();
  auto req = core_->request("POST",
                            core_->base + "/upload" + core_->bucket_path + "?uploadType=resumable&name=" +
                                http::url_encode(path.as_string(), false) + query,
                            "put_multipart", path.as_string());
  req.headers.emplace_back("content-type", "application/json");
  req.headers.emplace_back("x-upload-content-type", "application/octet-stream");
  req.body = Bytes::copy_from(
      token.empty() ? std::string("{}") : json{{"metadata", {{std::string(detail::kWriteTokenKey), token}}}}.dump());
  req.max_response_bytes = detail::kMaxDocumentBytes;
  auto resp = core_->send_answer(req);
  if (!resp) return err(resp.error());
  // Refused already at the start: nothing of this upload was written.
  if (resp->status == 412 && !cond.is_none()) {
    // wanted_absent follows the condition, so the message says "already exists" or "changed".
    return err(ObjectStoreError::conflict(path.as_string(), cond.kind == Precondition::Kind::Absent));
  }
  if (!resp->ok()) return err(http::status_error(req, *resp, Core::error_code(*resp)));
  auto location = resp->header("location");
  if (!location || !(location->starts_with("https://") || location->starts_with("http://"))) {
    return err(detail::malformed("put_multipart", path.as_string(), "no session location"));
  }
  // The session's requests carry the credentials: only to the store's own server.
  if (origin_of(*location) != origin_of(core_->base)) {
    return err(detail::malformed("put_multipart", path.as_string(), "session location on another server"));
  }
  return std::make_unique<GcsUpload>(core_, path, std::string(*location), cond, std::move(token));
}

// ---------------------------------------------------------------- listings

static Result<ListResult> list_pages(const GcsStore::Core& core, const ObjectPath& prefix, bool delimited) {
  // Lists keys under "prefix/" (all keys for an empty prefix), with "/" as the delimiter when
  // delimited, one page at a time. Pages accumulate in a Listing, and keep_below then filters the
  // result against the prefix.
  detail::Listing out;
  std::string key_prefix = prefix.empty() ? "" : prefix.as_string() + "/";
  std::string op = delimited ? "list_with_delimiter" : "list";
  std::string token;
  std::unordered_set<std::string> seen;
  for (;;) {
    std::string url = core.base + core.bucket_path + "?maxResults=" + std::to_string(core.config.list_page_size);
    if (!key_prefix.empty()) url += "&prefix=" + http::url_encode(key_prefix, false);
    if (delimited) url += "&delimiter=%2F";
    if (!token.empty()) url += "&pageToken=" + http::url_encode(token, false);
    auto req = core.request("GET", url, op, prefix.as_string());
    req.max_response_bytes = detail::kMaxDocumentBytes;
    auto resp = core.send(std::move(req));
    if (!resp) return err(resp.error());
    auto page = listings::parse_gcs_list(resp->body.view());
    if (!page) return err(detail::malformed(op, prefix.as_string(), page.error()));
    out.add(*page, "");
    if (page->next.empty()) break;
    // A token seen before (the last one too) would go round the same pages for ever.
    if (!seen.insert(page->next).second) return err(detail::malformed(op, prefix.as_string(), "page tokens in a cycle"));
    token = std::move(page->next);
  }
  auto listed = std::move(out).finish();
  detail::keep_below(prefix, delimited, listed.objects, listed.common_prefixes);
  return listed;
}

// Objects only; common prefixes do not arise, since no delimiter is sent.
Result<std::vector<ObjectMeta>> GcsStore::list(const ObjectPath& prefix) const {
  auto r = list_pages(*core_, prefix, false);
  if (!r) return err(r.error());
  return std::move(r->objects);
}

Result<ListResult> GcsStore::list_with_delimiter(const ObjectPath& prefix) const {
  return list_pages(*core_, prefix, true);
}

}  // namespace platform::object_store::gcs
