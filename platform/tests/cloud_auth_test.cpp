// Signing of the GCS and Azure stores, checked against vectors that
// google-auth and azure-storage-blob computed on fixed inputs
// (data/make_signing_vectors.py).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/src/object_store/azure_auth.hpp"
#include "platform/src/object_store/crypto.hpp"
#include "platform/src/object_store/gcs_auth.hpp"
#include "platform/testing/temp_dir.hpp"

namespace gcs = platform::object_store::gcs;
namespace azure = platform::object_store::azure;
namespace crypto = platform::object_store::crypto;
using nlohmann::json;

namespace {

// The vectors are parsed once and shared by every test. They are found next to this source file
// through __FILE__, so the working directory does not matter. A missing file makes parse throw.
const json& vectors() {
  static const json v = [] {
    auto path = std::filesystem::path(__FILE__).parent_path() / "data" / "signing_vectors.json";
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
  }();
  return v;
}

// The URL alphabet is mapped back and the text padded to a multiple of four, e.g. "-_8" becomes
// "+/8=". Padding is needed because base64_decode refuses unpadded input. value() throws on bad
// input.
std::string b64url_decode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  return crypto::base64_decode(s).value();
}

// getline drops a trailing empty field, so "a.b." gives two parts. "h.p.s" gives three.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// The email, key id and audience come from the case, and the RSA key from the vectors' top level.
// The audience is put in token_uri.
gcs::ServiceAccountKey test_key(const json& c) {
  gcs::ServiceAccountKey k;
  k.client_email = c["email"];
  k.private_key = vectors()["rsa_private_key"];
  k.private_key_id = c["key_id"];
  k.token_uri = c["audience"];
  return k;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv can change what getenv returned. A null
  // value unsets the variable. `name` is kept as a pointer, so it must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // The variable is restored to its old value, or unset if it had none.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(CryptoTest, Base64RoundTripsAndRefusesGarbage) {
  // Lengths zero to four cover every padding case, and the last string checks NUL and high bytes.
  for (std::string s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(crypto::base64_decode(crypto::base64(s)).value(), s);
  }
  EXPECT_EQ(crypto::base64url("\xfb\xff"), "-_8");
  // "abc" is refused for missing padding, and "ab!d" for a character outside the alphabet.
  EXPECT_FALSE(crypto::base64_decode("abc").has_value());
  EXPECT_FALSE(crypto::base64_decode("ab!d").has_value());
  EXPECT_FALSE(crypto::rs256_sign("not a key", "x").has_value());
}

// Each case re-signs google-auth's own header and claims and must reproduce its signature. Then
// our JWT for the same inputs must decode to the same header and claims and carry a valid
// signature over them.
TEST(GcsAuthTest, SignatureMatchesGoogleAuth) {
  for (const auto& c : vectors()["gcs"]) {
    auto parts = split(c["jwt"], '.');
    ASSERT_EQ(parts.size(), 3u);
    // RS256 is deterministic: the same signing input gives google-auth's bytes.
    auto sig = crypto::rs256_sign(vectors()["rsa_private_key"].get<std::string>(),
                                  parts[0] + "." + parts[1]);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(crypto::base64url(*sig), parts[2]);

    // Our own assertion carries the same header and claims.
    auto mine = gcs::make_jwt(test_key(c), c["scope"].get<std::string>(), c["iat"].get<int64_t>());
    ASSERT_TRUE(mine.has_value()) << mine.error();
    auto ours = split(*mine, '.');
    ASSERT_EQ(ours.size(), 3u);
    // Comparing parsed JSON, not text, ignores key order and spacing.
    EXPECT_EQ(json::parse(b64url_decode(ours[0])), json::parse(b64url_decode(parts[0])));
    EXPECT_EQ(json::parse(b64url_decode(ours[1])), json::parse(b64url_decode(parts[1])));
    auto own_sig = crypto::rs256_sign(vectors()["rsa_private_key"].get<std::string>(),
                                      ours[0] + "." + ours[1]);
    EXPECT_EQ(crypto::base64url(own_sig.value()), ours[2]);
  }
}

TEST(GcsAuthTest, CredentialFiles) {
  auto sa = gcs::parse_credentials(R"({"type":"service_account","client_email":"a@b",
      "private_key":"PEM","private_key_id":"k1"})");
  ASSERT_TRUE(sa.has_value());
  auto& k = std::get<gcs::ServiceAccountKey>(*sa);
  // A service-account file without token_uri gets the default one.
  EXPECT_EQ(k.token_uri, gcs::kDefaultTokenUri);
  EXPECT_EQ(k.private_key_id, "k1");

  auto emulator = gcs::parse_credentials(
      R"({"gcs_base_url":"http://127.0.0.1:4443","disable_oauth":true,"client_email":"","private_key":""})");
  ASSERT_TRUE(emulator.has_value());
  EXPECT_TRUE(std::get<gcs::ServiceAccountKey>(*emulator).disable_oauth);

  auto user = gcs::parse_credentials(R"({"type":"authorized_user","client_id":"id",
      "client_secret":"s3cr&t","refresh_token":"rt"})");
  ASSERT_TRUE(user.has_value());
  auto req = gcs::token_request(std::get<gcs::AuthorizedUser>(*user));
  // The secret is form-encoded, so its "&" becomes "%26" and cannot split the body.
  EXPECT_EQ(req.body, "grant_type=refresh_token&client_id=id&client_secret=s3cr%26t&refresh_token=rt");

  // The refused files are: not an object, truncated JSON, a service account missing fields, an
  // unsupported type, and an authorized user missing fields.
  for (const char* bad : {"[]", "{", R"({"type":"service_account","client_email":"a"})",
                          R"({"type":"external_account"})",
                          R"({"type":"authorized_user","client_id":"x"})"}) {
    auto r = gcs::parse_credentials(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  // A refused file's error never repeats its secrets.
  auto r = gcs::parse_credentials(R"({"type":"authorized_user","client_secret":"TOPSECRET"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find("TOPSECRET"), std::string::npos);
}

TEST(GcsAuthTest, TokenRequestAndResponse) {
  gcs::ServiceAccountKey k;
  k.token_uri = "http://127.0.0.1:1/token";
  auto req = gcs::token_request(k, "h.p.s");
  EXPECT_EQ(req.url, k.token_uri);
  EXPECT_EQ(req.body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=h.p.s");

  // expires_at is the given clock plus expires_in: 100 + 3599 = 3699.
  auto t = gcs::parse_token_response(R"({"access_token":"tok","expires_in":3599,"token_type":"Bearer"})", 100);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->token, "tok");
  EXPECT_EQ(t->expires_at, 3699);
  // The rejected responses are: empty, null, an error object, a negative lifetime and a
  // non-numeric lifetime.
  for (const char* bad : {"", "null", R"({"error":"invalid_grant"})", R"({"access_token":"t","expires_in":-5})",
                          R"({"access_token":"t","expires_in":"soon"})"}) {
    EXPECT_FALSE(gcs::parse_token_response(bad, 0).has_value()) << bad;
  }
}

TEST(GcsAuthTest, TokenCacheRefreshesBeforeExpiry) {
  int fetches = 0;
  bool fail = false;
  // Fetch N yields token "tN" expiring at 1000 + 1000·N. A failing fetch returns before counting.
  gcs::TokenCache<> cache([&]() -> std::expected<gcs::AccessToken, std::string> {
    if (fail) return std::unexpected("token endpoint down");
    ++fetches;
    return gcs::AccessToken{"t" + std::to_string(fetches), 1000 + 1000 * fetches};
  });
  EXPECT_EQ(cache.token(0).value(), "t1");  // expires at 2000
  // One second before expiry minus the margin, t1 is still served. At exactly that point a refresh
  // fetches t2.
  EXPECT_EQ(cache.token(2000 - gcs::kRefreshMarginSeconds - 1).value(), "t1");
  EXPECT_EQ(cache.token(2000 - gcs::kRefreshMarginSeconds).value(), "t2");
  EXPECT_EQ(fetches, 2);
  cache.invalidate();
  fail = true;
  // After invalidate the next call must fetch. The failure is passed on and not cached, so the
  // following call fetches t3.
  EXPECT_EQ(cache.token(0).error(), "token endpoint down");
  fail = false;
  EXPECT_EQ(cache.token(0).value(), "t3");
}

TEST(GcsAuthTest, ApplicationDefaultCredentialsLookup) {
  platform::testing::TempDir dir;
  // HOME points into the temp dir and CLOUDSDK_CONFIG is cleared, so only HOME decides the
  // well-known location.
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv sdk("CLOUDSDK_CONFIG", nullptr);
  {
    ScopedEnv adc("GOOGLE_APPLICATION_CREDENTIALS", "/some/key.json");
    // The environment variable wins even though no file exists at that path.
    EXPECT_EQ(gcs::application_default_credentials_path(), std::filesystem::path("/some/key.json"));
  }
  ScopedEnv adc("GOOGLE_APPLICATION_CREDENTIALS", nullptr);
  // With no variable set and no well-known file yet, nothing is found.
  EXPECT_FALSE(gcs::application_default_credentials_path().has_value());
  auto well_known = dir.path() / ".config" / "gcloud" / "application_default_credentials.json";
  std::filesystem::create_directories(well_known.parent_path());
  std::ofstream(well_known) << "{}";
  // Once the file exists under HOME/.config/gcloud, it is found.
  EXPECT_EQ(gcs::application_default_credentials_path(), well_known);
}

TEST(AzureAuthTest, SharedKeyMatchesAzureStorageBlob) {
  const auto& v = vectors()["azure"];
  for (const auto& c : v["cases"]) {
    std::string url = c["url"];
    // The path as sent: from the first "/" after the authority, up to "?".
    size_t start = url.find('/', url.find("://") + 3);
    std::string path = url.substr(start, url.find('?') == std::string::npos ? std::string::npos
                                                                              : url.find('?') - start);
    azure::Pairs headers, query;
    for (auto& [k, val] : c["headers"].items()) headers.emplace_back(k, val);
    for (auto& [k, val] : c["query"].items()) query.emplace_back(k, val);
    azure::SignedRequest r{c["method"].get_ref<const std::string&>(), path, &headers, &query};
    auto auth = azure::shared_key_authorization(v["account"].get<std::string>(),
                                                v["key"].get<std::string>(), r);
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(*auth, c["authorization"].get<std::string>()) << c["method"] << " " << url;
  }
  azure::Pairs none;
  azure::SignedRequest r{"GET", "/x", &none, &none};
  // A key that is not base64 is refused, and the error does not repeat it.
  auto bad = azure::shared_key_authorization("acct", "SECRET!!", r);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find("SECRET"), std::string::npos);
}

TEST(AzureAuthTest, SasTokens) {
  // A leading "?" is allowed, values are percent-decoded, and pairs keep their order.
  auto sas = azure::parse_sas("?sv=2021-08-06&ss=b&sig=ab%2Bc%3D&se=2030-01-01T00%3A00%3A00Z");
  ASSERT_TRUE(sas.has_value());
  ASSERT_EQ(sas->size(), 4u);
  EXPECT_EQ((*sas)[2], (std::pair<std::string, std::string>("sig", "ab+c=")));
  EXPECT_EQ((*sas)[3].second, "2030-01-01T00:00:00Z");
  // The refused tokens are: empty, only "?", no sig, an empty name, and a name with no "=".
  for (const char* bad : {"", "?", "sv=1&se=2", "=x&sig=1", "sig"}) {
    EXPECT_FALSE(azure::parse_sas(bad).has_value()) << bad;
  }
  // An empty value stays empty: it does not run on into the next pair.
  auto empty = azure::parse_sas("sv=&sig=x");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (azure::Pairs{{"sv", ""}, {"sig", "x"}}));
}
