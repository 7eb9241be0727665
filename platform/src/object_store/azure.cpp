/*
 * Stores objects as Azure block blobs, building every request through Core, which holds the parsed
 * endpoint origin, the encoded container path, the decoded SAS pairs and the shared HTTP client.
 * create checks the configuration and fills Core. Reads, writes, deletes and listings then call
 * Core::request for the URL and an authorize callback, and Core::send or send_write to run it. A
 * single put is one Put Blob. AzureUpload stages numbered blocks, possibly from several threads,
 * and commits them with one Put Block List. Conditional writes add If-Match or If-None-Match plus
 * a write token; a refused write is settled by reading the blob's stored token and ETag back.
 */
#include "platform/src/object_store/azure.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <unordered_set>

#include "platform/src/object_store/azure_auth.hpp"
#include "platform/src/object_store/crypto.hpp"
#include "platform/src/object_store/internal.hpp"
#include "platform/src/object_store/remote.hpp"

namespace platform::object_store::azure {

using detail::err;

namespace {

// Every configuration and credential problem in this file is reported as an Invalid network error
// built here.
ObjectStoreError invalid(std::string text) { return ObjectStoreError::network(ErrorKind::Invalid, std::move(text)); }

// Gives the x-ms-date value in the RFC 1123 form with a literal GMT suffix.
std::string http_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm instead of shared static storage, so requests signed at the same
  // time on different threads do not overwrite each other's date.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Block ids of one blob must all have the same length: the upload's tag (8
// characters) and the index (12 digits). Uncommitted blocks are kept per
// blob, not per upload: the tag keeps two uploads of one blob from taking
// each other's blocks.
std::string block_id(std::string_view tag, uint64_t index) {
  // Example: tag "0000abcd" and index 7 give "0000abcd" + eleven zeros + "7", which is 20
  // characters before base64. Indexes stay below kMaxBlocks (50000), so there are at most 5 digits
  // and the padding count never goes negative.
  std::string digits = std::to_string(index);
  return crypto::base64(std::string(tag) + std::string(12 - digits.size(), '0') + digits);
}

std::string upload_tag() {
  // There is one generator per thread, seeded once, so concurrent uploads take tags without a
  // lock. Only the low 32 bits are kept, and "%08x" always prints them as exactly 8 hex digits,
  // the fixed width block_id relies on.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[9];
  // The buffer holds 8 hex digits plus the terminating NUL.
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rng() & 0xffffffffu));
  return buf;
}

}  // namespace

// The store and every AzureUpload hold Core by shared_ptr, so an upload keeps the endpoint,
// credentials and client alive on its own.
struct AzureStore::Core {
  AzureConfig config;
  std::string origin;          // "scheme://host[:port]"
  std::string container_path;  // encoded URL path of the container, from "/"
  Pairs sas;                   // decoded SAS query pairs
  std::shared_ptr<http::Client> client;

  // A request on `blob` (empty: the container) with decoded `query` pairs.
  http::Request request(std::string method, const std::string& blob, Pairs query, std::string op,
                        std::string path) const {
    http::Request r;
    r.method = std::move(method);
    r.operation = std::move(op);
    r.path = std::move(path);
    // The same url_path is sent and later signed, so the path in the signature matches the request
    // exactly.
    std::string url_path = container_path + (blob.empty() ? "" : "/" + http::url_encode(blob, true));
    // The caller's pairs come first and the SAS pairs are appended after them. Only `all` is
    // encoded into the URL; the Shared Key signer gets the caller's decoded `query`. SAS pairs
    // exist only when Shared Key is not used.
    Pairs all = query;
    all.insert(all.end(), sas.begin(), sas.end());
    std::string q;
    for (const auto& [k, v] : all) {
      q += (q.empty() ? "?" : "&") + http::url_encode(k, false) + "=" + http::url_encode(v, false);
    }
    r.url = origin + url_path + q;
    // With a SAS token or skip_signature there is nothing to compute: the request gets only the
    // date and version headers.
    if (config.skip_signature || !sas.empty()) {
      r.authorize = [](http::Request& req) -> Result<void> {
        req.headers.emplace_back("x-ms-date", http_date());
        req.headers.emplace_back("x-ms-version", std::string(kApiVersion));
        return {};
      };
      return r;
    }
    // The callback captures `this`, so the request must be sent while this Core is alive. It reads
    // req.headers when invoked. Headers the caller adds after request() returns, such as
    // x-ms-range, if-match or the token header, are therefore part of the signature.
    r.authorize = [this, url_path, query = std::move(query)](http::Request& req) -> Result<void> {
      req.headers.emplace_back("x-ms-date", http_date());
      req.headers.emplace_back("x-ms-version", std::string(kApiVersion));
      // A copy is signed, so the content-length added below affects only the signature and is not
      // appended to the sent headers.
      http::Headers signed_headers = req.headers;
      if (req.method == "PUT" || req.method == "POST") {
        // The signed length comes from the body. string_to_sign turns "0" into an empty line, so a
        // PUT with an empty body signs a blank content-length.
        signed_headers.emplace_back("content-length", std::to_string(req.body.size()));
      }
      SignedRequest s{req.method, url_path, &signed_headers, &query};
      auto auth = shared_key_authorization(config.account, config.account_key, s);
      // The account key was already checked as base64 in create; this branch reports a decode
      // failure at signing time without echoing the key.
      if (!auth) return err(invalid("Azure credentials: " + auth.error()));
      req.headers.emplace_back("authorization", std::move(*auth));
      return {};
    };
    return r;
  }

  // The service's error code header; nothing of the body.
  static std::string error_code(const http::Response& resp) {
    auto code = resp.header("x-ms-error-code");
    return code ? detail::short_code(*code) : std::string();
  }

  Result<http::Response> send(http::Request r) const { return client->send_ok(std::move(r), &Core::error_code); }

  // ---- conditional writes ----

  static std::string token_header() { return "x-ms-meta-" + std::string(detail::kWriteTokenKey); }

  // The headers that make Put Blob or Put Block List conditional, with this
  // write's token.
  static void add_condition(http::Headers& headers, const Precondition& cond, const std::string& token) {
    // An unconditional write gets neither the token header nor any If- header; put_if passes it an
    // empty token.
    if (cond.is_none()) return;
    // The token is stored as user metadata on the blob, so a later HEAD can show whether the blob
    // now holds this write.
    headers.emplace_back(token_header(), token);
    if (cond.kind == Precondition::Kind::Absent) headers.emplace_back("if-none-match", "*");
    if (cond.kind == Precondition::Kind::Version) headers.emplace_back("if-match", cond.version);
  }

  // Whether a failing answer says the condition did not hold: 412
  // ConditionNotMet, 409 BlobAlreadyExists, or for a named version the blob
  // missing.
  static bool refused(const http::Response& resp, const Precondition& cond) {
    // With no condition, a failing answer is never a refusal and goes back to the caller as a
    // status error.
    if (cond.is_none()) return false;
    std::string code = error_code(resp);
    if (resp.status == 412 || (resp.status == 409 && code == "BlobAlreadyExists")) return true;
    // A 404 counts only for a Version condition: If-Match on a blob that no longer exists. For
    // Absent, a 404 is an ordinary error.
    return resp.status == 404 && code == "BlobNotFound" && cond.kind == Precondition::Kind::Version;
  }

  // Sends a conditional write: its ETag, or the settled refusal.
  Result<std::string> send_write(const http::Request& req, const ObjectPath& path, const Precondition& cond,
                                 const std::string& token) const {
    // client->send hands back failing answers as responses rather than errors, so their status and
    // error code can be checked for a refusal.
    auto resp = client->send(req);
    if (!resp) return std::unexpected(resp.error());
    // The ETag of a successful write becomes its version; it is empty if the header is absent.
    if (resp->ok()) return std::string(resp->header("etag").value_or(""));
    if (!refused(*resp, cond)) return std::unexpected(http::status_error(req, *resp, error_code(*resp)));
    // settle_refused gets the path, the condition, this write's token and a HEAD callback that
    // returns the blob's stored token and current ETag. From these it decides what the refused
    // write returns.
    return detail::settle_refused(path.as_string(), cond, token,
                                  [&]() -> Result<std::pair<std::string, std::string>> {
                                    auto h = send(request("HEAD", path.as_string(), {}, "head", path.as_string()));
                                    if (!h) return std::unexpected(h.error());
                                    // Blob metadata comes back as x-ms-meta-* headers, which is
                                    // why token_header() also names the header to read.
                                    return std::pair(std::string(h->header(token_header()).value_or("")),
                                                     std::string(h->header("etag").value_or("")));
                                  });
  }
};

// ---------------------------------------------------------------- creation

Result<std::shared_ptr<AzureStore>> AzureStore::create(AzureConfig config, http::ClientOptions options) {
  // The emulator defaults fill only empty fields, so explicit settings win. A default key is set
  // only when no SAS token is given. Plain http is allowed because the emulator endpoint is http.
  if (config.use_emulator) {
    if (config.account.empty()) config.account = kEmulatorAccount;
    if (config.account_key.empty() && config.sas_token.empty()) config.account_key = kEmulatorKey;
    if (config.endpoint.empty()) config.endpoint = kEmulatorEndpoint;
    options.allow_http = true;
  }
  if (config.account.empty()) return err(invalid("an Azure store needs an account name"));
  // The container becomes a single URL path segment, so an empty name or one containing "/" is
  // refused.
  if (config.container.empty() || config.container.find('/') != std::string::npos) {
    return err(invalid("an Azure store needs a container name without \"/\""));
  }
  auto core = std::make_shared<Core>();
  // With skip_signature, neither the key nor the SAS token is checked or used.
  if (!config.skip_signature) {
    if (!config.sas_token.empty()) {
      auto sas = parse_sas(config.sas_token);
      if (!sas) return err(invalid("Azure credentials: " + sas.error()));
      // SAS credentials take priority: if a token is given, the account key is ignored.
      core->sas = std::move(*sas);
    } else if (config.account_key.empty()) {
      return err(invalid("no Azure credentials: set account_key or sas_key, or skip_signature for a public "
                         "container"));
    } else if (!crypto::base64_decode(config.account_key)) {
      return err(invalid("Azure credentials: the account key is not valid base64"));
    }
  }
  std::string endpoint = config.endpoint;
  if (endpoint.empty()) endpoint = "https://" + config.account + ".blob.core.windows.net";
  while (endpoint.ends_with('/')) endpoint.pop_back();
  size_t sep = endpoint.find("://");
  if (sep == std::string::npos || !(endpoint.starts_with("https://") || endpoint.starts_with("http://"))) {
    return err(invalid("Azure endpoint is not an http(s) URL: " + detail::escaped(endpoint)));
  }
  size_t slash = endpoint.find('/', sep + 3);
  core->origin = endpoint.substr(0, slash);
  std::string base_path = slash == std::string::npos ? "" : endpoint.substr(slash);
  // The emulator serves every account from one host, so without an explicit path the account
  // becomes the first path segment: container_path is "/<account>/<container>".
  if (config.use_emulator && base_path.empty()) base_path = "/" + http::url_encode(config.account, false);
  core->container_path = base_path + "/" + http::url_encode(config.container, false);
  auto client = http::Client::create(std::move(options));
  if (!client) return err(client.error());
  core->client = std::move(*client);
  // config is moved last because the lines above still read from it.
  core->config = std::move(config);
  // The constructor is private, so the store is built with new instead of make_shared.
  return std::shared_ptr<AzureStore>(new AzureStore(std::move(core)));
}

Result<std::shared_ptr<ObjectStore>> AzureStore::from_config(const StoreConfig& config,
                                                             const http::ClientOptions& options) {
  AzureConfig c;
  for (const auto& [key, value] : config) {
    std::string k = key;
    // The longer prefix is tested first. "azure_storage_account_name" also starts with "azure_",
    // and stripping 6 characters would leave "storage_account_name", which is an unknown key.
    if (k.starts_with("azure_storage_")) k = k.substr(14);
    else if (k.starts_with("azure_")) k = k.substr(6);
    if (k == "account_name") {
      c.account = value;
    } else if (k == "container_name") {
      c.container = value;
    } else if (k == "account_key" || k == "access_key" || k == "master_key") {
      c.account_key = value;
    } else if (k == "sas_key" || k == "sas_token") {
      c.sas_token = value;
    } else if (k == "endpoint") {
      c.endpoint = value;
    } else if (k == "use_emulator" || k == "skip_signature") {
      // The original, unstripped key is passed so an error names the key the user actually wrote.
      auto b = parse_bool(key, value);
      if (!b) return err(b.error());
      (k == "use_emulator" ? c.use_emulator : c.skip_signature) = *b;
    } else {
      // Any unrecognised key fails the whole configuration, so a misspelled setting cannot be
      // silently ignored.
      return err(invalid("unknown configuration key for an azure store: \"" + detail::escaped(key) + "\""));
    }
  }
  auto s = create(std::move(c), options);
  if (!s) return err(s.error());
  return std::shared_ptr<ObjectStore>(std::move(*s));
}

std::string AzureStore::describe() const {
  return "AzureStore(" + core_->config.account + "/" + core_->config.container + ", " + core_->origin + ")";
}

const http::Client& AzureStore::client() const { return *core_->client; }

// ---------------------------------------------------------------- reads

Result<Bytes> AzureStore::get(const ObjectPath& path) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  // send turns a failing status into an error tagged with the x-ms-error-code value, so only
  // successful bodies are returned.
  auto resp = core_->send(core_->request("GET", path.as_string(), {}, "get", path.as_string()));
  if (!resp) return err(resp.error());
  return std::move(resp->body);
}

Result<ObjectMeta> AzureStore::head(const ObjectPath& path) const {
  auto m = head_versioned(path);
  if (!m) return err(m.error());
  return std::move(m->meta);
}

Result<VersionedMeta> AzureStore::head_versioned(const ObjectPath& path) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  auto resp = core_->send(core_->request("HEAD", path.as_string(), {}, "head", path.as_string()));
  if (!resp) return err(resp.error());
  auto len = resp->header("content-length");
  auto n = len ? detail::parse_u64(*len) : std::nullopt;
  // A missing or unparsable length is a malformed answer rather than a size of zero.
  if (!n) return err(detail::malformed("head", path.as_string(), "no content-length"));
  return VersionedMeta{ObjectMeta{path, *n}, std::string(resp->header("etag").value_or(""))};
}

Result<Bytes> AzureStore::get_range(const ObjectPath& path, uint64_t start, uint64_t end) const {
  auto r = get_range_versioned(path, start, end);
  if (!r) return err(r.error());
  return std::move(r->data);
}

Result<VersionedBytes> AzureStore::get_range_versioned(const ObjectPath& path, uint64_t start, uint64_t end) const {
  std::string version;
  // `version` is overwritten by each answer the range callback receives, so it ends up holding the
  // ETag of the last range fetched.
  auto data = detail::ranged_get(
      path, start, end,
      [&](uint64_t first, uint64_t last) {
        auto req = core_->request("GET", path.as_string(), {}, "get_range", path.as_string());
        // The range goes in x-ms-range, not Range. Both bounds are inclusive: first 0, last 99
        // asks for 100 bytes.
        req.headers.emplace_back("x-ms-range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
        // client->send is used instead of Core::send, so ranged_get sees failing answers itself
        // and turns them into errors with the next callback.
        auto resp = core_->client->send(std::move(req));
        if (resp) version = std::string(resp->header("etag").value_or(""));
        return resp;
      },
      [&](const http::Response& resp) {
        // A request is built here only so status_error can name the method, operation and path.
        return http::status_error(core_->request("GET", path.as_string(), {}, "get_range", path.as_string()),
                                  resp, Core::error_code(resp));
      },
      [&]() -> Result<uint64_t> {
        // This callback supplies the object's size from a HEAD whenever ranged_get asks for it.
        auto m = head(path);
        if (!m) return err(m.error());
        return m->size;
      });
  if (!data) return err(data.error());
  return VersionedBytes{std::move(*data), std::move(version)};
}

// ---------------------------------------------------------------- writes

Result<void> AzureStore::put(const ObjectPath& path, Bytes data) const {
  auto r = put_if(path, std::move(data), Precondition::none());
  if (!r) return err(r.error());
  return {};
}

bool AzureStore::atomic_conditions() const { return true; }

Result<std::string> AzureStore::put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  // An empty version cannot be sent as If-Match, so the generic ObjectStore check handles it.
  if (cond.kind == Precondition::Kind::Version && cond.version.empty()) {
    return ObjectStore::put_if(path, std::move(data), cond);
  }
  auto req = core_->request("PUT", path.as_string(), {}, "put", path.as_string());
  // Put Blob needs the blob type. The body replaces the whole blob in one request.
  req.headers.emplace_back("x-ms-blob-type", "BlockBlob");
  req.headers.emplace_back("content-type", "application/octet-stream");
  // Only conditional writes get a fresh token; send_write and add_condition ignore the empty one.
  std::string token = cond.is_none() ? std::string() : detail::write_token();
  Core::add_condition(req.headers, cond, token);
  req.body = std::move(data);
  return core_->send_write(req, path, cond, token);
}

Result<std::optional<std::string>> AzureStore::put_file_if(const ObjectPath& path, int, uint64_t, bool,
                                                           const Precondition&) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  // Only the path is checked; an empty optional tells the caller to upload the file itself.
  return std::optional<std::string>();
}

Result<std::string> AzureStore::version_of(const ObjectPath& path) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  auto resp = core_->send(core_->request("HEAD", path.as_string(), {}, "head", path.as_string()));
  if (!resp) return err(resp.error());
  return std::string(resp->header("etag").value_or(""));
}

Result<VersionedBytes> AzureStore::get_versioned(const ObjectPath& path) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  auto resp = core_->send(core_->request("GET", path.as_string(), {}, "get", path.as_string()));
  if (!resp) return err(resp.error());
  return VersionedBytes{std::move(resp->body), std::string(resp->header("etag").value_or(""))};
}

Result<void> AzureStore::delete_object(const ObjectPath& path) const {
  // The Result<void> from the path check is returned unchanged, since it already has the right
  // type.
  if (auto r = detail::require_object_path(path); !r) return r;
  return detail::delete_request(*core_->client, core_->request("DELETE", path.as_string(), {}, "delete", path.as_string()),
                                &Core::error_code);
}

namespace {

// Blocks go up in parallel; the block list commits them. Uncommitted blocks
// are never visible and the service drops them after a week, so abort only
// forgets them.
class AzureUpload final : public MultipartUpload {
 public:
  // The service keeps at most this many blocks per blob.
  static constexpr uint64_t kMaxBlocks = 50000;

  // Each upload draws its own tag, so its block ids differ from those of any other upload to the
  // same blob.
  AzureUpload(std::shared_ptr<AzureStore::Core> core, ObjectPath path, Precondition cond)
      : core_(std::move(core)), path_(std::move(path)), tag_(upload_tag()), cond_(std::move(cond)) {}

  // The byte offset is ignored: a block is identified only by its index, and order comes from the
  // block list at commit.
  Result<void> put_part(uint64_t index, uint64_t, Bytes data) override {
    if (done_.load()) return err(ObjectStoreError::other("multipart upload already finished"));
    // Indexes 0 to 49999 are allowed, which also keeps block_id's 12-digit padding valid.
    if (index >= kMaxBlocks) {
      return err(ObjectStoreError::network(ErrorKind::Invalid, "put_part " + path_.as_string() +
                                                                   ": more than 50000 blocks"));
    }
    auto req = core_->request("PUT", path_.as_string(), {{"comp", "block"}, {"blockid", block_id(tag_, index)}},
                              "put_part", path_.as_string());
    req.body = std::move(data);
    auto resp = core_->send(std::move(req));
    if (!resp) return err(resp.error());
    // The lock is taken only after the network call, so parts sent from different threads upload
    // in parallel and serialise only on this bookkeeping.
    std::lock_guard lock(mu_);
    // staged_ grows to index + 1, and the gaps stay false until their parts arrive.
    if (staged_.size() <= index) staged_.resize(index + 1);
    staged_[index] = true;
    return {};
  }

  Result<void> complete(uint64_t part_count, uint64_t) override {
    // exchange marks the upload done before checking anything. A second complete, a complete after
    // abort, or a retry after a failed commit all fail here.
    if (done_.exchange(true)) return err(ObjectStoreError::other("multipart upload already finished"));
    {
      std::lock_guard lock(mu_);
      // Every index below part_count must be staged, and none beyond it. Example: part_count 3
      // with staged [true, false, true] fails; so do four staged entries.
      if (staged_.size() != part_count || std::find(staged_.begin(), staged_.end(), false) != staged_.end()) {
        return err(ObjectStoreError::other("multipart upload of " + path_.as_string() + ": parts missing"));
      }
    }
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    // Latest tells the service to use the most recently uploaded block with that id. The list
    // order is the order of bytes in the committed blob.
    for (uint64_t i = 0; i < part_count; ++i) body += "<Latest>" + block_id(tag_, i) + "</Latest>";
    body += "</BlockList>";
    auto req = core_->request("PUT", path_.as_string(), {{"comp", "blocklist"}}, "complete_multipart",
                              path_.as_string());
    req.headers.emplace_back("content-type", "application/xml");
    std::string token = cond_.is_none() ? std::string() : detail::write_token();
    // The condition is checked only when the list commits; staged blocks change nothing visible.
    AzureStore::Core::add_condition(req.headers, cond_, token);
    req.body = Bytes::copy_from(body);
    auto made = core_->send_write(req, path_, cond_, token);
    if (!made) return err(made.error());
    // The ETag of the committed blob is kept for version().
    version_ = std::move(*made);
    return {};
  }

  std::string version() const override { return version_; }

  Result<void> abort() override {
    // No request is sent; later put_part and complete calls fail on done_.
    done_.store(true);
    return {};
  }

 private:
  std::shared_ptr<AzureStore::Core> core_;
  ObjectPath path_;
  std::string tag_;
  Precondition cond_;
  std::string version_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  // Guarded by mu_, because put_part may run on several threads at once.
  std::vector<bool> staged_;
};

}  // namespace

Result<std::unique_ptr<MultipartUpload>> AzureStore::put_multipart(const ObjectPath& path) const {
  return put_multipart_if(path, Precondition::none());
}

Result<std::unique_ptr<MultipartUpload>> AzureStore::put_multipart_if(const ObjectPath& path,
                                                                      const Precondition& cond) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  // As in put_if, an empty version goes to the generic ObjectStore path.
  if (cond.kind == Precondition::Kind::Version && cond.version.empty()) {
    return ObjectStore::put_multipart_if(path, cond);
  }
  return std::make_unique<AzureUpload>(core_, path, cond);
}

// ---------------------------------------------------------------- listings

static Result<ListResult> list_pages(const AzureStore::Core& core, const ObjectPath& prefix, bool delimited) {
  detail::Listing out;
  // A trailing "/" is added so prefix "a/b" matches "a/b/x" but not "a/bc".
  std::string key_prefix = prefix.empty() ? "" : prefix.as_string() + "/";
  std::string op = delimited ? "list_with_delimiter" : "list";
  std::string marker;
  std::unordered_set<std::string> seen;
  for (;;) {
    Pairs q = {{"restype", "container"}, {"comp", "list"}, {"maxresults", std::to_string(core.config.list_page_size)}};
    if (!key_prefix.empty()) q.emplace_back("prefix", key_prefix);
    if (delimited) q.emplace_back("delimiter", "/");
    if (!marker.empty()) q.emplace_back("marker", marker);
    // An empty blob name addresses the container URL itself, which List Blobs needs.
    auto req = core.request("GET", "", std::move(q), op, prefix.as_string());
    // Each listing page is capped at kMaxDocumentBytes before parsing.
    req.max_response_bytes = detail::kMaxDocumentBytes;
    auto resp = core.send(std::move(req));
    if (!resp) return err(resp.error());
    auto page = listings::parse_azure_list(resp->body.view());
    if (!page) return err(detail::malformed(op, prefix.as_string(), page.error()));
    // Each page is merged into the running listing before the next marker is checked.
    out.add(*page, "");
    // An empty NextMarker is the only normal end of the loop.
    if (page->next.empty()) break;
    // A marker seen before (the last one too) would go round the same pages for ever.
    if (!seen.insert(page->next).second) return err(detail::malformed(op, prefix.as_string(), "markers in a cycle"));
    marker = std::move(page->next);
  }
  auto listed = std::move(out).finish();
  detail::keep_below(prefix, delimited, listed.objects, listed.common_prefixes);
  return listed;
}

Result<std::vector<ObjectMeta>> AzureStore::list(const ObjectPath& prefix) const {
  auto r = list_pages(*core_, prefix, false);
  if (!r) return err(r.error());
  return std::move(r->objects);
}

Result<ListResult> AzureStore::list_with_delimiter(const ObjectPath& prefix) const {
  return list_pages(*core_, prefix, true);
}

}  // namespace platform::object_store::azure
