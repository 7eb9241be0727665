/*
 * Runs the S3 store against a local moto server and other loopback servers. It covers the shared
 * StoreContract suite with and without a prefix, request signing compared with botocore, listing
 * pagination, credentials from the environment, virtual-hosted addressing, retries through a
 * fault-injecting proxy, response size limits and connection reuse. moto() starts one server on
 * first use for the whole binary. fresh_bucket gives each test or store kind its own bucket, so
 * objects never mix. A moto or botocore that cannot be found makes tests skip; a server that was
 * found but is not running is a failure.
 */
#include "platform/src/object_store/s3.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/testing/loopback_server.hpp"
#include "platform/testing/network.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/store_contract.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

namespace os = platform::object_store;
namespace s3 = platform::object_store::s3;
namespace http = platform::object_store::http;
using platform::testing::LoopbackServer;
using platform::testing::StoreContract;
using platform::testing::StoreKind;
using platform::testing::StoreKindName;
using platform::testing::StoreUnderTest;

namespace {

// One moto server for the whole test binary, started on first use.
LoopbackServer& moto() {
  // The function-local static starts the server once, on first call, and release() means it is
  // never destroyed.
  static LoopbackServer* server = platform::testing::start_moto().release();
  return *server;
}

std::string fresh_bucket() {
  static std::atomic<int> n{0};
  // getpid keeps names apart between processes and the atomic counter keeps them apart between
  // calls within one.
  return "bucket-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Path-style settings for moto, with plain HTTP allowed and fixed test credentials.
os::StoreConfig moto_config(const std::string& bucket) {
  return {{"bucket", bucket},          {"endpoint", moto().url()}, {"allow_http", "true"},
          {"access_key_id", "testing"}, {"secret_access_key", "testing"}, {"region", "us-east-1"},
          {"max_retries", "1"}};
}

bool make_bucket(const std::string& bucket) {
  auto r = platform::testing::create_bucket(moto().url(), bucket);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.has_value();
}

class S3UnderTest final : public StoreUnderTest {
 public:
  explicit S3UnderTest(std::string prefix) : bucket_(fresh_bucket()), prefix_(std::move(prefix)) {}
  // Called from the StoreKind factory. A missing moto fills skip and returns false. A server that
  // is not running, or a bucket that cannot be made, also returns false but records a test
  // failure.
  bool setup(std::string& skip) {
    if (moto().missing()) {
      skip = moto().error();
      return false;
    }
    if (!moto().running()) {
      ADD_FAILURE() << moto().error();
      return false;
    }
    if (!make_bucket(bucket_)) {
      ADD_FAILURE() << "cannot make bucket " << bucket_;
      return false;
    }
    auto c = moto_config(bucket_);
    // Client options are taken from c first, and the store is then built from what c holds.
    raw_ = s3::S3Store::from_config(c, os::take_client_options(c).value()).value();
    return true;
  }
  std::shared_ptr<os::ObjectStore> store() override {
    // With a prefix, an object "outside" is written beside it; through the PrefixStore it must
    // stay invisible.
    if (prefix_.empty()) return raw_;
    EXPECT_TRUE(raw_->put(os::ObjectPath::parse("outside").value(), platform::Bytes::copy_from("x")).has_value());
    return std::make_shared<os::PrefixStore>(raw_, os::ObjectPath::parse(prefix_).value());
  }
  std::vector<std::string> leftovers() override {
    // Leftovers are the bucket's unfinished multipart uploads, read from the raw store. The cast
    // holds because raw_ is always built by S3Store::from_config.
    auto u = static_cast<const s3::S3Store&>(*raw_).pending_uploads();
    EXPECT_TRUE(u.has_value()) << u.error().to_string();
    return u ? *u : std::vector<std::string>{};
  }

 private:
  std::string bucket_;
  std::string prefix_;
  std::shared_ptr<os::ObjectStore> raw_;
};

StoreKind s3_kind(std::string name, std::string prefix) {
  // Unlike the local kinds, this factory returns nullptr when setup fails, with skip filled in
  // when moto is missing.
  return {std::move(name), [prefix](std::string& skip) -> std::unique_ptr<StoreUnderTest> {
            auto u = std::make_unique<S3UnderTest>(prefix);
            if (!u->setup(skip)) return nullptr;
            return u;
          }};
}

INSTANTIATE_TEST_SUITE_P(S3, StoreContract,
                         ::testing::Values(s3_kind("S3", ""), s3_kind("S3Prefixed", "pre/fix")),
                         StoreKindName{});


// ---------------------------------------------------------------- signing

std::string run_python(const std::string& script, const std::string& input) {
  // Writes input to a temp file and runs the script under python with stdin from it. Returns
  // everything the script prints, or an empty string when the file or the pipe cannot be opened.
  platform::testing::TempDir dir("nuvra-sigv4");
  auto in = dir.path() / "in.jsonl";
  {
    FILE* f = ::fopen(in.c_str(), "w");
    if (!f) return {};
    ::fputs(input.c_str(), f);
    ::fclose(f);
  }
  // Each path is wrapped in single quotes, so spaces in paths reach the shell intact.
  std::string cmd = "'" + platform::testing::python() + "' '" +
                    (platform::testing::source_dir() / "platform/testing" / script).native() + "' < '" +
                    in.native() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string json_text(std::string_view s) {
  // Escapes only quotes and backslashes; other bytes pass through unchanged.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Signs each case with sign_v4 and writes the same request as one JSON line for a botocore script,
// then compares the authorization values line by line.
TEST(SigV4, MatchesBotocoreOnFixedInputs) {
  struct Case {
    std::string method, host, key;
    std::vector<std::pair<std::string, std::string>> query;
    http::Headers headers;
    std::string body, token, region;
  };
  std::vector<Case> cases = {
      {"GET", "127.0.0.1:9000", "", {{"list-type", "2"}, {"prefix", "a b/c+d/"}, {"continuation-token", "x/y=="}}, {}, "", "", "us-east-1"},
      {"PUT", "s3.eu-west-1.amazonaws.com", "dir/sp ace/\xc3\xbc~+&=.tq", {}, {{"x-amz-meta-note", "  two  spaces "}}, "hello body", "SESSIONTOKEN/+=", "eu-west-1"},
      {"POST", "127.0.0.1:9000", "k", {{"uploads", ""}}, {}, "", "", "us-east-1"},
      {"PUT", "127.0.0.1:9000", "k", {{"partNumber", "3"}, {"uploadId", "id/with+chars="}}, {}, std::string("\0\x01\xff", 3), "", "ap-south-1"},
      {"DELETE", "127.0.0.1:9000", "a/b", {}, {}, "", "tok", "us-east-1"},
      // A conditional write: its conditions and write token are signed too.
      {"PUT", "127.0.0.1:9000", "a/data.1.tq", {}, {{"if-none-match", "*"}, {"x-amz-meta-nuvrawrite", "0123abcd"}}, "x", "", "us-east-1"},
      {"POST", "127.0.0.1:9000", "m", {{"uploadId", "u"}}, {{"if-match", "\"9b2cf535f27731c974343645a3985328-2\""}}, "<x/>", "", "us-east-1"},
  };
  const std::string date = "20260102T030405Z";
  std::string input;
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    std::string uri = "/bucket/" + http::url_encode(c.key, true);
    std::string q = s3::canonical_query(c.query);
    s3::SigningRequest r{c.method, c.host, uri, q, c.headers,
                         s3::sha256_hex({reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size()}), date};
    std::string auth;
    // Of the signed headers, only authorization is compared.
    for (const auto& [k, v] : s3::sign_v4(r, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token}, c.region)) {
      if (k == "authorization") auth = v;
    }
    ours.push_back(auth);
    std::string headers = "{";
    for (const auto& [k, v] : c.headers) headers += json_text(k) + ": " + json_text(v) + ",";
    // Drops the trailing comma; an empty header map stays "{}".
    if (headers.size() > 1) headers.pop_back();
    headers += "}";
    std::string body_latin1;
    for (unsigned char b : c.body) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", b);
      body_latin1 += esc;
    }
    input += "{\"method\": " + json_text(c.method) + ", \"url\": " +
             json_text("http://" + c.host + uri + (q.empty() ? "" : "?" + q)) + ", \"headers\": " + headers +
             ", \"body\": \"" + body_latin1 + "\", \"key\": \"AKIDEXAMPLE\", \"secret\": " +
             json_text("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY") + ", \"token\": " + json_text(c.token) +
             ", \"region\": " + json_text(c.region) + ", \"date\": \"" + date + "\"}\n";
  }
  std::string out = run_python("sigv4_botocore.py", input);
  // Empty output is taken as botocore missing, so the test skips instead of failing.
  if (out.empty()) GTEST_SKIP() << "botocore is not installed (run scripts/setup.sh)";
  std::vector<std::string> theirs;
  size_t pos = 0;
  // Splits on newlines. A last line without '\n' is still taken, because find returns npos, substr
  // runs to the end and pos jumps to size.
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    theirs.push_back(out.substr(pos, nl - pos));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  EXPECT_EQ(ours, theirs);
}

// ---------------------------------------------------------------- moto

class S3Moto : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing moto skips the test; one that was found but is not running fails it.
    if (moto().missing()) GTEST_SKIP() << moto().error();
    ASSERT_TRUE(moto().running()) << moto().error();
    bucket = fresh_bucket();
    ASSERT_TRUE(make_bucket(bucket));
  }
  std::shared_ptr<os::ObjectStore> open(os::StoreConfig extra = {}) {
    auto c = moto_config(bucket);
    // Extra entries override the base config key by key.
    for (auto& [k, v] : extra) c[k] = v;
    auto s = os::make_store("s3", c);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    // nullptr, with a failure recorded, when make_store refuses the config.
    return s ? *s : nullptr;
  }
  std::string bucket;
};

// Unlike the object-store tests, no fallback: a bad path literal stops the test.
os::ObjectPath P(std::string_view s) { return os::ObjectPath::parse(s).value(); }

TEST_F(S3Moto, ListingsFollowContinuationTokens) {
  auto c = moto_config(bucket);
  auto o = os::take_client_options(c).value();
  auto made = s3::S3Store::from_config(c, o);
  ASSERT_TRUE(made.has_value());
  // With list_page_size 2, the 8 keys need several pages, so both listings are complete only if
  // every continuation token is followed.
  auto cfg = s3::S3Config{.bucket = bucket, .endpoint = moto().url(),
                          .credentials = s3::Credentials{"testing", "testing", ""}, .list_page_size = 2};
  auto store = s3::S3Store::create(cfg, o).value();
  std::vector<std::string> keys = {"d/a", "d/b", "d/c", "d/e/1", "d/f/2", "d/g/3", "d/h", "top"};
  for (const auto& k : keys) ASSERT_TRUE(store->put(P(k), platform::Bytes::copy_from(k)).has_value());
  auto all = store->list(os::ObjectPath()).value();
  std::vector<std::string> got;
  for (const auto& m : all) got.push_back(m.location.as_string());
  // The keys were written in sorted order, which is the order the listing must return.
  EXPECT_EQ(got, keys);
  auto d = store->list_with_delimiter(P("d")).value();
  std::vector<std::string> objs, pres;
  for (const auto& m : d.objects) objs.push_back(m.location.as_string());
  for (const auto& p : d.common_prefixes) pres.push_back(p.as_string());
  // Under "d", plain keys come back as objects and deeper keys collapse into one common prefix
  // each.
  EXPECT_EQ(objs, (std::vector<std::string>{"d/a", "d/b", "d/c", "d/h"}));
  EXPECT_EQ(pres, (std::vector<std::string>{"d/e", "d/f", "d/g"}));
}

TEST_F(S3Moto, CredentialsFromTheEnvironmentAndNoSecretInTexts) {
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDFROMENVIRONMENT", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "SECRETFROMENVIRONMENT", 1);
  ::setenv("AWS_SESSION_TOKEN", "TOKENFROMENVIRONMENT", 1);
  // aws_bucket and aws_endpoint are accepted as names for the bucket and endpoint, and the
  // credentials come from the environment variables set just above.
  os::StoreConfig c = {{"aws_bucket", bucket}, {"aws_endpoint", moto().url()}, {"allow_http", "true"}};
  auto s = os::make_store("s3", c);
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_SESSION_TOKEN");
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  ASSERT_TRUE((*s)->put(P("k"), platform::Bytes::copy_from("v")).has_value());
  // The description and the error texts gathered here are checked at the end: none may contain the
  // key id, secret, token or "Signature".
  std::vector<std::string> texts = {(*s)->describe(), (*s)->get(P("missing")).error().to_string()};
  // An unreachable endpoint and a missing bucket fail with texts of their own.
  auto gone = os::make_store("s3", {{"bucket", bucket}, {"endpoint", "http://127.0.0.1:9"}, {"allow_http", "true"},
                                    {"access_key_id", "AKIDFROMENVIRONMENT"}, {"secret_access_key", "SECRETFROMENVIRONMENT"},
                                    {"session_token", "TOKENFROMENVIRONMENT"}, {"max_retries", "0"}});
  ASSERT_TRUE(gone.has_value());
  auto e = (*gone)->get(P("a/b"));
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().is_retryable());
  EXPECT_TRUE(e.error().to_string().starts_with("get a/b: ")) << e.error().to_string();
  texts.push_back(e.error().to_string());
  // A missing bucket surfaces as not-found for the object being written.
  auto nob = open({{"bucket", "no-such-bucket"}})->put(P("x"), platform::Bytes::copy_from("x"));
  ASSERT_FALSE(nob.has_value());
  EXPECT_EQ(nob.error().to_string(), "object not found: x");
  // An http endpoint with allow_http false makes creation itself fail.
  auto denied = os::make_store("s3", {{"bucket", bucket}, {"allow_http", "false"}, {"endpoint", moto().url()},
                                      {"access_key_id", "a"}, {"secret_access_key", "b"}});
  EXPECT_FALSE(denied.has_value());
  for (const auto& t : texts) {
    for (auto secret : {"AKIDFROMENVIRONMENT", "SECRETFROMENVIRONMENT", "TOKENFROMENVIRONMENT", "Signature"}) {
      EXPECT_EQ(t.find(secret), std::string::npos) << t;
    }
  }
  // An unknown config key makes creation fail.
  EXPECT_FALSE(os::make_store("s3", {{"bucket", bucket}, {"colour", "red"}}).has_value());
}

TEST_F(S3Moto, VirtualHostedStyleAddressing) {
  // The bucket goes into the host name, with virtual-hosted requests turned on.
  auto s = open({{"endpoint", "http://" + bucket + ".localhost:" + std::to_string(moto().port())},
                 {"virtual_hosted_style_request", "true"}});
  ASSERT_TRUE(s);
  auto r = s->put(P("v/h"), platform::Bytes::copy_from("vhost"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The same object through path-style addressing.
  EXPECT_EQ(open()->get(P("v/h")).value().view(), "vhost");
  // Exactly one object: the fresh bucket holds only what this test wrote.
  EXPECT_EQ(s->list(os::ObjectPath()).value().size(), 1u);
}

// ---------------------------------------------------------------- retries

class S3Faults : public S3Moto {
 protected:
  void SetUp() override {
    S3Moto::SetUp();
    // When the base SetUp skipped or failed, no proxy is started.
    if (IsSkipped() || HasFatalFailure()) return;
    proxy = std::make_unique<platform::testing::FaultProxy>(moto().url());
    ASSERT_TRUE(proxy->running()) << proxy->error();
    auto c = moto_config(bucket);
    // All traffic goes through the proxy. max_retries 2 gives a request at most three attempts, as
    // the 500 case shows, and a 1 ms initial backoff keeps retries quick.
    c["endpoint"] = proxy->url();
    c["max_retries"] = "2";
    c["timeout"] = "500ms";
    auto o = os::take_client_options(c).value();
    o.backoff_initial = std::chrono::milliseconds(1);
    store = std::static_pointer_cast<s3::S3Store>(s3::S3Store::from_config(c, o).value());
    ASSERT_TRUE(store->put(P("obj"), platform::Bytes::copy_from("payload")).has_value());
    // Reset after the seeding put, so stats count only the test's own requests.
    proxy->reset();
  }
  std::unique_ptr<platform::testing::FaultProxy> proxy;
  std::shared_ptr<s3::S3Store> store;
};

class S3RetryTable : public S3Faults, public ::testing::WithParamInterface<std::string> {};

TEST_P(S3RetryTable, TransientFaultIsRetriedPersistentOneReported) {
  const std::string kind = GetParam();
  // fail(first, count, kind) faults count requests starting at request first, so here only the
  // first attempt fails and the retry returns the payload.
  proxy->fail(1, 1, kind);
  auto r = store->get(P("obj"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->view(), "payload");
  EXPECT_EQ(proxy->stat("faults"), 1u);

  proxy->reset();
  // 100 faulted requests outlast every attempt, so the error is reported, still marked retryable.
  proxy->fail(1, 100, kind);
  auto e = store->get(P("obj"));
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().is_retryable()) << e.error().to_string();
  EXPECT_TRUE(e.error().to_string().starts_with("get obj: ")) << e.error().to_string();
  if (kind == "500") {
    EXPECT_EQ(e.error().to_string(), "get obj: HTTP 500");
    EXPECT_EQ(e.error().http_status(), 500);
    // A persistent 500 is seen on exactly three requests: the first attempt plus two retries.
    EXPECT_EQ(proxy->stat("requests"), 3u);
  }

  // Starting an upload is not idempotent: one attempt only.
  proxy->reset();
  // (libcurl itself sends once more when a reused connection drops without
  // an answer, so a reset fails two requests.)
  proxy->fail(1, kind == "reset" ? 2 : 1, kind);
  EXPECT_FALSE(store->put_multipart(P("m")).has_value());
  if (kind == "500") {
    // With a 500, the start of an upload is sent once and not retried.
    EXPECT_EQ(proxy->stat("requests"), 1u);
  }
}

TEST_F(S3Faults, AnswerLongerThanItsBoundFails) {
  http::Request r;
  // operation and path only form the error's prefix, "stats s: …".
  r.url = proxy->url() + "/__proxy__/stats";
  r.operation = "stats";
  r.path = "s";
  // The stats answer is longer than 3 bytes, so it is refused with Invalid; 1000 bytes is enough
  // for it.
  r.max_response_bytes = 3;
  auto e = store->client().send(r);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().error_kind(), os::ErrorKind::Invalid);
  EXPECT_EQ(e.error().to_string(), "stats s: answer longer than 3 bytes");
  r.max_response_bytes = 1000;
  auto ok = store->client().send(r);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->body.view().starts_with("{\"requests\"")) << ok->body.view();
}

TEST_F(S3Faults, FailedPartAbortsTheUpload) {
  // Requests: 1 starts the upload, 2 and 3 are parts; part 2 fails on all
  // three attempts, then the abort (request 6) goes through.
  proxy->fail(3, 3, "500");
  {
    os::BufWriter w(store, P("up"), 4, 1);
    auto r = w.write(platform::testing::contract::S("0123456789"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "put_part up: HTTP 500");
  }
  EXPECT_EQ(proxy->stat("requests"), 6u);
  // After the abort, neither the object nor a pending upload is left.
  EXPECT_TRUE(store->head(P("up")).error().is_not_found());
  auto pending = store->pending_uploads();
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->empty());
}

TEST_F(S3Faults, SequentialRequestsReuseAKeptAliveConnection) {
  uint64_t before = store->client().connections_opened();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->head(P("obj")).has_value());
  // At most one new connection over 20 heads; zero is allowed when the connection from SetUp is
  // still open.
  EXPECT_LE(store->client().connections_opened() - before, 1u);
}

// A server whose listing pages name tokens in a cycle would keep a listing
// going for ever: a token seen before ends it with an error.
TEST(S3Listing, TokensInACycleFail) {
  LoopbackServer srv({(platform::testing::source_dir() / "platform/testing/servers/odd_server.py").native(), "--port",
                      "{port}", "--list-cycle", "3"});
  if (srv.missing()) GTEST_SKIP() << srv.error();
  ASSERT_TRUE(srv.running()) << srv.error();
  // With no signing and no retries, the error comes straight from the listing loop.
  auto s = os::make_store("s3", {{"bucket", "b"}, {"endpoint", srv.url()}, {"allow_http", "true"},
                                 {"skip_signature", "true"}, {"max_retries", "0"}});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto listed = (*s)->list(P("p"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().to_string().find("continuation tokens in a cycle"), std::string::npos)
      << listed.error().to_string();
}

// Runs the retry table once per fault kind; "500" is shown as "http500" in test names.
INSTANTIATE_TEST_SUITE_P(Kinds, S3RetryTable, ::testing::Values("500", "reset", "timeout"),
                         [](const auto& info) { return info.param == "500" ? std::string("http500") : info.param; });

}  // namespace
