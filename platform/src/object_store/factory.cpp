/*
 * Builds an ObjectStore from a kind name and a string-to-string configuration. Keys are
 * lower-cased first, then each recognised key is taken out of the map, so that whatever remains
 * can be reported as unknown. "local" and "memory" are built here and refuse any leftover key; the
 * cloud kinds first give up their HTTP client options, then receive the rest for their own
 * from_config to check. A "prefix" key, read for every kind, wraps the result in a PrefixStore.
 */
#include "platform/src/object_store/factory.hpp"

#include <cctype>
#include <charconv>

#include "platform/src/object_store/internal.hpp"
#include "platform/src/object_store/azure.hpp"
#include "platform/src/object_store/gcs.hpp"
#include "platform/src/object_store/http_store.hpp"
#include "platform/src/object_store/s3.hpp"

namespace platform::object_store {

using detail::err;

namespace {

// Configuration errors of every kind here are ErrorKind::Invalid.
ObjectStoreError invalid(std::string text) {
  return ObjectStoreError::network(ErrorKind::Invalid, std::move(text));
}

// The whole text must be digits: "12" parses, while "", "12x", "-1" and values beyond uint64_t are
// errors.
Result<uint64_t> parse_uint(std::string_view key, std::string_view v) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) {
    return err(invalid("configuration " + std::string(key) + ": not a whole number: \"" +
                       detail::escaped(v) + "\""));
  }
  return n;
}

// A number with an optional unit, where no unit means seconds: "500ms" gives 500 ms, "1.5s" 1500
// ms, "2m" 120000 ms, "30" 30000 ms. "ms" is tested before "s" because "500ms" also ends with "s".
// Negative values and values above 1e9 of the unit are refused, and fractions of a millisecond are
// dropped.
Result<std::chrono::milliseconds> parse_duration(std::string_view key, std::string_view v) {
  std::string_view num = v;
  uint64_t scale = 1000;
  if (num.ends_with("ms")) {
    num.remove_suffix(2);
    scale = 1;
  } else if (num.ends_with("s")) {
    num.remove_suffix(1);
  } else if (num.ends_with("m")) {
    num.remove_suffix(1);
    scale = 60000;
  }
  double d = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
  if (ec != std::errc() || p != num.data() + num.size() || num.empty() || d < 0 || d > 1e9) {
    return err(invalid("configuration " + std::string(key) + ": not a duration: \"" +
                       detail::escaped(v) + "\""));
  }
  return std::chrono::milliseconds(static_cast<int64_t>(d * static_cast<double>(scale)));
}

// Removes the key as it reads it, so the keys left in `c` afterwards are the unrecognised ones.
std::optional<std::string> take(StoreConfig& c, const std::string& key) {
  auto it = c.find(key);
  if (it == c.end()) return std::nullopt;
  std::string v = std::move(it->second);
  c.erase(it);
  return v;
}

// Keys that differ only in case become one; the value of the one later in the map's order wins.
StoreConfig lowered(const StoreConfig& config) {
  StoreConfig out;
  for (const auto& [k, v] : config) {
    std::string key = k;
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out[key] = v;
  }
  return out;
}

// Only the first leftover key in the map's order is named in the error.
Result<void> refuse_rest(std::string_view kind, const StoreConfig& rest) {
  if (rest.empty()) return {};
  return err(invalid("unknown configuration key for a " + std::string(kind) + " store: \"" +
                     detail::escaped(rest.begin()->first) + "\""));
}

}  // namespace

// Case-insensitive: "TRUE", "On" and "1" are true; any other word, including an empty one, is an
// error.
Result<bool> parse_bool(std::string_view key, std::string_view value) {
  std::string v(value);
  for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off") return false;
  return err(invalid("configuration " + std::string(key) + ": not a boolean: \"" +
                     detail::escaped(value) + "\""));
}

// Each key present is parsed and removed; a key that is absent leaves the ClientOptions default
// unchanged.
Result<http::ClientOptions> take_client_options(StoreConfig& c) {
  http::ClientOptions o;
  if (auto v = take(c, "allow_http")) {
    auto b = parse_bool("allow_http", *v);
    if (!b) return err(b.error());
    o.allow_http = *b;
  }
  if (auto v = take(c, "timeout")) {
    auto d = parse_duration("timeout", *v);
    if (!d) return err(d.error());
    o.timeout = *d;
  }
  if (auto v = take(c, "connect_timeout")) {
    auto d = parse_duration("connect_timeout", *v);
    if (!d) return err(d.error());
    o.connect_timeout = *d;
  }
  if (auto v = take(c, "max_retries")) {
    auto n = parse_uint("max_retries", *v);
    if (!n) return err(n.error());
    // Larger retry counts are clamped to 100 rather than refused.
    o.max_retries = static_cast<uint32_t>(std::min<uint64_t>(*n, 100));
  }
  // The proxy URL and CA file path are stored as given, without any check here.
  if (auto v = take(c, "proxy_url")) o.proxy = *v;
  if (auto v = take(c, "ca_file")) o.ca_file = *v;
  if (auto v = take(c, "pool_max_idle_per_host")) {
    auto n = parse_uint("pool_max_idle_per_host", *v);
    if (!n) return err(n.error());
    // Pool sizes above 1024 are clamped to 1024.
    o.pool_size = static_cast<size_t>(std::min<uint64_t>(*n, 1024));
  }
  return o;
}

// `store` starts as the unknown-kind error, so a kind matching none of the branches returns it
// unchanged.
Result<std::shared_ptr<ObjectStore>> make_store(std::string_view kind, const StoreConfig& config) {
  // Lower-cased first, so "Root" and "root" both reach the lookups below.
  StoreConfig c = lowered(config);
  // Taken before the kind is chosen, so "prefix" never counts as a leftover key for any kind.
  std::optional<std::string> prefix = take(c, "prefix");
  Result<std::shared_ptr<ObjectStore>> store = err(invalid("unknown store kind: \"" + detail::escaped(kind) + "\""));
  if (kind == "local") {
    auto root = take(c, "root");
    if (!root) return err(invalid("a local store needs \"root\""));
    if (auto r = refuse_rest(kind, c); !r) return err(r.error());
    auto s = LocalFileSystem::open(*root);
    if (!s) return err(s.error());
    store = std::shared_ptr<ObjectStore>(std::move(*s));
  } else if (kind == "memory") {
    if (auto r = refuse_rest(kind, c); !r) return err(r.error());
    store = std::shared_ptr<ObjectStore>(InMemory::create());
  } else if (kind == "s3") {
    auto o = take_client_options(c);
    if (!o) return err(o.error());
    store = s3::S3Store::from_config(c, *o);
  } else if (kind == "gcs" || kind == "azure" || kind == "http") {
    auto o = take_client_options(c);
    if (!o) return err(o.error());
    store = kind == "gcs"     ? gcs::GcsStore::from_config(c, *o)
            : kind == "azure" ? azure::AzureStore::from_config(c, *o)
                              : http_store::HttpStore::from_config(c, *o);
  }
  // A failed store, or one without a prefix, is returned as it is.
  if (!store || !prefix) return store;
  auto p = ObjectPath::parse(*prefix);
  if (!p) return err(p.error());
  // A prefix that parses to an empty path leaves the store unwrapped.
  if (p->empty()) return store;
  return std::shared_ptr<ObjectStore>(std::make_shared<PrefixStore>(std::move(*store), std::move(*p)));
}

}  // namespace platform::object_store
