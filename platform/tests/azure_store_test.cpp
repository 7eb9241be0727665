// The Azure store against a loopback Blob server that checks every
// request's Shared Key signature with azure-storage-blob's own code (or the
// SAS token it was given) and keeps blobs in memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "platform/src/object_store/azure.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/testing/loopback_server.hpp"
#include "platform/testing/store_contract.hpp"

namespace os = platform::object_store;
using platform::testing::LoopbackServer;
using platform::testing::StoreContract;
using platform::testing::StoreKind;
using platform::testing::StoreKindName;
using platform::testing::StoreUnderTest;

namespace {

// The same token goes to the server (--sas) and into the store config, so the server accepts
// exactly this token.
constexpr const char* kSas = "sv=2021-08-06&sr=c&sp=rwdl&se=2030-01-01T00%3A00%3A00Z&sig=c2lnbmVk%2Bc2FzPQ%3D%3D";

// The server is made on first use and never destroyed, so every test in this binary shares one
// server process.
LoopbackServer& blob_server() {
  // Pages of two entries, so listings follow markers.
  static LoopbackServer* server = new LoopbackServer(
      {(platform::testing::source_dir() / "platform/testing/servers/azure_blob_server.py").native(), "--port",
       "{port}", "--account", std::string(os::azure::kEmulatorAccount), "--key",
       std::string(os::azure::kEmulatorKey), "--sas", kSas, "--page-size", "2"});
  // The server is returned even if it could not start. Callers check missing() or running() before
  // using it.
  return *server;
}

// The process id plus a counter gives each call a new container, e.g. "c1234-0" then "c1234-1".
// Tests and parallel test processes then never see each other's blobs.
std::string fresh_container() {
  static std::atomic<int> n{0};
  return "c" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// The endpoint is the server URL followed by the account name. Exactly one credential is set: the
// SAS token when `sas` is true, the account key otherwise.
os::StoreConfig config(const std::string& container, bool sas) {
  os::StoreConfig c = {{"account_name", std::string(os::azure::kEmulatorAccount)},
                       {"container_name", container},
                       {"endpoint", blob_server().url() + "/" + std::string(os::azure::kEmulatorAccount)},
                       {"allow_http", "true"},
                       {"max_retries", "1"}};
  if (sas) c["sas_token"] = kSas;
  else c["account_key"] = std::string(os::azure::kEmulatorKey);
  return c;
}

StoreKind azure_kind(std::string name, bool sas) {
  // A server that is absent skips the case. A server that exists but did not start fails it. Each
  // case gets a fresh container.
  return {std::move(name), [sas](std::string& skip) -> std::unique_ptr<StoreUnderTest> {
            if (blob_server().missing()) {
              skip = blob_server().error();
              return nullptr;
            }
            if (!blob_server().running()) {
              ADD_FAILURE() << blob_server().error();
              return nullptr;
            }
            auto s = os::make_store("azure", config(fresh_container(), sas));
            if (!s) {
              ADD_FAILURE() << s.error().to_string();
              return nullptr;
            }
            return std::make_unique<platform::testing::FixedStoreUnderTest>(std::move(*s));
          }};
}

// The whole StoreContract suite runs twice, once signing with Shared Key and once with the SAS
// token.
INSTANTIATE_TEST_SUITE_P(Azure, StoreContract,
                         ::testing::Values(azure_kind("SharedKey", false), azure_kind("Sas", true)),
                         StoreKindName{});

}  // namespace

TEST(AzureStoreTest, WrongKeyOrSasIsRefusedWithoutSecretsInTexts) {
  // Each wrong credential must be refused as PermissionDenied, and no text the store gives out may
  // carry the secret.
  if (!blob_server().running()) GTEST_SKIP() << blob_server().error();
  auto p = os::ObjectPath::parse("a/b").value();
  auto c = config(fresh_container(), false);
  c["account_key"] = "V1JPTkdLRVk=";  // base64 of "WRONGKEY"
  auto s = os::make_store("azure", c).value();
  auto r = s->put(p, platform::Bytes::copy_from("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_kind(), os::ErrorKind::PermissionDenied);
  // The exact text shows only the operation, path, HTTP status and service code, with no key
  // material.
  EXPECT_EQ(r.error().to_string(), "put a/b: HTTP 403 AuthenticationFailed");

  auto sas = config(fresh_container(), true);
  sas["sas_token"] = "sv=2021-08-06&sig=Zm9yZ2Vk";
  // A fresh store makes one get with the altered token. The test then checks that neither the
  // error nor describe() repeats the signature.
  auto f = os::make_store("azure", sas).value()->get(p);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().error_kind(), os::ErrorKind::PermissionDenied);
  EXPECT_EQ(f.error().to_string().find("Zm9yZ2Vk"), std::string::npos);
  EXPECT_EQ(os::make_store("azure", sas).value()->describe().find("sig"), std::string::npos);
}

// Two uploads of one blob stage their blocks side by side: the one that
// commits gets its own bytes, not the other's blocks of the same index.
TEST(AzureStoreTest, ConcurrentUploadsOfOneBlobKeepTheirOwnBlocks) {
  if (!blob_server().running()) GTEST_SKIP() << blob_server().error();
  auto s = os::make_store("azure", config(fresh_container(), false)).value();
  auto p = os::ObjectPath::parse("a/b").value();
  // Both uploads are opened before either stages a block, so their blocks sit side by side on the
  // server.
  auto first = s->put_multipart(p).value();
  auto second = s->put_multipart(p).value();
  ASSERT_TRUE(first->put_part(0, 0, platform::Bytes::copy_from("first")).has_value());
  ASSERT_TRUE(second->put_part(0, 0, platform::Bytes::copy_from("other")).has_value());
  // Only the first upload commits. The second is aborted afterwards, so its staged block must not
  // have leaked into the committed blob.
  ASSERT_TRUE(first->complete(1, 5).has_value());
  EXPECT_EQ(s->get(p).value().view(), "first");
  (void)second->abort();
}

TEST(AzureConfigTest, KeysAndRefusals) {
  // The longer "azure_"-prefixed key names are accepted as aliases.
  EXPECT_TRUE(os::make_store("azure", {{"azure_storage_account_name", "a"}, {"azure_container_name", "c"},
                                       {"azure_storage_account_key", std::string(os::azure::kEmulatorKey)}})
                  .has_value());
  // use_emulator alone supplies the account and a local endpoint, as describe() shows.
  auto emulator = os::make_store("azure", {{"container_name", "c"}, {"use_emulator", "true"}});
  ASSERT_TRUE(emulator.has_value()) << emulator.error().to_string();
  EXPECT_EQ((*emulator)->describe(), "AzureStore(devstoreaccount1/c, http://127.0.0.1:10000)");
  // The refused configs are: no container, no account, no credential, a key that is not base64, a
  // SAS with only sv, and an unknown key.
  for (const os::StoreConfig& bad : std::vector<os::StoreConfig>{
           {{"account_name", "a"}},
           {{"container_name", "c"}, {"account_key", "k"}},
           {{"account_name", "a"}, {"container_name", "c"}},
           {{"account_name", "a"}, {"container_name", "c"}, {"account_key", "not base64!"}},
           {{"account_name", "a"}, {"container_name", "c"}, {"sas_token", "sv=1"}},
           {{"account_name", "a"}, {"container_name", "c"}, {"colour", "red"}}}) {
    auto r = os::make_store("azure", bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error_kind(), os::ErrorKind::Invalid);
    // No error may echo the bad key value back.
    EXPECT_EQ(r.error().to_string().find("not base64!"), std::string::npos);
  }
}
