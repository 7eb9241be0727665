/*
 * Sends requests through libcurl easy handles. The handles are reused from a bounded idle pool and
 * share one DNS cache and TLS session cache, guarded by one mutex per lock-data kind. send copies
 * the request for each try, runs authorize, calls attempt, and sleeps backoff(retry) before
 * resending an idempotent request that got a retryable status or transport error. attempt sets the
 * handle's options and streams headers and body into a Transfer through on_header and on_body;
 * these callbacks cap the body size and record allocation failures in flags that attempt checks
 * after the transfer. The helpers that follow map statuses to error kinds, build error texts,
 * percent-encode and hex-encode, and read the environment.
 */
#include "platform/src/object_store/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "platform/src/object_store/internal.hpp"

namespace platform::object_store::http {

using detail::err;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The comparison works byte by byte and ignores case; the unsigned char casts keep tolower
  // defined for bytes above 0x7F.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Only the end is stripped of CR and LF, because libcurl hands each header line over with its
  // line ending.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void global_init() {
  static std::once_flag once;
  // call_once runs the process-wide setup exactly once, even when Clients are created on several
  // threads at the same moment.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool transport_retryable(CURLcode c) {
  // These are failures to connect or transfers broken midway, where a fresh attempt may succeed.
  // Any other code, such as a bad URL or a write aborted by a callback, is final.
  switch (c) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// What one transfer collects.
struct Transfer {
  Response resp;
  std::vector<uint8_t> body;
  // The callbacks set these flags when they return 0 to abort. libcurl then reports only a generic
  // write error, so attempt reads the flags first to give the real cause.
  bool out_of_memory = false;
  bool too_long = false;
  // A HEAD answer's Content-Length describes a body that never arrives, so it must not reserve
  // memory.
  bool head_only = false;
  uint64_t max_body = UINT64_MAX;
};

// libcurl calls this once per header line. Returning fewer bytes than it was given aborts the
// transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line (after an interim 1xx answer): start over.
      t->resp.headers.clear();
      return line.size();
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // "Content-Length:  42\r\n" is stored as ("content-length", "42"). Lines without a colon,
      // such as the blank line that ends the headers, are skipped.
      t->resp.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
      if (!t->head_only && iequals(t->resp.headers.back().first, "content-length")) {
        // strtoull gives 0 for a value that is not a number, so nothing is reserved, and it gives
        // ULLONG_MAX on overflow, which the next line caps.
        uint64_t len = std::strtoull(t->resp.headers.back().second.c_str(), nullptr, 10);
        // A hint only: a lying server is bounded by what it actually sends.
        len = std::min(len, t->max_body);
        // Reserving in advance is limited to 4 GiB: a Content-Length of 10 GiB with no cap
        // reserves nothing, and the body grows as data arrives.
        if (len <= (uint64_t{1} << 32)) t->body.reserve(static_cast<size_t>(len));
      }
    }
  } catch (const std::exception&) {
    t->out_of_memory = true;
    return 0;
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The check is written as a subtraction so it cannot overflow; body.size() never exceeds
  // max_body because each accepted chunk fits. With max 100, 90 held and a chunk of 20, 20 > 10
  // sets too_long.
  if (size * n > t->max_body - t->body.size()) {
    t->too_long = true;
    return 0;
  }
  try {
    t->body.insert(t->body.end(), data, data + size * n);
  } catch (const std::exception&) {
    t->out_of_memory = true;
    return 0;
  }
  return size * n;
}

std::string describe(const Request& req) {
  // The operation name is preferred over the method, so a ranged read shows as "get_range a/b"
  // rather than "GET a/b".
  std::string s = req.operation.empty() ? req.method : req.operation;
  if (!req.path.empty()) s += " " + req.path;
  return s;
}

}  // namespace

// ---------------------------------------------------------------- pool

struct Client::Pool {
  // mu guards only idle; the counters are atomics that can be read without it.
  std::mutex mu;
  std::vector<CURL*> idle;
  CURLSH* share = nullptr;
  // There is one mutex per curl_lock_data value, and share_lock and share_unlock index into it by
  // the data kind.
  std::mutex share_mu[CURL_LOCK_DATA_LAST];
  std::atomic<uint64_t> attempts{0};
  std::atomic<uint64_t> connects{0};
  // capacity is set once in create from pool_size; 0 means every handle is cleaned up as soon as
  // it is given back.
  size_t capacity = 0;

  ~Pool() {
    // A handle out on loan is not in idle here; attempt always gives its handle back before it
    // returns.
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  // Handles are taken last in, first out, so the most recently used one is reused. The lock covers
  // only the pop, and curl_easy_init runs outside it.
  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // A handle is reset as it is given back: the options of its last request
  // point into that request's frame (headers, error buffer, body, callbacks'
  // data), which is gone once the handle sits idle.
  void give(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(mu);
      // A handle beyond capacity is cleaned up, which also closes the connections it kept alive.
      if (idle.size() < capacity) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // user is the share_mu array, so the data kind picks the mutex. Shared and exclusive access take
  // the same mutex.
  static_cast<std::mutex*>(user)[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) { static_cast<std::mutex*>(user)[data].unlock(); }

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  global_init();
  // The environment only fills CA settings left empty. SSL_CERT_FILE wins over CURL_CA_BUNDLE.
  if (options.ca_file.empty()) {
    if (auto v = env("SSL_CERT_FILE")) options.ca_file = *v;
    else if (auto c = env("CURL_CA_BUNDLE")) options.ca_file = *c;
  }
  if (options.ca_dir.empty()) {
    if (auto v = env("SSL_CERT_DIR")) options.ca_dir = *v;
  }
  // new is used rather than make_shared because the constructor is private.
  std::shared_ptr<Client> c(new Client(std::move(options)));
  c->pool_->capacity = c->options_.pool_size;
  CURLSH* sh = curl_share_init();
  if (!sh) return err(ObjectStoreError::other("cannot create the HTTP connection pool"));
  c->pool_->share = sh;
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // The lock callbacks receive the share_mu array inside Pool, which lives as long as the Client
  // that owns the share handle.
  curl_share_setopt(sh, CURLSHOPT_USERDATA, c->pool_->share_mu);
  // Only DNS results and TLS sessions are shared. Connections stay with their easy handle, so
  // keep-alive reuse comes from pooling the handles.
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return c;
}

uint64_t Client::attempts() const { return pool_->attempts.load(); }
uint64_t Client::connections_opened() const { return pool_->connects.load(); }

std::chrono::milliseconds Client::backoff(uint32_t retry) const {
  // Each thread has its own generator, so concurrent senders need no lock to draw jitter.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto base = options_.backoff_initial.count();
  // Doubling stops once base reaches the maximum, so a large retry count cannot overflow. With
  // initial 100 and max 5000: retry 0 gives 100, retry 3 gives 800, and retry 6 gives 6400, which
  // is capped to 5000.
  for (uint32_t i = 0; i < retry && base < options_.backoff_max.count(); ++i) base *= 2;
  base = std::min<int64_t>(base, options_.backoff_max.count());
  if (base <= 0) return std::chrono::milliseconds(0);
  // Jitter: somewhere in the upper half, so that clients that failed
  // together do not come back together.
  std::uniform_int_distribution<int64_t> d(base / 2, base);
  // The wait is drawn from [base/2, base]: retry 3 above waits between 400 and 800 ms.
  return std::chrono::milliseconds(d(rng));
}

Result<Response> Client::attempt(const Request& req, bool& retry_transport) const {
  retry_transport = false;
  // The scheme is checked before a handle is taken, so a rejected URL costs nothing from the pool.
  if (!req.url.starts_with("https://") && !req.url.starts_with("http://")) {
    return err(ObjectStoreError::network(ErrorKind::Invalid, describe(req) + ": not an HTTP URL"));
  }
  if (req.url.starts_with("http://") && !options_.allow_http) {
    return err(ObjectStoreError::network(
        ErrorKind::Invalid, describe(req) + ": plain http is not allowed (set allow_http)"));
  }
  CURL* h = pool_->take();
  if (!h) return err(ObjectStoreError::network(ErrorKind::Retryable, describe(req) + ": cannot create an HTTP handle"));
  // Give is declared before the transfer state, header list and error buffer, so it is destroyed
  // after them. The reset in give then drops the handle's pointers into this frame on every return
  // path.
  struct Give {
    Pool* p;
    CURL* h;
    ~Give() { p->give(h); }
  } give{pool_.get(), h};

  Transfer t;
  t.head_only = req.method == "HEAD";
  // Only a GET answer carries object data; any other answer is a short document.
  t.max_body = req.method == "GET" ? req.max_response_bytes : std::min(req.max_response_bytes, kMaxOtherAnswer);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  struct Free {
    curl_slist*& l;
    ~Free() { curl_slist_free_all(l); }
  } free_headers{headers};
  // When curl_slist_append fails, it returns null and leaves the existing list intact, so headers
  // keeps the list built so far.
  auto add = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(headers, line.c_str());
    if (n) headers = n;
    return n != nullptr;
  };
  for (const auto& [k, v] : req.headers) {
    if (!add(k + ": " + v)) return err(ObjectStoreError::other("out of memory: HTTP headers"));
  }
  // No 100-continue round trip, and no form content type on bodies.
  add("Expect:");
  bool has_type = std::any_of(req.headers.begin(), req.headers.end(),
                              [](const auto& kv) { return iequals(kv.first, "content-type"); });
  if (!has_type) add("Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Besides the prefix checks above, libcurl is told to accept only these schemes.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
  // NOSIGNAL keeps libcurl's timeouts from using signals, which would not work reliably across
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  // 2TLS asks for HTTP/2 over TLS through ALPN, and plain http stays on HTTP/1.1.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // A null value sends no Accept-Encoding and turns off decoding, so Content-Length and the
  // received body describe the same bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (!options_.proxy.empty()) curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy.c_str());
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, options_.ca_dir.c_str());

  // A GET that carries a body goes through CUSTOMREQUEST like the other methods, since HTTPGET
  // would send no body.
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // PUT and POST always get a body setting, so an empty PUT sends Content-Length: 0. A bodiless
    // DELETE sends none.
    if (!req.body.empty() || req.method == "PUT" || req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // POSTFIELDS points into req.body rather than copying it. req is a reference that outlives
      // curl_easy_perform in this call.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.empty() ? "" : reinterpret_cast<const char*>(req.body.data()));
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  // The attempt is counted before the transfer, so failed attempts are counted too.
  pool_->attempts.fetch_add(1);
  CURLcode rc = curl_easy_perform(h);
  long connects = 0;
  // NUM_CONNECTS is the number of new connections this transfer opened, and 0 when it reused one.
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  if (connects > 0) pool_->connects.fetch_add(static_cast<uint64_t>(connects));
  // Out of memory and an oversized answer leave retry_transport false, so send returns them
  // without retrying.
  if (t.out_of_memory) {
    return err(ObjectStoreError::other(describe(req) + ": out of memory for the response"));
  }
  if (t.too_long) {
    return err(ObjectStoreError::network(ErrorKind::Invalid, describe(req) + ": answer longer than " +
                                                                 std::to_string(t.max_body) + " bytes"));
  }
  if (rc != CURLE_OK) {
    // The error is Retryable only for the transport codes listed above.
    retry_transport = transport_retryable(rc);
    std::string text = describe(req) + ": " + curl_easy_strerror(rc);
    if (errbuf[0]) text += " (" + std::string(errbuf) + ")";
    return err(ObjectStoreError::network(retry_transport ? ErrorKind::Retryable : ErrorKind::Other,
                                         std::move(text)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  t.resp.body = Bytes(std::move(t.body));
  return std::move(t.resp);
}

Result<Response> Client::send(Request req) const {
  for (uint32_t retry = 0;; ++retry) {
    // Each try starts from a fresh copy, so changes made by authorize, such as a signature header,
    // do not pile up across tries. A failure in authorize ends the loop without a retry.
    Request r = req;
    if (r.authorize) {
      if (auto a = r.authorize(r); !a) return err(a.error());
    }
    bool transport = false;
    auto resp = attempt(r, transport);
    // An answer with a status is resent only for 408, 429 or 5xx, and a failure without a status
    // only when the transport code was retryable. With max_retries 5 there are at most 6 attempts,
    // and the last result is returned as it is.
    bool again = req.idempotent && retry < options_.max_retries &&
                 (resp ? retryable_status(resp->status) : transport);
    if (!again) return resp;
    // The wait blocks the calling thread.
    std::this_thread::sleep_for(backoff(retry));
  }
}

Result<Response> Client::send_ok(Request req,
                                 const std::function<std::string(const Response&)>& detail) const {
  // Transport errors pass through untouched; the detail callback runs only on a non-2xx answer.
  auto resp = send(req);
  if (!resp) return resp;
  if (resp->ok()) return resp;
  return err(status_error(req, *resp, detail ? detail(*resp) : std::string()));
}

// ---------------------------------------------------------------- helpers

std::optional<std::string_view> Response::header(std::string_view name) const {
  // The names are already lower case, but the comparison still ignores case, so callers may pass
  // "ETag" or "etag".
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

ErrorKind kind_of_status(int status) {
  // A 2xx status maps to Other, and so does any 3xx or unlisted 4xx, such as 418. Both 409 and 412
  // map to AlreadyExists.
  if (status >= 200 && status < 300) return ErrorKind::Other;
  switch (status) {
    case 404: return ErrorKind::NotFound;
    case 409:
    case 412: return ErrorKind::AlreadyExists;
    case 401:
    case 403: return ErrorKind::PermissionDenied;
    case 408:
    case 429: return ErrorKind::Retryable;
    case 400:
    case 405:
    case 411:
    case 413:
    case 414:
    case 416: return ErrorKind::Invalid;
    default: break;
  }
  // Every status from 500 up, including ones above 599, is Retryable.
  if (status >= 500) return ErrorKind::Retryable;
  return ErrorKind::Other;
}

// This is the same set of statuses that kind_of_status maps to Retryable.
bool retryable_status(int status) { return status == 408 || status == 429 || status >= 500; }

ObjectStoreError status_error(const Request& req, const Response& resp, std::string_view detail) {
  // A 404 with no object path is not turned into a NotFound error; it falls through to the generic
  // text, whose kind is still NotFound.
  if (resp.status == 404 && !req.path.empty()) {
    return ObjectStoreError::not_found(req.path).with_http_status(404);
  }
  std::string text = describe(req) + ": HTTP " + std::to_string(resp.status);
  if (!detail.empty()) text += " " + std::string(detail);
  return ObjectStoreError::network(kind_of_status(resp.status), std::move(text), resp.status);
}

std::string url_encode(std::string_view s, bool keep_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // With keep_slash true, "a b/c" becomes "a%20b/c"; with it false, it becomes "a%20b%2Fc". Hex
    // digits are upper case.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Each byte gives two lower-case digits: {0x0f, 0xa0} becomes "0fa0".
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace platform::object_store::http
