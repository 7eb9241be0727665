// The HTTP client shared by the network stores: libcurl easy handles kept in
// a pool for reuse (keep-alive; HTTP/2 where a TLS server offers it, HTTP/1.1
// otherwise), timeouts, proxy and CA settings from the environment, and
// retries with exponential backoff and jitter. Calls are synchronous and
// thread-safe; failures are values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/src/bytes.hpp"
#include "platform/src/object_store.hpp"

namespace platform::object_store::http {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // Whole request, including the body transfer; 0 means none.
  std::chrono::milliseconds timeout{30000};
  // Attempts after the first for a retryable failure of an idempotent request.
  uint32_t max_retries = 5;
  std::chrono::milliseconds backoff_initial{100};
  std::chrono::milliseconds backoff_max{5000};
  // Plain http:// URLs are refused unless allowed.
  bool allow_http = false;
  // Proxy URL; empty leaves libcurl to read http_proxy, https_proxy,
  // all_proxy and no_proxy from the environment.
  std::string proxy;
  // CA bundle file and directory; empty takes SSL_CERT_FILE / CURL_CA_BUNDLE
  // and SSL_CERT_DIR from the environment, else the system's.
  std::string ca_file;
  std::string ca_dir;
  // Idle connections kept for reuse.
  size_t pool_size = 32;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The longest answer body to a request other than GET (never object data).
inline constexpr uint64_t kMaxOtherAnswer = 64 << 20;

struct Request {
  std::string method = "GET";  // GET, HEAD, PUT, POST, DELETE, PROPFIND, ...
  std::string url;             // absolute, already percent-encoded
  Headers headers;
  Bytes body;
  // Safe to send again after a failure whose outcome is unknown.
  bool idempotent = true;
  // A longer answer body fails the request (an Invalid error) instead of
  // growing without bound. Answers to other methods than GET are bounded by
  // kMaxOtherAnswer too.
  uint64_t max_response_bytes = UINT64_MAX;
  // For error texts: what was attempted and on which object path.
  std::string operation;
  std::string path;
  // Run before every attempt (a fresh date and signature each time); may add
  // headers or change the URL. Its failure ends the request.
  std::function<Result<void>(Request&)> authorize;
};

struct Response {
  int status = 0;
  Headers headers;  // names in lower case, in arrival order
  Bytes body;

  // The first header of that name (compared without case).
  std::optional<std::string_view> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// The one mapping from an HTTP status to an error kind.
ErrorKind kind_of_status(int status);
// True for the answers worth sending again: 408, 429 and 5xx.
bool retryable_status(int status);

// The error for an answer that is not a success: "<operation> <path>: HTTP
// <status>[ <detail>]". `detail` is a short server code (e.g. "NoSuchKey"),
// never the body, which may echo credentials. 404 gives the NotFound error
// "object not found: <path>".
ObjectStoreError status_error(const Request& req, const Response& resp, std::string_view detail = {});

class Client {
 public:
  static Result<std::shared_ptr<Client>> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req`, retrying timeouts, connection errors and retryable statuses
  // when it is idempotent. Any answer with a status is returned as a
  // Response (the last one, when retries ran out); a transport failure is a
  // Retryable error. `req` is taken by value: `authorize` changes a copy.
  Result<Response> send(Request req) const;
  // As send, then any status outside 2xx becomes status_error; `detail`
  // picks a short server code out of the failing answer.
  Result<Response> send_ok(Request req,
                           const std::function<std::string(const Response&)>& detail = {}) const;

  const ClientOptions& options() const { return options_; }

  // Statistics for tests and benchmarks.
  uint64_t attempts() const;
  uint64_t connections_opened() const;

 private:
  struct Pool;
  explicit Client(ClientOptions options);
  Result<Response> attempt(const Request& req, bool& transport_retryable) const;
  std::chrono::milliseconds backoff(uint32_t retry) const;

  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Percent-encodes everything but unreserved characters (RFC 3986), and "/"
// too when `keep_slash`.
std::string url_encode(std::string_view s, bool keep_slash);
// Lower-case hex of bytes.
std::string hex(std::span<const uint8_t> bytes);
// Reads an environment variable; nullopt when unset or empty.
std::optional<std::string> env(const char* name);

}  // namespace platform::object_store::http
