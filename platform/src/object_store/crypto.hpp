// The few cryptographic and encoding primitives the cloud stores' signing
// needs, over OpenSSL: base64 (standard and URL-safe without padding),
// HMAC-SHA256 and RSASSA-PKCS1-v1_5 with SHA-256. Pure functions, safe from
// any thread. Failures are values whose text never holds key material.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform::object_store::crypto {

std::string base64(std::span<const uint8_t> data);
std::string base64(std::string_view data);
// The standard alphabet with padding; an error text on malformed input.
std::expected<std::string, std::string> base64_decode(std::string_view text);
// The URL-safe alphabet, no padding (JWT segments).
std::string base64url(std::string_view data);

// Percent-decoding of URL text ("%2F" to "/"; "+" stays "+").
std::string percent_decode(std::string_view text);

// HMAC-SHA256 of `data` under `key`: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// The RS256 signature (raw bytes) of `data` with the PEM private key `pem`
// (PKCS#8 or PKCS#1). The error says only that the key could not be used.
std::expected<std::string, std::string> rs256_sign(std::string_view pem, std::string_view data);

}  // namespace platform::object_store::crypto
