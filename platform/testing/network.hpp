// Helpers for tests and benchmarks of the network stores: the moto S3 server,
// buckets on it, and the fault proxy (platform/testing/fault_proxy.py).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/src/object_store/http.hpp"
#include "platform/testing/loopback_server.hpp"

namespace platform::testing {

// A client for plain-http loopback calls.
inline std::shared_ptr<object_store::http::Client> loopback_client() {
  object_store::http::ClientOptions o;
  o.allow_http = true;
  o.max_retries = 0;
  return object_store::http::Client::create(o).value();
}

// moto's S3 server. Tests run it answering one request at a time, so that
// a conditional write is checked and made in one step, as on S3; benchmarks
// run it as it comes, answering requests in parallel.
inline std::vector<std::string> moto_command(bool in_turns = true) {
  if (!in_turns) return {"moto_server", "-H", "127.0.0.1", "-p", "{port}"};
  return {(source_dir() / "platform/testing/servers/moto_serial.py").native(), "-H", "127.0.0.1", "-p", "{port}"};
}

// Starts moto's S3 server on a free port. Multipart tests upload parts of a
// few bytes, which moto accepts only when told to.
inline std::unique_ptr<LoopbackServer> start_moto(bool in_turns = true) {
  ::setenv("S3_UPLOAD_PART_MIN_SIZE", "1", 1);
  return std::make_unique<LoopbackServer>(moto_command(in_turns));
}

// Creates `bucket` on the S3 server at `url` (moto takes unsigned requests).
inline object_store::Result<void> create_bucket(const std::string& url, const std::string& bucket) {
  object_store::http::Request r;
  r.method = "PUT";
  r.url = url + "/" + bucket;
  r.operation = "create bucket";
  auto resp = loopback_client()->send_ok(r);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

// The fault proxy in front of `upstream`, holding each request `delay_ms`.
class FaultProxy {
 public:
  explicit FaultProxy(const std::string& upstream, const std::string& delay_ms = "0")
      : server_({(source_dir() / "platform/testing/fault_proxy.py").native(), upstream, "{port}", delay_ms}) {}

  bool running() const { return server_.running(); }
  const std::string& error() const { return server_.error(); }
  std::string url() const { return server_.url(); }

  // Fails requests at .. at+count-1 (from the last reset) with `kind`:
  // "500", "reset", "timeout" (held `hold` seconds), "lost" (forwarded, the
  // answer dropped) or "short-range" (a 308 answer's Range one byte short).
  void fail(uint64_t at, uint64_t count, const std::string& kind, const std::string& hold = "1") {
    call("POST", "fault?at=" + std::to_string(at) + "&count=" + std::to_string(count) + "&kind=" + kind +
                     "&hold=" + hold);
  }
  // Holds the next request of `method` whose path ends in `suffix` until
  // release() (at most `max_seconds`), then forwards it.
  void hold(const std::string& method, const std::string& suffix, const std::string& max_seconds = "5") {
    call("POST", "hold?method=" + method + "&suffix=" + suffix + "&max=" + max_seconds);
  }
  void release() { call("POST", "release"); }
  void reset() { call("POST", "reset"); }
  // "requests", "max_in_flight", "faults" or "held" since the last reset.
  uint64_t stat(const std::string& key) {
    std::string s = call("GET", "stats");
    size_t at = s.find("\"" + key + "\": ");
    return at == std::string::npos ? 0 : std::stoull(s.substr(at + key.size() + 4));
  }

 private:
  std::string call(const std::string& method, const std::string& what) {
    object_store::http::Request r;
    r.method = method;
    r.url = url() + "/__proxy__/" + what;
    r.operation = "proxy " + what;
    auto resp = loopback_client()->send_ok(r);
    return resp ? std::string(resp->body.view()) : std::string();
  }

  LoopbackServer server_;
};

}  // namespace platform::testing
