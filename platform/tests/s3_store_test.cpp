#include "platform/src/object_store/s3.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/testing/loopback_server.hpp"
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
  static LoopbackServer* server = [] {
    // Multipart tests use parts of a few bytes.
    ::setenv("S3_UPLOAD_PART_MIN_SIZE", "1", 1);
    return new LoopbackServer({"moto_server", "-H", "127.0.0.1", "-p", "{port}"});
  }();
  return *server;
}

std::string fresh_bucket() {
  static std::atomic<int> n{0};
  return "bucket-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

os::StoreConfig moto_config(const std::string& bucket) {
  return {{"bucket", bucket},          {"endpoint", moto().url()}, {"allow_http", "true"},
          {"access_key_id", "testing"}, {"secret_access_key", "testing"}, {"region", "us-east-1"},
          {"max_retries", "1"}};
}

// Makes the bucket with a signed request of the store's own client.
bool make_bucket(const std::string& bucket) {
  auto store = s3::S3Store::create(
      {.bucket = bucket, .endpoint = moto().url(), .credentials = s3::Credentials{"testing", "testing", ""}},
      [] {
        http::ClientOptions o;
        o.allow_http = true;
        return o;
      }());
  if (!store) return false;
  std::string uri = "/" + bucket;
  http::Request req;
  req.method = "PUT";
  req.url = moto().url() + uri;
  req.authorize = [&](http::Request& r) -> os::Result<void> {
    s3::SigningRequest s{.method = "PUT", .host = "127.0.0.1:" + std::to_string(moto().port()),
                         .canonical_uri = uri, .canonical_query = "", .headers = {},
                         .payload_hash = s3::sha256_hex({}), .amz_date = "20260101T000000Z"};
    for (auto& h : s3::sign_v4(s, {"testing", "testing", ""}, "us-east-1")) r.headers.push_back(h);
    return {};
  };
  auto r = (*store)->client().send_ok(req);
  return r.has_value();
}

class S3UnderTest final : public StoreUnderTest {
 public:
  explicit S3UnderTest(std::string prefix) : bucket_(fresh_bucket()), prefix_(std::move(prefix)) {}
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
    raw_ = s3::S3Store::from_config(c, os::take_client_options(c).value()).value();
    return true;
  }
  std::shared_ptr<os::ObjectStore> store() override {
    if (prefix_.empty()) return raw_;
    EXPECT_TRUE(raw_->put(os::ObjectPath::parse("outside").value(), platform::Bytes::copy_from("x")).has_value());
    return std::make_shared<os::PrefixStore>(raw_, os::ObjectPath::parse(prefix_).value());
  }
  std::vector<std::string> leftovers() override {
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
  return {std::move(name), [prefix](std::string& skip) -> std::unique_ptr<StoreUnderTest> {
            auto u = std::make_unique<S3UnderTest>(prefix);
            if (!u->setup(skip)) return nullptr;
            return u;
          }};
}

INSTANTIATE_TEST_SUITE_P(S3, StoreContract,
                         ::testing::Values(s3_kind("S3", ""), s3_kind("S3Prefixed", "pre/fix")),
                         StoreKindName{});

}  // namespace
