#include "platform/src/object_store/http.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/src/object_store/remote.hpp"
#include "platform/testing/loopback_server.hpp"

#include <gtest/gtest.h>

namespace os = platform::object_store;
namespace http = platform::object_store::http;

namespace {

TEST(HttpStatusTest, OneMappingToKinds) {
  struct Case {
    int status;
    os::ErrorKind kind;
    bool retry;
  } cases[] = {{404, os::ErrorKind::NotFound, false},     {403, os::ErrorKind::PermissionDenied, false},
               {401, os::ErrorKind::PermissionDenied, false}, {412, os::ErrorKind::AlreadyExists, false},
               {409, os::ErrorKind::AlreadyExists, false}, {429, os::ErrorKind::Retryable, true},
               {408, os::ErrorKind::Retryable, true},     {500, os::ErrorKind::Retryable, true},
               {503, os::ErrorKind::Retryable, true},     {400, os::ErrorKind::Invalid, false},
               {416, os::ErrorKind::Invalid, false},      {418, os::ErrorKind::Other, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(http::kind_of_status(c.status), c.kind) << c.status;
    EXPECT_EQ(http::retryable_status(c.status), c.retry) << c.status;
  }
}

TEST(HttpStatusTest, ErrorTextNamesOperationPathAndStatusOnly) {
  http::Request req;
  req.operation = "put";
  req.path = "a/b";
  req.url = "https://bucket.example/a/b?X-Amz-Signature=secret";
  req.headers = {{"authorization", "AWS4-HMAC-SHA256 Credential=AKIDSECRET"}};
  http::Response resp;
  resp.status = 503;
  resp.body = platform::Bytes::copy_from("<Error><Code>SlowDown</Code><Key>AKIDSECRET</Key></Error>");
  auto e = http::status_error(req, resp, "SlowDown");
  EXPECT_EQ(e.to_string(), "put a/b: HTTP 503 SlowDown");
  EXPECT_EQ(e.http_status(), 503);
  EXPECT_TRUE(e.is_retryable());
  resp.status = 404;
  auto nf = http::status_error(req, resp);
  EXPECT_TRUE(nf.is_not_found());
  EXPECT_EQ(nf.to_string(), "object not found: a/b");
  EXPECT_EQ(nf.http_status(), 404);
}

// A partial answer of the asked length is taken only when its Content-Range
// names the asked bytes of an object long enough to hold them (or of unknown
// length): another range of that length is an error, not data.
TEST(RangedGetTest, PartialAnswerMustNameTheAskedRange) {
  struct Case {
    std::optional<std::string> content_range;
    bool ok;
  } cases[] = {{"bytes 4-7/10", true},     {"bytes 4-7/*", true},    {"bytes 4-7/8", true},
               {"bytes 0-3/10", false},    {"bytes 5-8/10", false},  {"bytes 4-7", false},
               {std::nullopt, false},      {"bytes 4-7/", false},    {"bytes 4-7/garbage", false},
               {"bytes 4-7/7", false},     {"bytes 4-7/10x", false}, {"bytes 4-7/-1", false}};
  auto path = os::ObjectPath::parse("a/b").value();
  for (const auto& c : cases) {
    auto fetch = [&](uint64_t, uint64_t) -> os::Result<http::Response> {
      http::Response r;
      r.status = 206;
      if (c.content_range) r.headers.emplace_back("content-range", *c.content_range);
      r.body = platform::Bytes::copy_from("efgh");
      return r;
    };
    auto error = [](const http::Response&) { return os::ObjectStoreError::other("failed"); };
    auto size = []() -> os::Result<uint64_t> { return 10; };
    auto got = os::detail::ranged_get(path, 4, 8, fetch, error, size);
    EXPECT_EQ(got.has_value(), c.ok) << c.content_range.value_or("(none)");
    if (got) {
      EXPECT_EQ(got->view(), "efgh");
    }
  }
}

TEST(HttpClientTest, RefusesPlainHttpUnlessAllowed) {
  auto c = http::Client::create({});
  ASSERT_TRUE(c.has_value());
  http::Request req;
  req.url = "http://127.0.0.1:1/x";
  req.operation = "get";
  req.path = "x";
  auto r = (*c)->send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_kind(), os::ErrorKind::Invalid);
  EXPECT_EQ((*c)->attempts(), 0u);
}

// A server answering a PUT with an endless body gets an error once the
// answer passes the bound for documents, not all of it in memory.
TEST(HttpClientTest, AnswersToOtherMethodsThanGetAreBounded) {
  platform::testing::LoopbackServer srv(
      {(platform::testing::source_dir() / "platform/testing/servers/odd_server.py").native(), "--port", "{port}",
       "--big-answer", std::to_string(http::kMaxOtherAnswer + 1)});
  if (srv.missing()) GTEST_SKIP() << srv.error();
  ASSERT_TRUE(srv.running()) << srv.error();
  http::ClientOptions o;
  o.allow_http = true;
  o.max_retries = 0;
  auto client = http::Client::create(o).value();
  http::Request req;
  req.method = "PUT";
  req.url = srv.url() + "/a/b";
  req.body = platform::Bytes::copy_from("data");
  auto r = client->send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_kind(), os::ErrorKind::Invalid) << r.error().to_string();
}

TEST(HttpClientTest, ConnectionRefusedIsRetriedThenRetryable) {
  http::ClientOptions o;
  o.allow_http = true;
  o.max_retries = 2;
  o.backoff_initial = std::chrono::milliseconds(1);
  auto c = http::Client::create(o);
  ASSERT_TRUE(c.has_value());
  // The discard port: nothing listens there.
  http::Request req;
  req.url = "http://127.0.0.1:9/x";
  req.operation = "get";
  req.path = "x";
  auto r = (*c)->send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_retryable()) << r.error().to_string();
  EXPECT_TRUE(r.error().to_string().starts_with("get x: ")) << r.error().to_string();
  EXPECT_EQ((*c)->attempts(), 3u);
  req.idempotent = false;
  auto once = (*c)->send(req);
  EXPECT_FALSE(once.has_value());
  EXPECT_EQ((*c)->attempts(), 4u);
}

TEST(StoreConfigTest, ClientOptionsAndRefusals) {
  os::StoreConfig c = {{"allow_http", "true"}, {"timeout", "1500ms"}, {"connect_timeout", "2s"},
                       {"max_retries", "3"}, {"other", "x"}};
  auto o = os::take_client_options(c);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->allow_http);
  EXPECT_EQ(o->timeout.count(), 1500);
  EXPECT_EQ(o->connect_timeout.count(), 2000);
  EXPECT_EQ(o->max_retries, 3u);
  EXPECT_EQ(c.size(), 1u);
  os::StoreConfig bad = {{"timeout", "soon"}};
  EXPECT_EQ(os::take_client_options(bad).error().error_kind(), os::ErrorKind::Invalid);
  EXPECT_FALSE(os::make_store("memory", {{"nope", "1"}}).has_value());
  EXPECT_FALSE(os::make_store("ftp", {}).has_value());
  auto m = os::make_store("memory", {{"prefix", "a/b"}});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->describe(), "PrefixStore(a/b, InMemory)");
  EXPECT_FALSE(os::make_store("memory", {{"prefix", "../x"}}).has_value());
}

}  // namespace
