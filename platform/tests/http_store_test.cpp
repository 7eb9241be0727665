// The HTTP store against wsgidav (WebDAV) on loopback, and reads from a
// plain web server without WebDAV.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "platform/src/object_store/factory.hpp"
#include "platform/src/object_store/http_store.hpp"
#include "platform/testing/loopback_server.hpp"
#include "platform/testing/store_contract.hpp"
#include "platform/testing/temp_dir.hpp"

namespace os = platform::object_store;
namespace http = platform::object_store::http;
using platform::testing::LoopbackServer;
using platform::testing::StoreContract;
using platform::testing::StoreKind;
using platform::testing::StoreKindName;
using platform::testing::StoreUnderTest;
using platform::testing::TempDir;

namespace {

// Removed at exit; the server, left running, stops when the process ends.
TempDir& dav_root() {
  static TempDir dir;
  return dir;
}

LoopbackServer& dav() {
  static LoopbackServer* server = new LoopbackServer({"wsgidav", "-H", "127.0.0.1", "-p", "{port}", "-r",
                                                      dav_root().path().native(), "--auth", "anonymous",
                                                      "--no-config", "-q"});
  return *server;
}

// A fresh collection on the server for one store.
std::optional<std::string> fresh_collection(std::string& skip) {
  if (dav().missing()) {
    skip = dav().error();
    return std::nullopt;
  }
  if (!dav().running()) {
    ADD_FAILURE() << dav().error();
    return std::nullopt;
  }
  static std::atomic<int> n{0};
  std::string url = dav().url() + "/run-" + std::to_string(n++);
  http::ClientOptions o;
  o.allow_http = true;
  http::Request req;
  req.method = "MKCOL";
  req.url = url + "/";
  if (!http::Client::create(o).value()->send_ok(req)) {
    ADD_FAILURE() << "MKCOL failed";
    return std::nullopt;
  }
  return url;
}

std::unique_ptr<StoreUnderTest> make_webdav(std::string& skip) {
  auto url = fresh_collection(skip);
  if (!url) return nullptr;
  auto s = os::make_store("http", {{"url", *url}, {"allow_http", "true"}, {"max_retries", "1"}});
  if (!s) {
    ADD_FAILURE() << s.error().to_string();
    return nullptr;
  }
  return std::make_unique<platform::testing::FixedStoreUnderTest>(std::move(*s));
}

INSTANTIATE_TEST_SUITE_P(Http, StoreContract, ::testing::Values(StoreKind{"WebDav", make_webdav}),
                         StoreKindName{});

}  // namespace

TEST(HttpStoreTest, PlainServerCanBeReadNotListed) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "d");
  std::ofstream(dir.path() / "d" / "f.bin") << "0123456789";
  LoopbackServer plain({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path().native(), "{port}"});
  if (plain.missing() || !plain.running()) GTEST_SKIP() << plain.error();
  auto s = os::make_store("http", {{"url", plain.url()}, {"allow_http", "true"}, {"max_retries", "0"}}).value();
  auto p = os::ObjectPath::parse("d/f.bin").value();
  EXPECT_EQ(s->get(p).value().view(), "0123456789");
  EXPECT_EQ(s->head(p).value().size, 10u);
  EXPECT_EQ(s->get_range(p, 3, 6).value().view(), "345");
  auto past = s->get_range(p, 3, 11);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), os::ObjectStoreError::Kind::InvalidRange);
  EXPECT_TRUE(s->get(os::ObjectPath::parse("d/none").value()).error().is_not_found());
  auto l = s->list_with_delimiter(os::ObjectPath::parse("d").value());
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().error_kind(), os::ErrorKind::Invalid);
}

TEST(HttpStoreTest, ConfigurationAndDescription) {
  EXPECT_FALSE(os::make_store("http", {{"url", "ftp://x"}}).has_value());
  EXPECT_FALSE(os::make_store("http", {{"url", "https://x/a?sig=1"}}).has_value());
  EXPECT_FALSE(os::make_store("http", {{"url", "https://x"}, {"colour", "red"}}).has_value());
  auto s = os::make_store("http", {{"url", "https://user:SECRET@example.org/data/"}});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->describe(), "HttpStore(https://example.org/data)");
}
