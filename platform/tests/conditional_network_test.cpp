// Conditional writes of the network stores, each against its test server:
// create-only, replace-only-this-version, multipart creation, versioned
// reads, and retried writes whose first attempt landed but whose answer was
// lost on the way back (through the fault proxy). Rows whose server ignores a
// condition are skipped with the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/src/object_store/azure.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/testing/loopback_server.hpp"
#include "platform/testing/network.hpp"
#include "platform/testing/network.hpp"
#include "platform/testing/temp_dir.hpp"

namespace os = platform::object_store;
namespace http = platform::object_store::http;
using platform::Bytes;
using platform::testing::LoopbackServer;
using os::Precondition;

namespace {

std::string unique(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// A request that makes a fresh bucket or collection; its name, or "" on failure.
std::string make_with(const std::string& method, const std::string& url, const std::string& name,
                      const std::string& body = {}) {
  http::Request req;
  req.method = method;
  req.url = url;
  if (!body.empty()) {
    req.headers = {{"content-type", "application/json"}};
    req.body = Bytes::copy_from(body);
  }
  return platform::testing::loopback_client()->send_ok(req) ? name : std::string();
}

// One kind of network store with its test server, and what that server
// honours ("" when it does; else why not, for the skip).
struct Kind {
  std::string name;
  std::string store;
  std::vector<std::string> command;
  std::function<std::string(const std::string& url)> make_space;
  std::function<os::StoreConfig(const std::string& endpoint, const std::string& space)> config;
  bool atomic;              // what atomic_conditions() says
  std::string no_absent;    // the server ignores create-only
  std::string no_version;   // the server ignores replace-only-this-version
  uint64_t write_request;   // which request of put_if writes (after a check)
  std::string no_range_version = {};  // the server names no version in a ranged answer
};

void PrintTo(const Kind& k, std::ostream* out) { *out << k.name; }

// GCS through the emulator `command`; `why_not` when it ignores conditions.
Kind gcs_kind(std::string name, std::string command, std::string why_not) {
  return {std::move(name), "gcs", {std::move(command), "start", "-H", "127.0.0.1", "--port", "{port}", "--in-memory", "-q"},
          [](const std::string& url) {
            std::string b = unique("bucket-");
            return make_with("POST", url + "/storage/v1/b?project=test", b, "{\"name\":\"" + b + "\"}");
          },
          [](const std::string& endpoint, const std::string& space) {
            return os::StoreConfig{{"bucket", space}, {"base_url", endpoint}, {"skip_signature", "true"}};
          },
          true, why_not, why_not, 1,
          why_not.empty() ? "" : "gcp-storage-emulator names no generation in downloads"};
}

const std::vector<Kind>& kinds() {
  static const auto* k = new std::vector<Kind>{
      {"S3", "s3", platform::testing::moto_command(),
       [](const std::string& url) {
         std::string b = unique("bucket-");
         return make_with("PUT", url + "/" + b, b);
       },
       [](const std::string& endpoint, const std::string& space) {
         return os::StoreConfig{{"bucket", space},
                                {"endpoint", endpoint},
                                {"access_key_id", "testing"},
                                {"secret_access_key", "testing"}};
       },
       true, "", "", 1},
      gcs_kind("Gcs", "gcp-storage-emulator", "gcp-storage-emulator ignores ifGenerationMatch"),
      // The same emulator with ifGenerationMatch honoured on uploads, as GCS does.
      gcs_kind("GcsConditional",
               (platform::testing::source_dir() / "platform/testing/servers/gcs_conditional_emulator.py").native(), ""),
      {"Azure", "azure",
       {(platform::testing::source_dir() / "platform/testing/servers/azure_blob_server.py").native(), "--port",
        "{port}", "--account", std::string(os::azure::kEmulatorAccount), "--key", std::string(os::azure::kEmulatorKey)},
       [](const std::string&) { return unique("c"); },
       [](const std::string& endpoint, const std::string& space) {
         return os::StoreConfig{{"account_name", std::string(os::azure::kEmulatorAccount)},
                                {"container_name", space},
                                {"account_key", std::string(os::azure::kEmulatorKey)},
                                {"endpoint", endpoint + "/" + std::string(os::azure::kEmulatorAccount)}};
       },
       true, "", "", 1},
      // wsgidav honours If-None-Match: * and, on an existing object, If-Match;
      // the store's own check first covers a missing one.
      {"WebDav", "http",
       {"wsgidav", "-H", "127.0.0.1", "-p", "{port}", "-r", "{root}", "--auth", "anonymous", "--no-config", "-q"},
       [](const std::string& url) {
         std::string dir = unique("run-");
         return make_with("MKCOL", url + "/" + dir + "/", dir);
       },
       [](const std::string& endpoint, const std::string& space) {
         return os::StoreConfig{{"url", endpoint + "/" + space}};
       },
       false, "", "", 2},
  };
  return *k;
}

LoopbackServer& server(const Kind& kind) {
  static auto* servers = new std::map<std::string, std::unique_ptr<LoopbackServer>>();
  // Removed at exit; the servers, left running, stop when the process ends.
  static platform::testing::TempDir root;
  auto& s = (*servers)[kind.name];
  if (!s) {
    if (kind.store == "s3") s = platform::testing::start_moto();
    else {
      auto command = kind.command;
      for (auto& a : command) {
        if (a == "{root}") a = root.path().native();
      }
      s = std::make_unique<LoopbackServer>(command);
    }
  }
  return *s;
}

os::ObjectPath P(std::string_view s) { return os::ObjectPath::parse(s).value(); }
Bytes B(std::string_view s) { return Bytes::copy_from(s); }

class ConditionalWrites : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    srv = &server(GetParam());
    if (srv->missing()) GTEST_SKIP() << srv->error();
    ASSERT_TRUE(srv->running()) << srv->error();
    space = GetParam().make_space(srv->url());
    ASSERT_FALSE(space.empty());
    store = open(srv->url());
    ASSERT_TRUE(store);
  }

  std::shared_ptr<os::ObjectStore> open(const std::string& endpoint, os::StoreConfig extra = {}) {
    auto c = GetParam().config(endpoint, space);
    c["allow_http"] = "true";
    c["max_retries"] = "2";
    for (auto& [k, v] : extra) c[k] = v;
    auto s = os::make_store(GetParam().store, c);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? *s : nullptr;
  }

  static void expect_conflict(const os::Result<std::string>& r, std::string_view text) {
    ASSERT_FALSE(r.has_value()) << "wrote " << *r;
    EXPECT_EQ(r.error().kind(), os::ObjectStoreError::Kind::Conflict) << r.error().to_string();
    EXPECT_EQ(r.error().error_kind(), os::ErrorKind::AlreadyExists);
    EXPECT_EQ(r.error().to_string(), text);
  }

  LoopbackServer* srv = nullptr;
  std::string space;
  std::shared_ptr<os::ObjectStore> store;
};

TEST_P(ConditionalWrites, AtomicConditionsTellWhatTheProtocolOffers) {
  EXPECT_EQ(store->atomic_conditions(), GetParam().atomic);
}

TEST_P(ConditionalWrites, CreateOnlyTwiceKeepsTheFirst) {
  if (!GetParam().no_absent.empty()) GTEST_SKIP() << GetParam().no_absent;
  auto first = store->put_if(P("a/b"), B("first"), Precondition::absent());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_FALSE(first->empty());
  expect_conflict(store->put_if(P("a/b"), B("second!"), Precondition::absent()), "object already exists: a/b");
  EXPECT_EQ(store->get(P("a/b")).value().view(), "first");
  EXPECT_EQ(store->version_of(P("a/b")).value(), *first);
}

// Runs on every server: one that ignores the condition still writes, and
// versions must come back right.
TEST_P(ConditionalWrites, ReplaceWithTheCurrentVersionReturnsTheNewOne) {
  ASSERT_TRUE(store->put(P("m"), B("one")).has_value());
  auto v1 = store->version_of(P("m"));
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  EXPECT_FALSE(v1->empty());
  auto v2 = store->put_if(P("m"), B("second"), Precondition::matches(*v1));
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
  EXPECT_FALSE(v2->empty());
  EXPECT_NE(*v2, *v1);
  EXPECT_EQ(store->version_of(P("m")).value(), *v2);
  auto read = store->get_versioned(P("m"));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->data.view(), "second");
  EXPECT_EQ(read->version, *v2);
  EXPECT_TRUE(store->version_of(P("none")).error().is_not_found());
  EXPECT_TRUE(store->get_versioned(P("none")).error().is_not_found());

  // An empty object (which some stores send another way) is versioned alike.
  auto e1 = store->put_if(P("e"), B(""), Precondition::absent());
  ASSERT_TRUE(e1.has_value()) << e1.error().to_string();
  auto e2 = store->put_if(P("e"), B(""), Precondition::matches(*e1));
  ASSERT_TRUE(e2.has_value()) << e2.error().to_string();
  EXPECT_FALSE(e2->empty());
  EXPECT_EQ(store->version_of(P("e")).value(), *e2);
  EXPECT_EQ(store->get(P("e")).value().size(), 0u);
}

// A ranged read names, from its own answer, the version version_of gives;
// a rewrite changes it (of another length, so that even an ETag made of
// size and time tells them apart).
TEST_P(ConditionalWrites, RangedReadNamesTheVersion) {
  if (!GetParam().no_range_version.empty()) GTEST_SKIP() << GetParam().no_range_version;
  ASSERT_TRUE(store->put(P("r"), B("0123456789")).has_value());
  const std::string v1 = store->version_of(P("r")).value();
  auto part = store->get_range_versioned(P("r"), 2, 6);
  ASSERT_TRUE(part.has_value()) << part.error().to_string();
  EXPECT_EQ(part->data.view(), "2345");
  EXPECT_FALSE(part->version.empty());
  EXPECT_EQ(part->version, v1);
  auto meta = store->head_versioned(P("r"));
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ(meta->meta.size, 10u);
  // A WebDAV head (PROPFIND) names none.
  if (GetParam().store != "http") { EXPECT_EQ(meta->version, v1); }

  auto v2 = store->put_if(P("r"), B("abcdefghijk"), Precondition::matches(v1));
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
  auto again = store->get_range_versioned(P("r"), 2, 6);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->data.view(), "cdef");
  EXPECT_NE(again->version, v1);
  EXPECT_EQ(again->version, store->version_of(P("r")).value());
  EXPECT_TRUE(store->get_range_versioned(P("none"), 0, 1).error().is_not_found());
}

TEST_P(ConditionalWrites, ReplaceWithAStaleVersionConflicts) {
  if (!GetParam().no_version.empty()) GTEST_SKIP() << GetParam().no_version;
  auto v1 = store->put_if(P("m"), B("one"), Precondition::absent());
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  auto v2 = store->put_if(P("m"), B("two!"), Precondition::matches(*v1));
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
  // Sizes differ, so that even an ETag made of size and time tells them apart.
  expect_conflict(store->put_if(P("m"), B("three..."), Precondition::matches(*v1)),
                  "object changed since it was read: m");
  EXPECT_EQ(store->get(P("m")).value().view(), "two!");
  expect_conflict(store->put_if(P("gone"), B("x"), Precondition::matches(*v2)),
                  "object changed since it was read: gone");
  EXPECT_TRUE(store->head(P("gone")).error().is_not_found());
}

TEST_P(ConditionalWrites, MultipartCreateOnly) {
  if (!GetParam().no_absent.empty()) GTEST_SKIP() << GetParam().no_absent;
  auto up = store->put_multipart_if(P("mp"), Precondition::absent());
  ASSERT_TRUE(up.has_value()) << up.error().to_string();
  ASSERT_TRUE((*up)->put_part(0, 0, B("abc")).has_value());
  ASSERT_TRUE((*up)->put_part(1, 3, B("def")).has_value());
  auto done = (*up)->complete(2, 6);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  auto read = store->get_versioned(P("mp")).value();
  EXPECT_EQ(read.data.view(), "abcdef");
  EXPECT_FALSE(read.version.empty());
  EXPECT_EQ((*up)->version(), read.version);
  EXPECT_EQ(store->version_of(P("mp")).value(), read.version);

  // The object exists now: a second upload makes nothing, whether the
  // store refuses it at the start or at completion.
  auto again = store->put_multipart_if(P("mp"), Precondition::absent());
  os::Result<void> r;
  if (again) {
    ASSERT_TRUE((*again)->put_part(0, 0, B("XYZ")).has_value());
    r = (*again)->complete(1, 3);
  } else {
    r = std::unexpected(again.error());
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), os::ObjectStoreError::Kind::Conflict) << r.error().to_string();
  EXPECT_EQ(r.error().to_string(), "object already exists: mp");
  EXPECT_EQ(store->get(P("mp")).value().view(), "abcdef");
}

// The first attempt of a replace lands but its answer is lost; the retry
// finds the object changed (412). That object is this write's: success.
TEST_P(ConditionalWrites, LostAnswerToALandedReplaceIsSuccess) {
  if (!GetParam().no_version.empty()) GTEST_SKIP() << GetParam().no_version;
  platform::testing::FaultProxy proxy(srv->url());
  ASSERT_TRUE(proxy.running()) << proxy.error();
  auto proxied = open(proxy.url());
  ASSERT_TRUE(proxied);
  auto v1 = store->put_if(P("k"), B("mine"), Precondition::absent());
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  proxy.reset();
  proxy.fail(GetParam().write_request, 1, "lost");
  auto v2 = proxied->put_if(P("k"), B("mine, again"), Precondition::matches(*v1));
  EXPECT_EQ(proxy.stat("faults"), 1u);
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
  EXPECT_EQ(store->get(P("k")).value().view(), "mine, again");
  EXPECT_EQ(store->version_of(P("k")).value(), *v2);
}

// A single fault at any request of a create-only write (none forwarded, or
// forwarded with its answer lost) is retried to success: never a conflict.
TEST_P(ConditionalWrites, OneFaultAtAnyRequestOfACreateIsRetriedToSuccess) {
  if (!GetParam().no_absent.empty()) GTEST_SKIP() << GetParam().no_absent;
  platform::testing::FaultProxy proxy(srv->url());
  ASSERT_TRUE(proxy.running()) << proxy.error();
  // A held request (held 1 s) fails at the client's timeout.
  auto proxied = open(proxy.url(), {{"timeout", "500ms"}});
  ASSERT_TRUE(proxied);
  proxy.reset();
  ASSERT_TRUE(proxied->put_if(P("dry"), B("dry"), Precondition::absent()).has_value());
  const uint64_t total = proxy.stat("requests");
  for (std::string kind : {"500", "reset", "timeout", "lost"}) {
    for (uint64_t n = 1; n <= total; ++n) {
      SCOPED_TRACE(kind + " at request " + std::to_string(n) + " of " + std::to_string(total));
      std::string name = kind + "-" + std::to_string(n);
      proxy.reset();
      proxy.fail(n, 1, kind);
      auto made = proxied->put_if(P(name), B(name), Precondition::absent());
      EXPECT_EQ(proxy.stat("faults"), 1u);
      ASSERT_TRUE(made.has_value()) << made.error().to_string();
      EXPECT_EQ(store->get(P(name)).value().view(), name);
      EXPECT_EQ(store->version_of(P(name)).value(), *made);
    }
  }
  // Retried over another writer's object, it is still a conflict.
  ASSERT_TRUE(store->put(P("theirs"), B("theirs")).has_value());
  proxy.reset();
  proxy.fail(GetParam().write_request, 1, "reset");
  expect_conflict(proxied->put_if(P("theirs"), B("mine"), Precondition::absent()), "object already exists: theirs");
  EXPECT_EQ(store->get(P("theirs")).value().view(), "theirs");
}

TEST_P(ConditionalWrites, LostAnswerToALandedMultipartCreateIsSuccess) {
  if (!GetParam().no_absent.empty()) GTEST_SKIP() << GetParam().no_absent;
  platform::testing::FaultProxy proxy(srv->url());
  ASSERT_TRUE(proxy.running()) << proxy.error();
  auto proxied = open(proxy.url());
  ASSERT_TRUE(proxied);
  auto up = proxied->put_multipart_if(P("mp"), Precondition::absent());
  ASSERT_TRUE(up.has_value()) << up.error().to_string();
  ASSERT_TRUE((*up)->put_part(0, 0, B("part")).has_value());
  // The next request that writes is the completion (after a check, for a
  // store that checks first).
  proxy.reset();
  proxy.fail(GetParam().write_request, 1, "lost");
  auto done = (*up)->complete(1, 4);
  EXPECT_EQ(proxy.stat("faults"), 1u);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(store->get(P("mp")).value().view(), "part");
  EXPECT_EQ(store->version_of(P("mp")).value(), (*up)->version());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConditionalWrites, ::testing::ValuesIn(kinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
