// The network stores of the store tests, each through its test server on
// loopback: S3 (moto), GCS (gcp-storage-emulator, as it is and with the
// preconditions of GCS uploads), Azure Blob (a loopback server that checks
// every signature) and WebDAV (wsgidav). A server starts
// once per process, on first use; each call of `space` makes a fresh bucket,
// container or collection on it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/src/object_store.hpp"
#include "platform/src/object_store/azure.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/testing/loopback_server.hpp"
#include "platform/testing/network.hpp"
#include "platform/testing/temp_dir.hpp"

namespace nuvra::testing {

inline std::string unique(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// One kind of network store with its server.
struct Backend {
  std::string kind;  // of platform::object_store::make_store
  std::vector<std::string> command;
  // Why the server does not refuse a write whose condition fails; empty
  // when it does.
  std::string ignores_conditions;
  // Makes a fresh bucket, container or collection; its name, or empty on failure.
  std::function<std::string(const std::string& url)> make_space;
  std::function<platform::object_store::StoreConfig(const std::string& endpoint, const std::string& space)> config;
};

inline const std::map<std::string, Backend>& backends() {
  namespace os = platform::object_store;
  namespace http = platform::object_store::http;
  auto gcs = [](std::string command, std::string ignores) {
    return Backend{"gcs",
                   {std::move(command), "start", "-H", "127.0.0.1", "--port", "{port}", "--in-memory", "-q"},
                   std::move(ignores),
                   [](const std::string& url) {
                     std::string bucket = unique("bucket-");
                     http::Request req;
                     req.method = "POST";
                     req.url = url + "/storage/v1/b?project=test";
                     req.headers = {{"content-type", "application/json"}};
                     req.body = platform::Bytes::copy_from("{\"name\":\"" + bucket + "\"}");
                     return platform::testing::loopback_client()->send_ok(req) ? bucket : std::string();
                   },
                   [](const std::string& endpoint, const std::string& space) {
                     return os::StoreConfig{{"bucket", space}, {"base_url", endpoint}, {"skip_signature", "true"}};
                   }};
  };
  static const auto* b = new std::map<std::string, Backend>{
      {"S3",
       {"s3",
        platform::testing::moto_command(),
        "",
        [](const std::string& url) {
          std::string bucket = unique("store-");
          return platform::testing::create_bucket(url, bucket) ? bucket : std::string();
        },
        [](const std::string& endpoint, const std::string& space) {
          return os::StoreConfig{{"bucket", space}, {"endpoint", endpoint}, {"access_key_id", "k"},
                                 {"secret_access_key", "s"}};
        }}},
      {"Gcs", gcs("gcp-storage-emulator", "gcp-storage-emulator ignores ifGenerationMatch")},
      // The same emulator with ifGenerationMatch honoured on uploads, as GCS does.
      {"GcsConditional",
       gcs((platform::testing::source_dir() / "platform/testing/servers/gcs_conditional_emulator.py").native(), "")},
      {"Azure",
       {"azure",
        {(platform::testing::source_dir() / "platform/testing/servers/azure_blob_server.py").native(), "--port",
         "{port}", "--account", std::string(os::azure::kEmulatorAccount), "--key",
         std::string(os::azure::kEmulatorKey)},
        "",
        [](const std::string&) { return unique("c"); },
        [](const std::string& endpoint, const std::string& space) {
          return os::StoreConfig{{"account_name", std::string(os::azure::kEmulatorAccount)},
                                 {"container_name", space},
                                 {"account_key", std::string(os::azure::kEmulatorKey)},
                                 {"endpoint", endpoint + "/" + std::string(os::azure::kEmulatorAccount)}};
        }}},
      {"WebDav",
       {"http",
        {"wsgidav", "-H", "127.0.0.1", "-p", "{port}", "-r", "{root}", "--auth", "anonymous", "--no-config", "-q"},
        "",
        [](const std::string& url) {
          std::string dir = unique("run-");
          http::Request req;
          req.method = "MKCOL";
          req.url = url + "/" + dir + "/";
          return platform::testing::loopback_client()->send_ok(req) ? dir : std::string();
        },
        [](const std::string& endpoint, const std::string& space) {
          return os::StoreConfig{{"url", endpoint + "/" + space}};
        }}},
  };
  return *b;
}

// The server of backend `name`, started on first use and left running until
// the process ends.
inline platform::testing::LoopbackServer& server(const std::string& name) {
  static auto* servers = new std::map<std::string, std::unique_ptr<platform::testing::LoopbackServer>>();
  // Removed at exit.
  static platform::testing::TempDir root;
  auto& s = (*servers)[name];
  if (!s) {
    if (name == "S3") {
      s = platform::testing::start_moto();
    } else {
      auto command = backends().at(name).command;
      for (auto& a : command) {
        if (a == "{root}") a = root.path().native();
      }
      s = std::make_unique<platform::testing::LoopbackServer>(command);
    }
  }
  return *s;
}

// The configuration of a store of backend `name` in `space`, reached at
// `endpoint` (the server's URL or a proxy's), with short timeouts.
inline platform::object_store::StoreConfig store_config(const std::string& name, const std::string& endpoint,
                                                        const std::string& space,
                                                        const platform::object_store::StoreConfig& extra = {}) {
  auto c = backends().at(name).config(endpoint, space);
  c["allow_http"] = "true";
  c["max_retries"] = "1";
  c["timeout"] = "5s";
  for (const auto& [k, v] : extra) c[k] = v;
  return c;
}

}  // namespace nuvra::testing
