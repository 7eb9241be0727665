// Network stores against a server whose listings name paths that were not
// asked for: only what lies below the listed prefix comes back, and no
// request leaves the store's root.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/src/object_store/factory.hpp"
#include "platform/testing/loopback_server.hpp"
#include "platform/testing/temp_dir.hpp"

namespace os = platform::object_store;
using platform::testing::LoopbackServer;
using platform::testing::TempDir;

namespace {

os::ObjectPath P(std::string_view s) { return os::ObjectPath::parse(s).value(); }

// A server giving every request below `root` the status and body.
struct FixedServer {
  FixedServer(const std::string& status, const std::string& body, const std::string& root = "/",
              const std::string& location = "") {
    std::ofstream(dir.path() / "answer", std::ios::binary) << body;
    std::vector<std::string> args = {
        (platform::testing::source_dir() / "platform/testing/servers/odd_server.py").native(), "--port", "{port}",
        "--answer", status, (dir.path() / "answer").native(), "--root", root};
    if (!location.empty()) args.insert(args.end(), {"--location", location});
    server = std::make_unique<LoopbackServer>(args);
  }
  TempDir dir;
  std::unique_ptr<LoopbackServer> server;
};

// A store of that kind on the server at `url` (an HTTP store below "/data").
os::Result<std::shared_ptr<os::ObjectStore>> store(std::string_view kind, const std::string& url) {
  os::StoreConfig c = {{"allow_http", "true"}, {"max_retries", "0"}};
  if (kind == "s3") {
    c.insert({{"bucket", "b"}, {"endpoint", url}, {"skip_signature", "true"}});
  } else if (kind == "gcs") {
    c.insert({{"bucket", "b"}, {"base_url", url}, {"bearer_token", "t"}});
  } else if (kind == "http") {
    c.insert({"url", url + "/data"});
  } else {
    c.insert({{"account_name", "acct"}, {"container_name", "c"}, {"endpoint", url + "/acct"}, {"sas_token", "sv=1&sig=x"}});
  }
  return os::make_store(kind, c);
}

struct HostileListing {
  const char* kind;
  const char* body;
};

// Each answer lists, for the prefix "p": the object p/in, the prefix p/d/,
// and also p itself, p/deep/x (below one level), other/out and q/.
const HostileListing kListings[] = {
    {"s3",
     "<ListBucketResult><Contents><Key>p/in</Key><Size>1</Size></Contents>"
     "<Contents><Key>p/deep/x</Key><Size>2</Size></Contents>"
     "<Contents><Key>other/out</Key><Size>3</Size></Contents><Contents><Key>p</Key><Size>4</Size></Contents>"
     "<CommonPrefixes><Prefix>p/d/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>q/</Prefix></CommonPrefixes>"
     "<IsTruncated>false</IsTruncated></ListBucketResult>"},
    {"gcs",
     R"({"items":[{"name":"p/in","size":"1"},{"name":"p/deep/x","size":"2"},{"name":"other/out","size":"3"},)"
     R"({"name":"p","size":"4"}],"prefixes":["p/d/","q/"]})"},
    {"azure",
     "<EnumerationResults><Blobs>"
     "<Blob><Name>p/in</Name><Properties><Content-Length>1</Content-Length></Properties></Blob>"
     "<Blob><Name>p/deep/x</Name><Properties><Content-Length>2</Content-Length></Properties></Blob>"
     "<Blob><Name>other/out</Name><Properties><Content-Length>3</Content-Length></Properties></Blob>"
     "<Blob><Name>p</Name><Properties><Content-Length>4</Content-Length></Properties></Blob>"
     "<BlobPrefix><Name>p/d/</Name></BlobPrefix><BlobPrefix><Name>q/</Name></BlobPrefix>"
     "</Blobs><NextMarker/></EnumerationResults>"},
};

class HostileListingTable : public ::testing::TestWithParam<HostileListing> {};

TEST_P(HostileListingTable, OnlyPathsBelowThePrefixAreListed) {
  FixedServer srv("200", GetParam().body);
  if (srv.server->missing()) GTEST_SKIP() << srv.server->error();
  ASSERT_TRUE(srv.server->running()) << srv.server->error();
  auto s = store(GetParam().kind, srv.server->url());
  ASSERT_TRUE(s.has_value()) << s.error().to_string();

  auto all = (*s)->list(P("p"));
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(*all, (std::vector<os::ObjectMeta>{{P("p/deep/x"), 2}, {P("p/in"), 1}}));

  auto level = (*s)->list_with_delimiter(P("p"));
  ASSERT_TRUE(level.has_value()) << level.error().to_string();
  EXPECT_EQ(level->objects, (std::vector<os::ObjectMeta>{{P("p/in"), 1}}));
  EXPECT_EQ(level->common_prefixes, std::vector<os::ObjectPath>{P("p/d")});
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileListingTable, ::testing::ValuesIn(kListings),
                         [](const auto& info) { return std::string(info.param.kind); });

// Page tokens that go round in a cycle would keep a listing going for ever:
// a token seen before ends it with an error.
class TokenCycle : public ::testing::TestWithParam<const char*> {};

TEST_P(TokenCycle, Fails) {
  LoopbackServer srv({(platform::testing::source_dir() / "platform/testing/servers/odd_server.py").native(), "--port",
                      "{port}", "--list-cycle", "3", "--format", GetParam()});
  if (srv.missing()) GTEST_SKIP() << srv.error();
  ASSERT_TRUE(srv.running()) << srv.error();
  auto s = store(GetParam(), srv.url());
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto listed = (*s)->list(P("p"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().to_string().find("in a cycle"), std::string::npos) << listed.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(Kinds, TokenCycle, ::testing::Values("gcs", "azure"));

// A WebDAV collection whose href climbs out with ".." is not walked into:
// the listing sends no PROPFIND outside the base (the server refuses those).
TEST(HostileListing, WebDavWalkStaysBelowTheBase) {
  FixedServer srv("207",
                  "<D:multistatus xmlns:D=\"DAV:\">"
                  "<D:response><D:href>/data/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
                  "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
                  "<D:response><D:href>/data/a/%2e%2e/%2e%2e/x/</D:href><D:propstat><D:prop><D:resourcetype>"
                  "<D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                  "</D:response>"
                  "<D:response><D:href>/data/f</D:href><D:propstat><D:prop><D:resourcetype/>"
                  "<D:getcontentlength>5</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                  "</D:propstat></D:response></D:multistatus>",
                  "/data/");
  if (srv.server->missing()) GTEST_SKIP() << srv.server->error();
  ASSERT_TRUE(srv.server->running()) << srv.server->error();
  auto s = store("http", srv.server->url());
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto all = (*s)->list(os::ObjectPath());
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(*all, (std::vector<os::ObjectMeta>{{P("f"), 5}}));
}

// A PROPFIND answer that gives no length for an object does not make it
// empty: the size comes from a HEAD request instead.
TEST(HostileListing, WebDavHeadWithoutLengthAsksHead) {
  const std::string body =
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/data/f</D:href>"
      "<D:propstat><D:prop><D:resourcetype/></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
      "<D:propstat><D:prop><D:getcontentlength/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
      "</D:response></D:multistatus>";
  FixedServer srv("207", body, "/data/");
  if (srv.server->missing()) GTEST_SKIP() << srv.server->error();
  ASSERT_TRUE(srv.server->running()) << srv.server->error();
  auto s = store("http", srv.server->url());
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto meta = (*s)->head(P("f"));
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ(meta->size, body.size());
}

// Likewise in a listing: an object listed without a length takes its size
// from a HEAD request (this server answers HEAD with the length of its body).
TEST(HostileListing, WebDavListingWithoutLengthAsksHead) {
  const std::string body =
      "<D:multistatus xmlns:D=\"DAV:\">"
      "<D:response><D:href>/data/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
      "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
      "<D:response><D:href>/data/f</D:href><D:propstat><D:prop><D:resourcetype/></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
      "<D:response><D:href>/data/g</D:href><D:propstat><D:prop><D:resourcetype/>"
      "<D:getcontentlength>5</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
      "</D:propstat></D:response></D:multistatus>";
  FixedServer srv("207", body, "/data/");
  if (srv.server->missing()) GTEST_SKIP() << srv.server->error();
  ASSERT_TRUE(srv.server->running()) << srv.server->error();
  auto s = store("http", srv.server->url());
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  const std::vector<os::ObjectMeta> want = {{P("f"), body.size()}, {P("g"), 5}};
  auto all = (*s)->list(os::ObjectPath());
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(*all, want);
  auto one_level = (*s)->list_with_delimiter(os::ObjectPath());
  ASSERT_TRUE(one_level.has_value()) << one_level.error().to_string();
  EXPECT_EQ(one_level->objects, want);
}

// A GCS upload session on another server is refused before any request,
// which would carry the store's credentials there.
TEST(HostileAnswer, GcsSessionOnAnotherServerIsRefused) {
  FixedServer srv("200", "{}", "/", "http://127.0.0.2:9/upload/elsewhere");
  if (srv.server->missing()) GTEST_SKIP() << srv.server->error();
  ASSERT_TRUE(srv.server->running()) << srv.server->error();
  auto s = store("gcs", srv.server->url());
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto upload = (*s)->put_multipart(P("o"));
  ASSERT_FALSE(upload.has_value());
  EXPECT_NE(upload.error().to_string().find("another server"), std::string::npos) << upload.error().to_string();
}

}  // namespace
