// A whole store on GCS (gcp-storage-emulator), Azure Blob (a loopback server
// that checks every signature) and WebDAV (wsgidav), and the flush fault
// table through a proxy that fails chosen requests with 500s, dropped
// connections or timeouts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "nuvra/tests/network_stores.hpp"
#include "nuvra/tests/whole_store.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/testing/loopback_server.hpp"
#include "platform/testing/network.hpp"

namespace os = platform::object_store;
using nuvra::testing::P;
using platform::testing::LoopbackServer;

namespace {

using nuvra::testing::Backend;
using nuvra::testing::backends;
using nuvra::testing::server;

class CloudStore : public ::testing::Test {
 protected:
  void start(const std::string& kind) {
    name = kind;
    backend = &backends().at(name);
    srv = &server(name);
    if (srv->missing()) GTEST_SKIP() << srv->error();
    ASSERT_TRUE(srv->running()) << srv->error();
    space = backend->make_space(srv->url());
    ASSERT_FALSE(space.empty());
    direct = open(srv->url());
    ASSERT_TRUE(direct);
  }

  std::shared_ptr<os::ObjectStore> open(const std::string& endpoint, os::StoreConfig extra = {}) {
    auto s = os::make_store(backend->kind, nuvra::testing::store_config(name, endpoint, space, extra));
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? *s : nullptr;
  }

  std::string name;
  const Backend* backend = nullptr;
  LoopbackServer* srv = nullptr;
  std::string space;
  std::shared_ptr<os::ObjectStore> direct;
};

class WholeStore : public CloudStore, public ::testing::WithParamInterface<std::string> {};

TEST_P(WholeStore, CreateWriteFlushReopenReadAcrossDeleteCompact) {
  start(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  // An 8.8 MB chunk stored raw: a multipart upload.
  nuvra::testing::round_trip(direct, [&] { return open(srv->url()); }, 2200000);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WholeStore, ::testing::Values("Gcs", "Azure", "WebDav"),
                         [](const auto& info) { return info.param; });

class FlushFaults : public CloudStore, public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {
 protected:
  void SetUp() override {
    start(std::get<0>(GetParam()));
    if (IsSkipped() || HasFatalFailure()) return;
    proxy = std::make_unique<platform::testing::FaultProxy>(srv->url());
    ASSERT_TRUE(proxy->running()) << proxy->error();
    // A held request fails at the timeout, kept short for that kind alone:
    // under load the other kinds' requests must not time out as well. Every
    // request from the fault on fails, so a retry only waits: none is made
    // (the retry tables show retries).
    proxied = std::get<1>(GetParam()) == "timeout" ? open(proxy->url(), {{"timeout", "1s"}, {"max_retries", "0"}})
                                                   : open(proxy->url(), {{"max_retries", "0"}});
    ASSERT_TRUE(proxied);
  }

  std::unique_ptr<platform::testing::FaultProxy> proxy;
  std::shared_ptr<os::ObjectStore> proxied;
};

TEST_P(FlushFaults, FailureAtEachRequestIsReportedLosesNothingAndARetrySucceeds) {
  const std::string kind = std::get<1>(GetParam());
  uint64_t total = 0;
  {
    auto s = nuvra::testing::build_pending(proxied, "dry");
    ASSERT_TRUE(s);
    proxy->reset();
    ASSERT_TRUE(s->flush().has_value());
    total = proxy->stat("requests");
    nuvra::testing::check_pending(direct, "dry", true);
  }
  ASSERT_GT(total, 0u);
  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("fault " + kind + " from request " + std::to_string(n) + " of " + std::to_string(total));
    std::string prefix = "s" + std::to_string(n);
    auto s = nuvra::testing::build_pending(proxied, prefix);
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
      nuvra::testing::check_pending(direct, prefix, true);
      continue;
    }
    EXPECT_FALSE(r.has_value()) << "a flush with failing requests reported success";
    nuvra::testing::check_pending(direct, prefix, std::nullopt);
    auto again = s->flush();
    ASSERT_TRUE(again.has_value()) << again.error().fmt();
    nuvra::testing::check_pending(direct, prefix, true);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FlushFaults,
                         ::testing::Combine(::testing::Values("Gcs", "Azure", "WebDav"),
                                            ::testing::Values("500", "reset", "timeout")),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param);
                         });

}  // namespace
