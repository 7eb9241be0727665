#include <gtest/gtest.h>

#include <cstring>

#include "platform/src/bytes.hpp"
#include "platform/src/checked.hpp"

namespace {

TEST(Bytes, SlicesShareTheOwner) {
  platform::Bytes b(std::vector<uint8_t>{1, 2, 3, 4, 5});
  platform::Bytes s = b.slice(1, 3);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.data(), b.data() + 1);
  EXPECT_EQ(s[0], 2);
  b = platform::Bytes();  // the slice keeps the storage alive
  EXPECT_EQ(s[2], 4);
  EXPECT_EQ(s.slice(2, 100).size(), 1u);  // clamped
  EXPECT_EQ(s.slice(10, 1).size(), 0u);
}

TEST(Bytes, BufferFreezesWithoutCopy) {
  platform::ByteBuffer buf;
  ASSERT_TRUE(buf.allocate(8));
  std::memcpy(buf.data(), "abcdefgh", 8);
  const uint8_t* p = buf.data();
  platform::Bytes b = std::move(buf).freeze(5);
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.view(), "abcde");
  EXPECT_EQ(b, platform::Bytes::copy_from(std::string_view("abcde")));
}

TEST(Bytes, HugeAllocationFailsCleanly) {
  platform::ByteBuffer buf;
  EXPECT_FALSE(buf.allocate(size_t(1) << 62));
}

TEST(Checked, Overflow) {
  EXPECT_FALSE(platform::checked_add<uint32_t>(0xffffffffu, 1).has_value());
  EXPECT_EQ(*platform::checked_mul<uint64_t>(1u << 20, 1u << 20), uint64_t(1) << 40);
  EXPECT_FALSE(platform::checked_mul<uint64_t>(uint64_t(1) << 40, uint64_t(1) << 40).has_value());
  EXPECT_FALSE(platform::checked_sub<uint64_t>(1, 2).has_value());
  uint8_t raw[9] = {0, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(platform::load_le<uint32_t>(raw + 1), 0x12345678u);
}

}  // namespace
