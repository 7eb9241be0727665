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

TEST(Bytes, LargeBuffersAreReusedBySize) {
  {
    // Sanitizer builds keep no freed buffers.
    platform::ByteBuffer probe;
    ASSERT_TRUE(probe.allocate(platform::ByteBuffer::kRecycleMin));
  }
  if (platform::ByteBuffer::recycled_bytes() == 0) GTEST_SKIP() << "freed buffers are not kept in this build";
  constexpr size_t kSize = platform::ByteBuffer::kRecycleMin + 4096;
  const uint8_t* first = nullptr;
  {
    platform::ByteBuffer buf;
    ASSERT_TRUE(buf.allocate(kSize));
    first = buf.data();
    platform::Bytes b = std::move(buf).freeze(10);
    platform::Bytes slice = b.slice(2, 3);
    b = platform::Bytes();
    // Still held by the slice: not handed out again.
    platform::ByteBuffer other;
    ASSERT_TRUE(other.allocate(kSize));
    EXPECT_NE(other.data(), first);
  }  // slice and `other` freed: both kept
  platform::ByteBuffer again;
  ASSERT_TRUE(again.allocate(kSize));
  EXPECT_TRUE(again.data() != nullptr);
  platform::ByteBuffer another;
  ASSERT_TRUE(another.allocate(kSize));
  EXPECT_TRUE(again.data() == first || another.data() == first);

  // Another size, or a small one, takes nothing kept.
  platform::ByteBuffer bigger, small;
  ASSERT_TRUE(bigger.allocate(kSize + 1));
  EXPECT_NE(bigger.data(), first);
  ASSERT_TRUE(small.allocate(100));

  // A moved buffer is freed once; what is kept stays bounded.
  platform::ByteBuffer moved = std::move(again);
  EXPECT_EQ(again.data(), nullptr);
  for (int i = 0; i < 200; ++i) {
    platform::ByteBuffer b;
    ASSERT_TRUE(b.allocate(kSize + 8192 * size_t(i)));
  }
  EXPECT_LE(platform::ByteBuffer::recycled_bytes(), platform::ByteBuffer::kRecycleHeld);
  const size_t held = platform::ByteBuffer::recycled_bytes();
  {
    platform::ByteBuffer huge;
    ASSERT_TRUE(huge.allocate(platform::ByteBuffer::kRecycleMax + 1));
  }
  EXPECT_EQ(platform::ByteBuffer::recycled_bytes(), held);
}

TEST(Bytes, NearlyEqualLengthsShareKeptBuffers) {
  {
    platform::ByteBuffer probe;
    ASSERT_TRUE(probe.allocate(platform::ByteBuffer::kRecycleMin));
  }
  if (platform::ByteBuffer::recycled_bytes() == 0) GTEST_SKIP() << "freed buffers are not kept in this build";
  // Stored blocks of one object differ by a few bytes; an eighth of the
  // length's power of two apart they fall into one size.
  constexpr size_t kLen = (size_t{3} << 20) + 12345;
  const uint8_t* first = nullptr;
  {
    platform::ByteBuffer buf;
    ASSERT_TRUE(buf.allocate(kLen));
    first = buf.data();
    std::memset(buf.data(), 1, kLen);
  }
  {
    platform::ByteBuffer buf;
    ASSERT_TRUE(buf.allocate(kLen + 100000));
    EXPECT_EQ(buf.data(), first);
    EXPECT_EQ(buf.capacity(), kLen + 100000);
    std::memset(buf.data(), 2, buf.capacity());  // the whole capacity is there
    platform::Bytes b = std::move(buf).freeze(kLen);
    EXPECT_EQ(b.size(), kLen);
  }
  platform::ByteBuffer other;
  ASSERT_TRUE(other.allocate(kLen / 2));
  EXPECT_NE(other.data(), first);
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
