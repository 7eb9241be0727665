// A whole store on S3 (moto on loopback): create, write, flush, reopen, read
// across datasets, delete, compact; and the flush fault table through a proxy
// that fails chosen requests with 500s, dropped connections or timeouts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nuvra/src/dataset.hpp"
#include "nuvra/src/store.hpp"
#include "nuvra/tests/whole_store.hpp"
#include "platform/src/object_store.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/src/object_store/s3.hpp"
#include "platform/testing/loopback_server.hpp"
#include "platform/testing/network.hpp"

namespace os = platform::object_store;
namespace http = platform::object_store::http;
using nuvra::store::Nuvra;
using nuvra::testing::P;
using platform::testing::LoopbackServer;

namespace {

LoopbackServer& moto() {
  static LoopbackServer* server = platform::testing::start_moto().release();
  return *server;
}

class S3Store : public testing::Test {
 protected:
  void SetUp() override {
    if (moto().missing()) GTEST_SKIP() << moto().error();
    ASSERT_TRUE(moto().running()) << moto().error();
    static std::atomic<int> n{0};
    bucket = "store-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    auto made = platform::testing::create_bucket(moto().url(), bucket);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    direct = open(moto().url());
    ASSERT_TRUE(direct);
  }

  os::StoreConfig config(const std::string& endpoint) {
    return {{"bucket", bucket},  {"endpoint", endpoint},       {"allow_http", "true"}, {"access_key_id", "k"},
            {"secret_access_key", "s"}, {"max_retries", "1"}, {"timeout", "2s"}};
  }
  std::shared_ptr<os::ObjectStore> open(const std::string& endpoint, os::StoreConfig extra = {}) {
    auto c = config(endpoint);
    for (auto& [k, v] : extra) c[k] = v;
    auto s = os::make_store("s3", c);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? *s : nullptr;
  }

  std::string bucket;
  std::shared_ptr<os::ObjectStore> direct;
};

TEST_F(S3Store, CreateWriteFlushReopenReadAcrossDeleteCompact) {
  // An 8.8 MB chunk stored raw: a multipart upload.
  nuvra::testing::round_trip(direct, [&] { return open(moto().url()); }, 2200000);
}

// ---------------------------------------------------------------- faults

class S3FlushFaults : public S3Store, public testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    S3Store::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    proxy = std::make_unique<platform::testing::FaultProxy>(moto().url());
    ASSERT_TRUE(proxy->running()) << proxy->error();
    // A held request fails at the timeout, kept short for that kind alone:
    // under load the other kinds' requests must not time out as well. Every
    // request from the fault on fails, so a retry only waits: none is made
    // (S3RetryTable shows retries).
    proxied = GetParam() == "timeout" ? open(proxy->url(), {{"timeout", "1s"}, {"max_retries", "0"}})
                                      : open(proxy->url(), {{"max_retries", "0"}});
    ASSERT_TRUE(proxied);
  }

  std::optional<Nuvra> build(const std::string& prefix) { return nuvra::testing::build_pending(proxied, prefix); }
  // What a fresh handle on the bucket (not through the proxy) sees.
  void check(const std::string& prefix, std::optional<bool> done) {
    nuvra::testing::check_pending(open(moto().url()), prefix, done);
  }

  std::unique_ptr<platform::testing::FaultProxy> proxy;
  std::shared_ptr<os::ObjectStore> proxied;
};

TEST_P(S3FlushFaults, FailureAtEachRequestIsReportedLosesNothingAndARetrySucceeds) {
  const std::string kind = GetParam();
  uint64_t total = 0;
  {
    auto s = build("dry");
    ASSERT_TRUE(s);
    proxy->reset();
    ASSERT_TRUE(s->flush().has_value());
    total = proxy->stat("requests");
    check("dry", true);
  }
  ASSERT_GT(total, 0u);
  RecordProperty("requests", static_cast<int>(total));
  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("fault " + kind + " from request " + std::to_string(n) + " of " + std::to_string(total));
    std::string prefix = "s" + std::to_string(n);
    auto s = build(prefix);
    ASSERT_TRUE(s);
    proxy->reset();
    // Every request from n on fails: retries cannot hide it.
    proxy->fail(n, 1000, kind);
    auto r = s->flush();
    const uint64_t failed = proxy->stat("faults");
    proxy->reset();
    if (failed == 0) {
      // The counted flush needed a retry this one did not (a request that
      // timed out on a loaded machine): no request reached the fault.
      ASSERT_TRUE(r.has_value()) << r.error().fmt();
      check(prefix, true);
      continue;
    }
    EXPECT_FALSE(r.has_value()) << "a flush with failing requests reported success";
    check(prefix, std::nullopt);
    auto again = s->flush();
    ASSERT_TRUE(again.has_value()) << again.error().fmt();
    check(prefix, true);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, S3FlushFaults, testing::Values("500", "reset", "timeout"),
                         [](const auto& info) { return info.param == "500" ? std::string("http500") : info.param; });

}  // namespace
