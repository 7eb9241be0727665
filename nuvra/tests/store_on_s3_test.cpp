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
#include "platform/src/object_store.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/src/object_store/s3.hpp"
#include "platform/testing/loopback_server.hpp"
#include "platform/testing/network.hpp"

namespace os = platform::object_store;
namespace http = platform::object_store::http;
using nuvra::config::Codec;
using nuvra::config::MetaFormat;
using nuvra::store::Nuvra;
using platform::NdView;
using platform::testing::LoopbackServer;
using testing::ElementsAre;

namespace {

using Shape = std::vector<uint64_t>;

os::ObjectPath P(std::string_view s) { return *os::ObjectPath::parse(s); }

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

std::vector<float> row(float base, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = base + static_cast<float>(i);
  return v;
}

// Writes `data` over all of `array` of `ds`, defining both on first use.
void put(const Nuvra& s, const std::string& ds, const std::string& array, const std::vector<float>& data,
         Shape shape, Shape chunk) {
  auto v = s.dataset_exists(ds) ? s.open_dataset(ds) : s.create_dataset(ds);
  ASSERT_TRUE(v.has_value()) << v.error().fmt();
  auto names = v->list_arrays();
  if (std::find(names.begin(), names.end(), array) == names.end()) {
    auto d = v->define_array<float>(array, {}, shape, chunk, std::nullopt);
    ASSERT_TRUE(d.has_value()) << d.error().fmt();
  }
  auto w = v->write_array<float>(array, Shape(shape.size(), 0), NdView<float>{data.data(), shape});
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
}

std::optional<std::vector<float>> read(const Nuvra& s, const std::string& ds, const std::string& array) {
  auto v = s.open_dataset(ds);
  if (!v) return std::nullopt;
  auto r = v->read_array<float>(array, {}, {});
  EXPECT_TRUE(r.has_value()) << r.error().fmt();
  if (!r || !*r) return std::nullopt;
  return (**r)->data();
}

TEST_F(S3Store, CreateWriteFlushReopenReadAcrossDeleteCompact) {
  const std::vector<std::string> names = {"d0", "d1", "d2", "d3", "d4"};
  constexpr size_t kBig = 2200000;  // an 8.8 MB chunk stored raw: a multipart upload
  {
    auto s = Nuvra::create(direct, P("stores/one"), Codec::Uncompressed, MetaFormat::Json, Codec::Uncompressed);
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    for (size_t i = 0; i < names.size(); ++i) put(*s, names[i], "temp", row(10.f * i, 24), {6, 4}, {2, 2});
    put(*s, "d0", "big", row(0.f, kBig), {kBig}, {kBig});
    auto f = s->flush();
    ASSERT_TRUE(f.has_value()) << f.error().fmt();
  }
  // A fresh client on the same bucket sees everything.
  auto reopened = Nuvra::open(open(moto().url()), P("stores/one"));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().fmt();
  EXPECT_EQ(reopened->list_datasets(), names);
  auto across = reopened->read_array_across_stacked<float>("temp", names, {}, {});
  ASSERT_TRUE(across.has_value()) << across.error().fmt();
  EXPECT_EQ(across->shape(), (Shape{5, 6, 4}));
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(std::vector<float>(across->data().begin() + 24 * i, across->data().begin() + 24 * (i + 1)),
              row(10.f * i, 24));
  }
  EXPECT_EQ(read(*reopened, "d0", "big"), row(0.f, kBig));

  ASSERT_TRUE(reopened->delete_dataset("d1").has_value());
  put(*reopened, "d2", "temp", row(-5.f, 24), {6, 4}, {2, 2});
  ASSERT_TRUE(reopened->flush().has_value());
  auto c = reopened->compact();
  ASSERT_TRUE(c.has_value()) << c.error().fmt();

  auto after = Nuvra::open(open(moto().url()), P("stores/one"));
  ASSERT_TRUE(after.has_value());
  EXPECT_THAT(after->list_datasets(), ElementsAre("d0", "d2", "d3", "d4"));
  EXPECT_EQ(read(*after, "d2", "temp"), row(-5.f, 24));
  EXPECT_EQ(read(*after, "d4", "temp"), row(40.f, 24));
  EXPECT_EQ(read(*after, "d0", "big"), row(0.f, kBig));
  // Everything the store wrote sits below its prefix.
  auto all = direct->list(os::ObjectPath());
  ASSERT_TRUE(all.has_value());
  for (const auto& o : *all) EXPECT_TRUE(o.location.starts_with(P("stores/one"))) << o.location.as_string();
}

// ---------------------------------------------------------------- faults

class S3FlushFaults : public S3Store, public testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    S3Store::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    proxy = std::make_unique<platform::testing::FaultProxy>(moto().url());
    ASSERT_TRUE(proxy->running()) << proxy->error();
    // Short timeouts so that a held request fails fast.
    proxied = open(proxy->url(), {{"timeout", "400ms"}});
    ASSERT_TRUE(proxied);
  }

  // Acknowledged: a.x = 1.., b.y = 5... Pending: a.x = 100.., dataset c, b deleted.
  std::optional<Nuvra> build(const std::string& prefix) {
    auto s = Nuvra::create(proxied, P(prefix), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
    EXPECT_TRUE(s.has_value());
    if (!s) return std::nullopt;
    put(*s, "a", "x", row(1.f, 8), {8}, {4});
    put(*s, "b", "y", row(5.f, 8), {8}, {4});
    EXPECT_TRUE(s->flush().has_value());
    auto v = s->open_dataset("a");
    auto w = v->write_array<float>("x", {0}, NdView<float>{row(100.f, 4).data(), {4}});
    EXPECT_TRUE(w.has_value());
    EXPECT_TRUE(s->delete_dataset("b").has_value());
    put(*s, "c", "x", row(7.f, 8), {8}, {4});
    return std::move(*s);
  }

  // What a fresh handle on the bucket (not through the proxy) sees.
  void check(const std::string& prefix, std::optional<bool> done) {
    auto s = Nuvra::open(open(moto().url()), P(prefix));
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    auto names = s->list_datasets();
    bool new_meta = names == std::vector<std::string>{"a", "c"};
    EXPECT_TRUE(new_meta || names == (std::vector<std::string>{"a", "b"}));
    if (done) {
      EXPECT_EQ(new_meta, *done);
    }
    auto a = read(*s, "a", "x");
    std::vector<float> pending = row(100.f, 4);
    for (float f : {5.f, 6.f, 7.f, 8.f}) pending.push_back(f);
    // Nothing acknowledged is lost; the pending write is all there or not at all.
    EXPECT_TRUE(a == row(1.f, 8) || a == pending);
    if (new_meta) {
      EXPECT_EQ(a, pending);
      EXPECT_EQ(read(*s, "c", "x"), row(7.f, 8));
    } else {
      EXPECT_EQ(read(*s, "b", "y"), row(5.f, 8));
    }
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
    proxy->reset();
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
