// The GCS store against gcp-storage-emulator on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/src/object_store/factory.hpp"
#include "platform/src/object_store/gcs.hpp"
#include "platform/testing/loopback_server.hpp"
#include "platform/testing/network.hpp"
#include "platform/testing/store_contract.hpp"
#include "platform/testing/temp_dir.hpp"

namespace os = platform::object_store;
namespace http = platform::object_store::http;
using platform::testing::LoopbackServer;
using platform::testing::StoreContract;
using platform::testing::StoreKind;
using platform::testing::StoreKindName;
using platform::testing::StoreUnderTest;

namespace {

LoopbackServer& emulator() {
  // One emulator is started on the first call and shared by every test in the process; the pointer
  // is never deleted, so the server lives until the process exits.
  static LoopbackServer* server = new LoopbackServer(
      {"gcp-storage-emulator", "start", "-H", "127.0.0.1", "--port", "{port}", "--in-memory", "-q"});
  return *server;
}

std::string fresh_bucket() {
  static std::atomic<int> n{0};
  // The process id plus a counter keeps names apart across processes and within one, e.g.
  // "bucket-4242-0" and then "bucket-4242-1"; the names hold only letters, digits and dashes, so
  // they can be pasted into JSON unescaped.
  return "bucket-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

bool make_bucket(const std::string& bucket) {
  http::ClientOptions o;
  o.allow_http = true;
  auto client = http::Client::create(o).value();
  http::Request req;
  req.method = "POST";
  // Buckets are made through the emulator's JSON API directly, not through the store, which only
  // works inside an existing bucket.
  req.url = emulator().url() + "/storage/v1/b?project=test";
  req.headers = {{"content-type", "application/json"}};
  req.body = platform::Bytes::copy_from("{\"name\":\"" + bucket + "\"}");
  return client->send_ok(req).has_value();
}

os::StoreConfig emulator_config(const std::string& bucket) {
  // The loopback URL is plain HTTP, so allow_http is required, and skip_signature lets the store
  // be built without any credentials.
  return {{"bucket", bucket}, {"base_url", emulator().url()}, {"allow_http", "true"},
          {"skip_signature", "true"}, {"max_retries", "1"}};
}

// Skips or fails when the emulator cannot run; a fresh bucket otherwise.
std::optional<std::string> setup_bucket(std::string& skip) {
  // A missing emulator program leaves a reason in `skip` for the caller to skip on; a program that
  // exists but did not start is a test failure, and `skip` stays empty.
  if (emulator().missing()) {
    skip = emulator().error();
    return std::nullopt;
  }
  if (!emulator().running()) {
    ADD_FAILURE() << emulator().error();
    return std::nullopt;
  }
  std::string bucket = fresh_bucket();
  if (!make_bucket(bucket)) {
    ADD_FAILURE() << "cannot make bucket " << bucket;
    return std::nullopt;
  }
  return bucket;
}

std::unique_ptr<StoreUnderTest> make_gcs(std::string& skip) {
  auto bucket = setup_bucket(skip);
  if (!bucket) return nullptr;
  // Every contract case gets its own bucket, so objects written by one case never show up in
  // another.
  auto s = os::make_store("gcs", emulator_config(*bucket));
  if (!s) {
    ADD_FAILURE() << s.error().to_string();
    return nullptr;
  }
  return std::make_unique<platform::testing::FixedStoreUnderTest>(std::move(*s));
}

INSTANTIATE_TEST_SUITE_P(Gcs, StoreContract, ::testing::Values(StoreKind{"Gcs", make_gcs}), StoreKindName{});

class GcsEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    auto b = setup_bucket(skip);
    if (!b) {
      // GTEST_SKIP returns from SetUp, so FAIL is reached only when the failure was already
      // recorded. After a fatal failure gtest does not run the test body, which therefore never
      // sees an empty `bucket`.
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL();
    }
    bucket = *b;
  }
  std::string bucket;
};

}  // namespace

// An emulator key file names the endpoint and turns tokens off.
TEST_F(GcsEmulator, EmulatorKeyFileGivesEndpoint) {
  platform::testing::TempDir dir;
  auto key = dir.path() / "gcs.json";
  std::ofstream(key) << "{\"gcs_base_url\": \"" << emulator().url()
                     << "\", \"disable_oauth\": true, \"client_email\": \"\", \"private_key\": \"\"}";
  // The config has no base_url, so the store can reach the emulator only through gcs_base_url in
  // the key file; the key's empty email and private key work only because disable_oauth turns
  // token fetching off.
  auto s = os::make_store("gcs", {{"bucket", bucket}, {"service_account", key.native()}, {"allow_http", "true"}});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto p = os::ObjectPath::parse("k/v").value();
  ASSERT_TRUE((*s)->put(p, platform::Bytes::copy_from("value")).has_value());
  EXPECT_EQ((*s)->get(p).value().view(), "value");
}

// Large parts that are not multiples of the chunk granularity still make
// the object, byte for byte.
TEST_F(GcsEmulator, ResumableUploadCarriesUnalignedParts) {
  auto s = os::make_store("gcs", emulator_config(bucket)).value();
  // The byte pattern changes across positions (i = 1000 gives 7001, stored as 89), so a part
  // landing at the wrong offset would break the comparison.
  std::vector<uint8_t> data(3 * os::gcs::kChunkGranularity + 1234);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 1000);
  auto p = os::ObjectPath::parse("big/unaligned").value();
  {
    // Parts of G+99 bytes never line up with the granularity G: three full parts cover 3G+297
    // bytes, and a fourth carries the remaining 937.
    os::BufWriter w(s, p, os::gcs::kChunkGranularity + 99, 3);
    ASSERT_TRUE(w.write(data).has_value());
    ASSERT_TRUE(w.complete().has_value());
  }
  auto got = s->get(p);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got->data()));
}

// A part that fails before it reaches the session (its source file ends
// early) fails the upload; the part queued after it does not wait for its
// turn forever.
TEST_F(GcsEmulator, PartFailingBeforeItsTurnFailsTheUpload) {
  auto s = os::make_store("gcs", emulator_config(bucket)).value();
  platform::testing::TempDir dir;
  std::ofstream(dir.path() / "empty").close();
  int fd = ::open((dir.path() / "empty").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto p = os::ObjectPath::parse("fails/early").value();
  {
    os::BufWriter w(s, p, 1024, 4);
    // The file is empty, so a read of 1024 bytes comes up short. Queueing the part succeeds, and
    // the short read only shows later, when the pool reads the file.
    ASSERT_TRUE(w.write_file(fd, 0, 1024).has_value());  // part 0, read on the pool
    std::vector<uint8_t> more(1024, 7);
    auto m = w.write(more);  // part 1
    auto c = w.complete();
    // The failure may surface either in the next write or in complete, so the test only requires
    // that at least one of them fails.
    EXPECT_FALSE(m.has_value() && c.has_value());
  }
  ::close(fd);
  auto got = s->get(p);
  ASSERT_FALSE(got.has_value());
  // A failed upload must leave no object at all, not a partial one.
  EXPECT_TRUE(got.error().is_not_found()) << got.error().to_string();
}

// A session that answers a chunk by keeping fewer bytes than were sent
// fails the upload instead of going on from the wrong offset.
TEST_F(GcsEmulator, SessionKeepingFewerBytesFailsTheUpload) {
  platform::testing::FaultProxy proxy(emulator().url());
  ASSERT_TRUE(proxy.running()) << proxy.error();
  auto config = emulator_config(bucket);
  // Every request now passes through the proxy, which forwards it to the emulator unless told to
  // inject a fault.
  config["base_url"] = proxy.url();
  auto s = os::make_store("gcs", config).value();
  std::vector<uint8_t> data(3 * os::gcs::kChunkGranularity, 5);
  auto p = os::ObjectPath::parse("kept/short").value();
  proxy.fail(2, 1, "short-range");  // the first chunk; the session started with request 1
  {
    // Parts of exactly G bytes split the 3G of data into three chunks, and all of them go through
    // one session.
    os::BufWriter w(s, p, os::gcs::kChunkGranularity, 1);
    auto m = w.write(data);
    auto c = w.complete();
    EXPECT_FALSE(m.has_value() && c.has_value());
  }
  // Exactly one fault was injected, so the failure came from the shortened range rather than from
  // some other error.
  EXPECT_EQ(proxy.stat("faults"), 1u);
  auto got = s->get(p);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is_not_found()) << got.error().to_string();
}

TEST(GcsConfigTest, RefusesBadConfigurationWithoutSecrets) {
  // No credentials anywhere.
  platform::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  ::unsetenv("CLOUDSDK_CONFIG");
  auto none = os::make_store("gcs", {{"bucket", "b"}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().error_kind(), os::ErrorKind::Invalid);
  // skip_signature does not stand in for the bucket; a config without one is still refused.
  EXPECT_FALSE(os::make_store("gcs", {{"skip_signature", "true"}}).has_value());
  // An unknown key is refused rather than ignored.
  EXPECT_FALSE(os::make_store("gcs", {{"bucket", "b"}, {"colour", "red"}}).has_value());
  // A key with only a private key cannot be used, and the error it gives must not echo the secret.
  auto bad = os::make_store("gcs", {{"bucket", "b"}, {"service_account_key", "{\"private_key\":\"TOPSECRET\"}"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string().find("TOPSECRET"), std::string::npos);
  // The google_ key prefixes are accepted only under the "gcs" kind; "google" is not a kind at
  // all.
  auto ok = os::make_store("google", {{"google_bucket", "b"}, {"google_bearer_token", "TOK"}});
  EXPECT_FALSE(ok.has_value());  // unknown kind
  auto token = os::make_store("gcs", {{"google_bucket", "b"}, {"google_bearer_token", "TOK"}});
  ASSERT_TRUE(token.has_value()) << token.error().to_string();
  // A bearer token alone is enough to build the store, and describe() must not reveal it.
  EXPECT_EQ((*token)->describe().find("TOK"), std::string::npos);
}

// The service-account assertion is accepted by google-auth on the token
// endpoint, and the token is cached: two requests, one grant.
TEST(GcsTokenTest, ServiceAccountAssertionIsExchangedOnceAndSent) {
  auto vectors_file = platform::testing::source_dir() / "platform/tests/data/signing_vectors.json";
  const std::string email = "tester@example.iam.gserviceaccount.com";
  LoopbackServer srv({(platform::testing::source_dir() / "platform/testing/servers/gcs_token_server.py").native(),
                      "--port", "{port}", "--vectors", vectors_file.native(), "--email", email});
  if (srv.missing()) GTEST_SKIP() << srv.error();
  ASSERT_TRUE(srv.running()) << srv.error();
  std::ifstream in(vectors_file);
  std::stringstream text;
  text << in.rdbuf();
  auto vectors = nlohmann::json::parse(text.str());
  // Each key names `who` as its account and points token_uri at the test server, which grants
  // tokens only for the email it was started with.
  auto key_for = [&](const std::string& who) {
    return nlohmann::json{{"type", "service_account"},
                          {"client_email", who},
                          {"private_key", vectors["rsa_private_key"]},
                          {"private_key_id", "k1"},
                          {"token_uri", srv.url() + "/token"}}
        .dump();
  };
  auto s = os::make_store("gcs", {{"bucket", "b"}, {"service_account_key", key_for(email)},
                                  {"base_url", srv.url()}, {"allow_http", "true"}});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto p = os::ObjectPath::parse("a/b").value();
  // Both heads must succeed with the server's five-byte object. The grant count checked next shows
  // that they shared one token.
  for (int i = 0; i < 2; ++i) {
    auto m = (*s)->head(p);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(m->size, 5u);
  }
  // The helper client sends no store credentials; it only talks to the server's control endpoints.
  auto client = http::Client::create([] {
    http::ClientOptions o;
    o.allow_http = true;
    return o;
  }());
  http::Request grants;
  grants.url = srv.url() + "/grants";
  EXPECT_EQ((*client)->send_ok(grants).value().body.view(), "{\"grants\": 1}");
  // A revoked token is refused once, then replaced.
  http::Request revoke;
  revoke.method = "POST";
  revoke.url = srv.url() + "/revoke";
  ASSERT_TRUE((*client)->send_ok(revoke).has_value());
  // This head meets the revoked token, which is refused once, and then succeeds with a newly
  // fetched one, so the grant count rises to 2.
  auto again = (*s)->head(p);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ((*client)->send_ok(grants).value().body.view(), "{\"grants\": 2}");

  // A refused assertion: the error names the step, never the key or the assertion.
  auto refused = os::make_store("gcs", {{"bucket", "b"}, {"service_account_key", key_for("intruder@example.com")},
                                        {"base_url", srv.url()}, {"allow_http", "true"}, {"max_retries", "0"}});
  // Building the store does not contact the token endpoint; the refusal only appears on the first
  // request.
  ASSERT_TRUE(refused.has_value());
  auto r = (*refused)->head(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_kind(), os::ErrorKind::Invalid);
  // Comparing the exact string proves that the message holds only the step and the status, with no
  // key or assertion text.
  EXPECT_EQ(r.error().to_string(), "fetch token: HTTP 400");
}
