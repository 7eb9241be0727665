// Makes a store from a kind and a text configuration, so that callers (the
// Python binding) only map their names onto ours. Keys are compared in lower
// case; S3 keys may carry an "aws_" prefix.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/src/object_store.hpp"
#include "platform/src/object_store/http.hpp"

namespace platform::object_store {

using StoreConfig = std::map<std::string, std::string>;

// kind: "local" (key "root"), "memory", "s3", "gcs", "azure", "http" (see
// s3.hpp, gcs.hpp, azure.hpp, http_store.hpp); an unknown kind or
// key, or a value that does not parse, is an Invalid error. Key "prefix"
// (any kind) narrows the store to a key prefix.
Result<std::shared_ptr<ObjectStore>> make_store(std::string_view kind, const StoreConfig& config);

// Client options from their keys, removing them from `config`: "allow_http",
// "timeout", "connect_timeout" (durations: "30s", "500ms", "2m", or seconds),
// "max_retries", "proxy_url", "ca_file", "pool_max_idle_per_host".
Result<http::ClientOptions> take_client_options(StoreConfig& config);

// Parses "true"/"false"/"1"/"0"/"yes"/"no" (any case).
Result<bool> parse_bool(std::string_view key, std::string_view value);

}  // namespace platform::object_store
