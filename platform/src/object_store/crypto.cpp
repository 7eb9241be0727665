/*
 * Provides the encoding and signing helpers that request signing needs: base64 in both alphabets,
 * percent-decoding through curl, HMAC-SHA256, and RS256 signatures through OpenSSL's EVP
 * interface. Each function stands alone and keeps no state between calls. OpenSSL objects are held
 * in unique_ptr with the deleters below, so every early return frees them. Failures come back as
 * std::unexpected text or, for percent-decoding, as the input unchanged.
 */
#include "platform/src/object_store/crypto.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <limits>
#include <memory>

namespace platform::object_store::crypto {

namespace {

// Deleters that let unique_ptr own OpenSSL handles, so that every return path in rs256_sign frees
// the BIO, key and digest context.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Views the characters of `s` as unsigned bytes for the OpenSSL calls, without copying them.
const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

std::string base64(std::span<const uint8_t> data) {
  // Base64 turns each started group of 3 bytes into 4 characters, so 5 bytes need 4 * ((5 + 2) /
  // 3) = 8 characters.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  // Trims the string to the count EVP_EncodeBlock reports writing.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64(std::string_view data) { return base64({bytes(data), data.size()}); }

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Only padded text is accepted: unpadded input such as "QQ" is refused here rather than decoded.
  if (text.size() % 4 != 0) return std::unexpected("base64 text of a length not a multiple of 4");
  // An upper bound of 3 bytes per 4 characters; the padding adjustment below trims it.
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text),
                          static_cast<int>(text.size()));
  // EVP_DecodeBlock returns -1 on characters outside the alphabet or other malformed input.
  if (n < 0) return std::unexpected("invalid base64 text");
  // EVP_DecodeBlock keeps the bytes that padding stands for.
  size_t pad = 0;
  // One or two trailing '=' give the count to drop: "QQ==" decodes to 3 bytes through
  // EVP_DecodeBlock, and pad 2 leaves the 1 real byte.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string base64url(std::string_view data) {
  std::string s = base64(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string percent_decode(std::string_view s) {
  // curl takes a length of 0 to mean "up to the next NUL".
  if (s.empty() || s.size() > size_t(std::numeric_limits<int>::max())) return std::string(s);
  int n = 0;
  // The output length comes back in `n`, so decoded text that holds NUL bytes is copied whole.
  char* d = curl_easy_unescape(nullptr, s.data(), static_cast<int>(s.size()), &n);
  // When curl cannot decode, the input is returned as it is.
  if (d == nullptr) return std::string(s);
  std::string out(d, static_cast<size_t>(n));
  curl_free(d);
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest length lands in `len`, 32 for SHA-256, which sizes the returned string.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::expected<std::string, std::string> rs256_sign(std::string_view pem, std::string_view data) {
  // A read-only memory BIO over the PEM text, so the key is parsed from the string directly.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected("out of memory reading the private key");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // A PEM that parses but holds a non-RSA key is refused just like one that does not parse.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return std::unexpected("the private key is not a PEM RSA key");
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The first EVP_DigestSign, with a null buffer, only reports the largest signature size; the
  // second call signs into a buffer of that size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, bytes(data), data.size()) != 1) {
    return std::unexpected("the private key cannot sign");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(data),
                     data.size()) != 1) {
    return std::unexpected("the private key cannot sign");
  }
  // The second call sets `len` to the actual signature length.
  sig.resize(len);
  return sig;
}

}  // namespace platform::object_store::crypto
