// Block decoding against the sizes stored data claims: a zstd block whose
// raw length or frame header claims far more content than its bytes can hold
// is refused without a buffer of the claimed size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "tessra/src/codec.hpp"

// The replacements below pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// The largest allocation requested on this thread; requests past 1 GiB fail.
thread_local size_t largest_request = 0;
constexpr size_t kRefused = size_t{1} << 30;

void* take(std::size_t n) {
  largest_request = std::max(largest_request, n);
  if (n > kRefused) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

constexpr uint64_t kClaimed = 4000000000;

// A zstd frame whose header declares kClaimed bytes of content, holding one
// last block that repeats a byte once.
std::vector<uint8_t> claiming_frame() {
  std::vector<uint8_t> f = {0x28, 0xB5, 0x2F, 0xFD, 0x80, 0x58};  // magic, 4-byte content size, window
  for (int i = 0; i < 4; ++i) f.push_back(uint8_t(kClaimed >> (8 * i)));
  const uint32_t header = 1 | (1 << 1) | (1 << 3);  // last, RLE, 1 byte
  f.insert(f.end(), {uint8_t(header), uint8_t(header >> 8), uint8_t(header >> 16), 7});
  return f;
}

std::vector<uint8_t> not_a_frame() {
  const std::string text = "definitely not a zstd frame";
  return std::vector<uint8_t>(text.begin(), text.end());
}

struct ClaimCase {
  std::string name;
  std::vector<uint8_t> stored;
  uint64_t need;  // the bytes wanted; kClaimed decodes the block whole
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

class ZstdContentClaim : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(ZstdContentClaim, FailsWithoutAllocatingTheClaim) {
  const ClaimCase& c = GetParam();
  largest_request = 0;
  auto r = tessra::codec::decompress_prefix_by_id(std::string("zstd"), c.stored, kClaimed, c.need);
  const size_t largest = largest_request;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), tessra::error::Error::Kind::Codec);
  EXPECT_LT(largest, size_t{16} << 20);
}

INSTANTIATE_TEST_SUITE_P(Needs, ZstdContentClaim,
                         ::testing::Values(ClaimCase{"Whole", claiming_frame(), kClaimed},
                                           ClaimCase{"PrefixPastTheBytes", claiming_frame(), 3000000000},
                                           ClaimCase{"NotAFrame", not_a_frame(), kClaimed}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
