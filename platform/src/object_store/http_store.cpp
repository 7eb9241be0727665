/*
 * Maps object store operations onto plain HTTP and WebDAV under one base URL. Reads are GET or
 * HEAD, writes are PUT, listings are depth-1 PROPFIND requests, and missing parent collections are
 * made with MKCOL. HttpStore and each multipart upload share one Core, which holds the base URL,
 * its decoded path and the http::Client. Core builds each request, turns non-2xx answers into
 * errors, and runs conditional writes by reading the ETag with HEAD before sending If-Match or
 * If-None-Match. Core's webdav flag is shared by every caller; once the server refuses a PROPFIND
 * for head, later heads go straight to HEAD.
 */
#include "platform/src/object_store/http_store.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/src/object_store/crypto.hpp"
#include "platform/src/object_store/internal.hpp"
#include "platform/src/object_store/remote.hpp"

namespace platform::object_store::http_store {

using detail::err;

namespace {

// Every error made with this helper has the Invalid kind, so send never retries it.
ObjectStoreError invalid(std::string text) { return ObjectStoreError::network(ErrorKind::Invalid, std::move(text)); }

// Only resourcetype and getcontentlength are asked for, which is enough to tell collections from
// objects and to size the objects.
constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
    "<D:resourcetype/><D:getcontentlength/></D:prop></D:propfind>";


}  // namespace

struct HttpStore::Core {
  std::string base;       // the base URL without a trailing "/"
  std::string base_path;  // its decoded path, ending in "/"
  std::shared_ptr<http::Client> client;

  std::string url(const std::string& path) const { return base + "/" + http::url_encode(path, true); }

  http::Request request(std::string method, const std::string& path, std::string op) const {
    http::Request r;
    r.method = std::move(method);
    r.url = url(path);
    r.operation = std::move(op);
    // Carrying the path lets status_error turn a 404 into "object not found: <path>".
    r.path = path;
    return r;
  }

  // The error for a failing answer about an object. Objects never redirect
  // here (redirects are not followed): a redirect is a collection, not an
  // object.
  static ObjectStoreError answer_error(const http::Request& req, const http::Response& resp) {
    // A 3xx answer means the path names a collection, so it is reported as NotFound rather than as
    // an HTTP error.
    if (resp.status >= 300 && resp.status < 400) return ObjectStoreError::not_found(req.path);
    return http::status_error(req, resp);
  }

  Result<http::Response> send(const http::Request& r) const {
    // Only a 2xx answer reaches the caller; every other status becomes answer_error.
    auto resp = client->send(r);
    if (!resp) return err(resp.error());
    if (!resp->ok()) return err(answer_error(r, *resp));
    return resp;
  }

  // Cleared once the server refuses PROPFIND; HEAD serves from then on.
  mutable std::atomic<bool> webdav{true};

  // Makes the collections above `path`, outermost first.
  Result<void> make_parents(const ObjectPath& path) const {
    // For "a/b/c" this sends MKCOL "a/" and then "a/b/"; the last segment is the object itself.
    std::string dir;
    auto segments = path.segments();
    // The last segment is skipped, so a single-segment path makes no collections.
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
      dir += (dir.empty() ? "" : "/") + std::string(segments[i]);
      auto req = request("MKCOL", dir, "put");
      // A trailing slash is added because collections are addressed with one.
      req.url += "/";
      auto resp = client->send(req);
      if (!resp) return err(resp.error());
      // 405: the collection exists already.
      if (!resp->ok() && resp->status != 405) return err(http::status_error(req, *resp));
    }
    return {};
  }

  Result<void> put(const ObjectPath& path, const Bytes& data, std::string_view op) const {
    // This is an unconditional write, and its ETag is dropped.
    auto r = put_if(path, data, Precondition::none(), op);
    if (!r) return err(r.error());
    return {};
  }

  // The ETag of the object at `path` ("" when the server gives none).
  Result<std::string> version_of(const ObjectPath& path) const {
    // Going through Core::send turns a 404 into a NotFound error, which put_if reads as "no object
    // there".
    auto resp = send(request("HEAD", path.as_string(), "head"));
    if (!resp) return err(resp.error());
    return std::string(resp->header("etag").value_or(""));
  }

  // A PUT with If-None-Match: * or If-Match: <ETag>. Servers may ignore
  // these headers, so the condition is checked first as well (which catches
  // all but a write racing this one there). A weak ETag is never equal to
  // anything under If-Match: it is compared by that check only.
  Result<std::string> put_if(const ObjectPath& path, const Bytes& data, const Precondition& cond,
                             std::string_view op) const {
    // The pre-check reads the current ETag, or nullopt when there is no object, and
    // condition_holds decides. Any other error ends the write before anything is sent.
    if (auto r = detail::require_object_path(path); !r) return err(r.error());
    const bool absent = cond.kind == Precondition::Kind::Absent;
    if (!cond.is_none()) {
      auto now = version_of(path);
      if (!now && !now.error().is_not_found()) return err(now.error());
      auto holds = detail::condition_holds(now ? std::optional<std::string>(std::move(*now)) : std::nullopt, cond,
                                           path.as_string());
      if (!holds) return err(holds.error());
    }
    // The request is built by a lambda so the same PUT can be sent again after MKCOL, and rebuilt
    // for the error text.
    auto make = [&] {
      auto req = request("PUT", path.as_string(), std::string(op));
      req.headers.emplace_back("content-type", "application/octet-stream");
      if (absent) req.headers.emplace_back("if-none-match", "*");
      // If-Match is sent only for a non-empty, strong version; "W/\"x\"" relies on the pre-check
      // alone.
      if (cond.kind == Precondition::Kind::Version && !cond.version.empty() && !cond.version.starts_with("W/")) {
        req.headers.emplace_back("if-match", cond.version);
      }
      req.body = data;
      return req;
    };
    auto resp = client->send(make());
    if (!resp) return err(resp.error());
    // WebDAV servers answer 409 when a parent collection is missing.
    if (resp->status == 409) {
      if (auto m = make_parents(path); !m) return err(m.error());
      resp = client->send(make());
      if (!resp) return err(resp.error());
    }
    // Requests here keep idempotent set to true, so the client may resend a PUT whose first try
    // already landed, and that resend meets its own object with 412. Comparing the bytes stored
    // there tells that case from a real conflict.
    if (resp->status == 412 && !cond.is_none()) {
      // No user metadata here: the object there is this write's when it
      // holds exactly these bytes.
      auto there = client->send(request("GET", path.as_string(), std::string(op)));
      if (!there) return err(there.error());
      if (there->ok() && there->body.view() == data.view()) return std::string(there->header("etag").value_or(""));
      // absent picks the conflict kind: the object existed when it should not have, or its version
      // did not match.
      return err(ObjectStoreError::conflict(path.as_string(), absent));
    }
    if (!resp->ok()) return err(http::status_error(make(), *resp));
    return std::string(resp->header("etag").value_or(""));
  }

  // The entries of one collection (not the collection itself), relative to
  // the base; nullopt-free: a missing collection lists nothing.
  Result<std::vector<listings::DavEntry>> propfind(const std::string& dir, std::string_view op,
                                                   std::string_view shown) const {
    http::Request req;
    req.method = "PROPFIND";
    // The empty directory lists the base itself as base + "/"; any other directory gets a trailing
    // slash.
    req.url = base + "/" + (dir.empty() ? "" : http::url_encode(dir, true) + "/");
    req.operation = std::string(op);
    req.path = std::string(shown);
    req.headers = {{"depth", "1"}, {"content-type", "application/xml"}};
    req.body = Bytes::copy_from(kPropfindBody);
    req.max_response_bytes = detail::kMaxDocumentBytes;
    auto resp = client->send(req);
    if (!resp) return err(resp.error());
    // A 404 means a missing collection, which lists as empty rather than failing.
    if (resp->status == 404) return std::vector<listings::DavEntry>{};
    // A 405 or 501, or a success other than 207 Multi-Status, means the server does not speak
    // PROPFIND; a plain web server that returns 200 with a page is caught here.
    if (resp->status == 405 || resp->status == 501 || (resp->ok() && resp->status != 207)) {
      return err(invalid(std::string(op) + " " + detail::escaped(shown) +
                         ": the server does not list (no WebDAV PROPFIND)"));
    }
    if (!resp->ok()) return err(http::status_error(req, *resp));
    auto entries = listings::parse_propfind(resp->body.view());
    if (!entries) return err(detail::malformed(op, shown, entries.error()));
    return answer::relative_entries(std::move(*entries), base_path, dir);
  }
};

namespace answer {

std::vector<listings::DavEntry> relative_entries(std::vector<listings::DavEntry> entries,
                                                 std::string_view base_path, std::string_view dir) {
  std::vector<listings::DavEntry> out;
  // self is the listed collection's own href. With base_path "/d/" and dir "x", self is "/d/x/",
  // and an entry "/d/x" or "/d/x/" is dropped.
  std::string self = std::string(base_path) + (dir.empty() ? "" : std::string(dir) + "/");
  for (auto& e : entries) {
    std::string p = e.path;
    if (p == self || p + "/" == self) continue;
    // Entries outside the base path are dropped. "/d/x/y/" becomes "x/y" once the base path and
    // the trailing slash are removed.
    if (!p.starts_with(base_path)) continue;
    p.erase(0, base_path.size());
    if (p.ends_with('/')) p.pop_back();
    e.path = std::move(p);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace answer

// ---------------------------------------------------------------- creation

Result<std::shared_ptr<HttpStore>> HttpStore::create(std::string url, http::ClientOptions options) {
  // A query or fragment is refused because object paths are appended straight onto the URL.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return err(invalid("an HTTP store needs an http(s) URL"));
  }
  if (url.find_first_of("?#") != std::string::npos) {
    return err(invalid("an HTTP store URL has no query or fragment"));
  }
  while (url.ends_with('/')) url.pop_back();
  auto core = std::make_shared<Core>();
  size_t slash = url.find('/', url.find("://") + 3);
  // The decoded path, ending in "/", is the prefix relative_entries removes from each href.
  core->base_path = crypto::percent_decode(slash == std::string::npos ? "" : url.substr(slash)) + "/";
  core->base = std::move(url);
  auto client = http::Client::create(std::move(options));
  if (!client) return err(client.error());
  core->client = std::move(*client);
  return std::shared_ptr<HttpStore>(new HttpStore(std::move(core)));
}

Result<std::shared_ptr<ObjectStore>> HttpStore::from_config(const StoreConfig& config,
                                                            const http::ClientOptions& options) {
  std::string url;
  // Only the key "url" is accepted. A config without it passes an empty URL, which create refuses
  // as not an http(s) URL.
  for (const auto& [key, value] : config) {
    if (key == "url") {
      url = value;
    } else {
      return err(invalid("unknown configuration key for an http store: \"" + detail::escaped(key) + "\""));
    }
  }
  auto s = create(std::move(url), options);
  if (!s) return err(s.error());
  return std::shared_ptr<ObjectStore>(std::move(*s));
}

std::string HttpStore::describe() const {
  // The URL's user information, if any, stays out of messages.
  std::string shown = core_->base;
  size_t start = shown.find("://") + 3;
  size_t at = shown.find('@', start);
  if (at != std::string::npos && at < shown.find('/', start)) shown.erase(start, at + 1 - start);
  return "HttpStore(" + shown + ")";
}

const http::Client& HttpStore::client() const { return *core_->client; }

// ---------------------------------------------------------------- reads

Result<Bytes> HttpStore::get(const ObjectPath& path) const {
  auto got = get_versioned(path);
  if (!got) return err(got.error());
  return std::move(got->data);
}

Result<ObjectMeta> HttpStore::head(const ObjectPath& path) const {
  auto m = head_versioned(path);
  if (!m) return err(m.error());
  return std::move(m->meta);
}

// A PROPFIND answer names no version (its getetag need not be the ETag
// header's text): "" then.
Result<VersionedMeta> HttpStore::head_versioned(const ObjectPath& path) const {
  // PROPFIND at depth 0 is tried while the store's webdav flag is set. A 207 must hold exactly one
  // entry: a collection is NotFound, and a sized object is returned with an empty version. An
  // unsized object falls through to HEAD. A 404 is NotFound. A 405, 501, 400 or 403 clears the
  // flag for the store's lifetime and falls through to HEAD. Any other answer is an error.
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  if (core_->webdav.load()) {
    // A WebDAV server tells objects from collections, which HEAD may not.
    auto req = core_->request("PROPFIND", path.as_string(), "head");
    req.headers = {{"depth", "0"}, {"content-type", "application/xml"}};
    req.body = Bytes::copy_from(kPropfindBody);
    req.max_response_bytes = detail::kMaxDocumentBytes;
    auto resp = core_->client->send(req);
    if (!resp) return err(resp.error());
    if (resp->status == 207) {
      auto entries = listings::parse_propfind(resp->body.view());
      if (!entries || entries->size() != 1) return err(detail::malformed("head", path.as_string(), "PROPFIND answer"));
      if ((*entries)[0].collection) return err(ObjectStoreError::not_found(path.as_string()));
      if ((*entries)[0].sized) return VersionedMeta{ObjectMeta{path, (*entries)[0].size}, std::string()};
      // No length given: HEAD tells it.
    } else {
      if (resp->status == 404) return err(ObjectStoreError::not_found(path.as_string()));
      if (resp->status != 405 && resp->status != 501 && resp->status != 400 && resp->status != 403) {
        return err(Core::answer_error(req, *resp));
      }
      core_->webdav.store(false);
    }
  }
  return head_request(path);
}

Result<VersionedMeta> HttpStore::head_request(const ObjectPath& path) const {
  // A HEAD answer must carry a parseable Content-Length, while the ETag is optional and becomes
  // "".
  auto resp = core_->send(core_->request("HEAD", path.as_string(), "head"));
  if (!resp) return err(resp.error());
  auto len = resp->header("content-length");
  auto n = len ? detail::parse_u64(*len) : std::nullopt;
  if (!n) return err(detail::malformed("head", path.as_string(), "no content-length"));
  return VersionedMeta{ObjectMeta{path, *n}, std::string(resp->header("etag").value_or(""))};
}

Result<Bytes> HttpStore::get_range(const ObjectPath& path, uint64_t start, uint64_t end) const {
  auto r = get_range_versioned(path, start, end);
  if (!r) return err(r.error());
  return std::move(r->data);
}

Result<VersionedBytes> HttpStore::get_range_versioned(const ObjectPath& path, uint64_t start, uint64_t end) const {
  std::string version;
  auto data = detail::ranged_get(
      path, start, end,
      [&](uint64_t first, uint64_t last) {
        auto req = core_->request("GET", path.as_string(), "get_range");
        // HTTP byte ranges include both ends, so first 0 and last 99 ask for 100 bytes.
        req.headers.emplace_back("range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
        auto resp = core_->client->send(std::move(req));
        // version keeps the ETag of the last ranged answer, or "" when there is none.
        if (resp) version = std::string(resp->header("etag").value_or(""));
        return resp;
      },
      [&](const http::Response& resp) { return Core::answer_error(core_->request("GET", path.as_string(), "get_range"), resp); },
      [&]() -> Result<uint64_t> {
        auto m = head(path);
        if (!m) return err(m.error());
        return m->size;
      });
  if (!data) return err(data.error());
  return VersionedBytes{std::move(*data), std::move(version)};
}

// ---------------------------------------------------------------- writes

Result<void> HttpStore::put(const ObjectPath& path, Bytes data) const {
  return core_->put(path, data, "put");
}

Result<std::string> HttpStore::put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const {
  return core_->put_if(path, data, cond, "put");
}

Result<std::optional<std::string>> HttpStore::put_file_if(const ObjectPath& path, int, uint64_t, bool,
                                                          const Precondition&) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  return std::optional<std::string>();
}

Result<std::string> HttpStore::version_of(const ObjectPath& path) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  return core_->version_of(path);
}

Result<VersionedBytes> HttpStore::get_versioned(const ObjectPath& path) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  // The whole body is read into memory, with no size cap beyond the client's.
  auto resp = core_->send(core_->request("GET", path.as_string(), "get"));
  if (!resp) return err(resp.error());
  return VersionedBytes{std::move(resp->body), std::string(resp->header("etag").value_or(""))};
}

Result<void> HttpStore::delete_object(const ObjectPath& path) const {
  // A path check failure comes back as it is, before any request is made.
  if (auto r = detail::require_object_path(path); !r) return r;
  return detail::delete_request(*core_->client, core_->request("DELETE", path.as_string(), "delete"));
}

namespace {

// HTTP has no uploads in parts: they are written at their offsets into an
// anonymous temporary file (not memory), which complete maps and sends as
// one PUT. Nothing reaches the server before complete.
class HttpUpload final : public MultipartUpload {
 public:
  // The upload owns fd and closes it in its destructor. It shares core with the store, so it keeps
  // working after the HttpStore handle is gone.
  HttpUpload(std::shared_ptr<HttpStore::Core> core, ObjectPath path, int fd, Precondition cond)
      : core_(std::move(core)), path_(std::move(path)), fd_(fd), cond_(std::move(cond)) {}
  ~HttpUpload() override { ::close(fd_); }

  Result<void> put_part(uint64_t index, uint64_t offset, Bytes data) override {
    {
      std::lock_guard lock(mu_);
      if (done_) return err(ObjectStoreError::other("multipart upload already finished"));
      // written_ grows under the lock, but pwrite runs outside it, so parts can be written
      // concurrently at their own offsets.
      if (written_.size() <= index) written_.resize(index + 1);
    }
    for (size_t at = 0; at < data.size();) {
      ssize_t n = ::pwrite(fd_, data.data() + at, data.size() - at, static_cast<off_t>(offset + at));
      // The loop also handles short writes: the remaining bytes are written at offset + at.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return err(ObjectStoreError::io("put_part", path_.as_string(), std::error_code(errno, std::generic_category())));
      at += static_cast<size_t>(n);
    }
    std::lock_guard lock(mu_);
    // A part is marked only after all of its bytes are written, so a failed write leaves it
    // missing and complete refuses.
    written_[index] = true;
    return {};
  }

  Result<void> complete(uint64_t part_count, uint64_t total_size) override {
    {
      std::lock_guard lock(mu_);
      if (done_) return err(ObjectStoreError::other("multipart upload already finished"));
      // done_ is set before the checks, so even a failed complete ends the upload; later put_part
      // and complete calls fail.
      done_ = true;
      // With part_count 3 and parts 0 and 2 written, written_ is [true, false, true] and the
      // upload is refused.
      if (written_.size() != part_count || std::find(written_.begin(), written_.end(), false) != written_.end()) {
        return err(ObjectStoreError::other("multipart upload of " + path_.as_string() + ": parts missing"));
      }
    }
    struct stat st{};
    // The file's size must equal total_size; overlapping parts, or a gap at the end, leave it
    // different.
    if (::fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) != total_size) {
      return err(ObjectStoreError::other("multipart upload of " + path_.as_string() + ": size mismatch"));
    }
    Bytes body;
    // An empty upload skips mmap, which refuses a zero length, and sends an empty body.
    if (total_size > 0) {
      void* map = ::mmap(nullptr, total_size, PROT_READ, MAP_PRIVATE, fd_, 0);
      if (map == MAP_FAILED) {
        return err(ObjectStoreError::io("complete_multipart", path_.as_string(), std::error_code(errno, std::generic_category())));
      }
      // The mapping is released when the last Bytes that refers to it goes away.
      std::shared_ptr<const void> owner(map, [total_size](const void* m) { ::munmap(const_cast<void*>(m), total_size); });
      body = Bytes(std::move(owner), static_cast<const uint8_t*>(map), total_size);
    }
    // The whole file is sent as one PUT under the precondition given when the upload began.
    auto made = core_->put_if(path_, body, cond_, "complete_multipart");
    if (!made) return err(made.error());
    std::lock_guard lock(mu_);
    version_ = std::move(*made);
    return {};
  }

  std::string version() const override {
    std::lock_guard lock(mu_);
    return version_;
  }

  Result<void> abort() override {
    // Only the finished flag is set: nothing was sent, and the temporary file goes with the
    // descriptor in the destructor.
    std::lock_guard lock(mu_);
    done_ = true;
    return {};
  }

 private:
  std::shared_ptr<HttpStore::Core> core_;
  ObjectPath path_;
  int fd_;
  Precondition cond_;
  mutable std::mutex mu_;
  std::string version_;
  bool done_ = false;
  std::vector<bool> written_;
};

}  // namespace

Result<std::unique_ptr<MultipartUpload>> HttpStore::put_multipart(const ObjectPath& path) const {
  return put_multipart_if(path, Precondition::none());
}

Result<std::unique_ptr<MultipartUpload>> HttpStore::put_multipart_if(const ObjectPath& path,
                                                                     const Precondition& cond) const {
  if (auto r = detail::require_object_path(path); !r) return err(r.error());
  // tmpfile gives an unnamed file that disappears once its last descriptor closes.
  std::FILE* f = std::tmpfile();
  if (f == nullptr) {
    return err(ObjectStoreError::io("put_multipart", path.as_string(), std::error_code(errno, std::generic_category())));
  }
  int fd = ::dup(::fileno(f));
  // errno is saved before fclose, which may change it.
  int saved = errno;
  std::fclose(f);  // the file lives on through the duplicate descriptor
  if (fd < 0) return err(ObjectStoreError::io("put_multipart", path.as_string(), std::error_code(saved, std::generic_category())));
  return std::make_unique<HttpUpload>(core_, path, fd, cond);
}

// ---------------------------------------------------------------- listings

namespace {

// Turns relative entry paths into a listing; entries that name no valid
// path are skipped. Objects listed without a length are noted in `unsized`.
void add_entries(const std::vector<listings::DavEntry>& entries, detail::Listing& out,
                 std::vector<std::string>* dirs, std::set<std::string>& unsized) {
  listings::Page page;
  for (const auto& e : entries) {
    if (e.collection) {
      // A collection is listed as a common prefix "x/" whether or not it is walked into.
      page.prefixes.push_back(e.path + "/");
      // Only a collection that names a valid path is walked into.
      auto p = ObjectPath::parse(e.path);
      // A collection is walked only when its text parses back to exactly the same path and is not
      // empty.
      if (dirs && p && !p->empty() && p->as_string() == e.path) dirs->push_back(e.path);
    } else {
      page.objects.push_back({e.path, e.size});
      if (!e.sized) unsized.insert(e.path);
    }
  }
  // All entries are already relative to the base, so they are added with no further prefix.
  out.add(page, "");
}

}  // namespace

// A listed object whose length the server left out is not empty: its size
// comes from a HEAD request. One gone in between is left out of the listing.
Result<void> HttpStore::size_unsized(std::vector<ObjectMeta>& objects, const std::set<std::string>& unsized) const {
  // Each unsized object is sized with HEAD. One that is NotFound by then is dropped, and any other
  // error ends the listing.
  if (unsized.empty()) return {};
  std::vector<ObjectMeta> kept;
  kept.reserve(objects.size());
  for (auto& m : objects) {
    if (unsized.contains(m.location.as_string())) {
      auto h = head_request(m.location);
      if (!h && h.error().is_not_found()) continue;
      if (!h) return err(h.error());
      m.size = h->meta.size;
    }
    kept.push_back(std::move(m));
  }
  objects = std::move(kept);
  return {};
}

Result<std::vector<ObjectMeta>> HttpStore::list(const ObjectPath& prefix) const {
  detail::Listing out;
  std::set<std::string> unsized;
  // This is a breadth-first walk: dirs grows as collections are found, and each one gets one
  // depth-1 PROPFIND.
  std::vector<std::string> dirs = {prefix.as_string()};
  // Depth 1 at a time: many servers refuse Depth infinity.
  for (size_t i = 0; i < dirs.size(); ++i) {
    auto entries = core_->propfind(dirs[i], "list", prefix.as_string());
    if (!entries) return err(entries.error());
    std::vector<std::string> found;
    add_entries(*entries, out, &found, unsized);
    for (auto& d : found) {
      // Only collections strictly below the one listed (no loops through odd hrefs).
      if (d.size() > dirs[i].size() && (dirs[i].empty() || d.starts_with(dirs[i] + "/"))) dirs.push_back(std::move(d));
    }
  }
  auto listed = std::move(out).finish();
  detail::keep_below(prefix, false, listed.objects, listed.common_prefixes);
  if (auto sized = size_unsized(listed.objects, unsized); !sized) return err(sized.error());
  return std::move(listed.objects);
}

Result<ListResult> HttpStore::list_with_delimiter(const ObjectPath& prefix) const {
  // One depth-1 PROPFIND of the prefix only; nothing is descended into because no dirs vector is
  // passed.
  auto entries = core_->propfind(prefix.as_string(), "list_with_delimiter", prefix.as_string());
  if (!entries) return err(entries.error());
  detail::Listing out;
  std::set<std::string> unsized;
  add_entries(*entries, out, nullptr, unsized);
  auto listed = std::move(out).finish();
  detail::keep_below(prefix, true, listed.objects, listed.common_prefixes);
  if (auto sized = size_unsized(listed.objects, unsized); !sized) return err(sized.error());
  return listed;
}

}  // namespace platform::object_store::http_store
