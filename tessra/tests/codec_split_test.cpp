#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <future>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/src/concurrency.hpp"
#include "tessra/src/codec.hpp"

namespace {

using tessra::codec::decompress_by_id;
using tessra::codec::decompress_prefix_by_id;
using tessra::codec::ZstdCodec;
using Bytes = std::vector<uint8_t>;

constexpr size_t kBlock = size_t{128} << 10;

enum class Kind { Zeros, Noise, Floats, RepeatTrap, DictMagic };

// Data whose runs start where the decoder's repeat offsets differ from a
// fresh compressor's: a 12-byte period, then one byte repeated, switching
// every 128 KiB block. A run that used the offsets it starts with decodes to
// the wrong bytes.
Bytes make(Kind kind, size_t len) {
  Bytes b(len);
  std::mt19937_64 rng(len);
  for (size_t i = 0; i < len; ++i) {
    switch (kind) {
      case Kind::Zeros: b[i] = 0; break;
      case Kind::Noise: b[i] = static_cast<uint8_t>(rng()); break;
      case Kind::Floats: {
        if (i % 4 == 0) {
          const float f = (i / 4) % 97 == 0 ? NAN : static_cast<float>(i % 4096) * 0.25f;
          std::memcpy(&b[i], &f, std::min<size_t>(4, len - i));
        }
        break;
      }
      case Kind::RepeatTrap:
        b[i] = (i / kBlock) % 2 ? uint8_t{'Q'} : static_cast<uint8_t>("abcdefghijkl"[i % 12]);
        break;
      // Every run's history opens with the dictionary magic.
      case Kind::DictMagic: b[i] = static_cast<uint8_t>("\x37\xA4\x30\xEC"[i % 4]); break;
    }
  }
  return b;
}

class CompressParallel : public ::testing::TestWithParam<std::tuple<Kind, size_t, size_t, int>> {};

TEST_P(CompressParallel, OneFrameThatDecodesToTheInput) {
  const auto [kind, len, workers, level] = GetParam();
  platform::ThreadPool pool(workers);
  platform::ScopedGlobalPool scoped(pool, workers);
  const Bytes raw = make(kind, len);
  const ZstdCodec codec(level);
  auto stored = codec.compress_parallel(raw);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  const std::span<const uint8_t> s = stored->span();
  // One frame, declaring the whole content.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(s.data(), s.size()), s.size());
  EXPECT_EQ(ZSTD_getFrameContentSize(s.data(), s.size()), len);

  auto back = decompress_by_id("zstd", s, len);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  ASSERT_EQ(back->size(), len);
  EXPECT_TRUE(std::memcmp(back->data(), raw.data(), len) == 0);
  // The prefix decoder reads it too.
  auto half = decompress_prefix_by_id("zstd", s, len, len / 2 + 1);
  ASSERT_TRUE(half.has_value());
  ASSERT_GE(half->size(), len / 2 + 1);
  EXPECT_TRUE(std::memcmp(half->data(), raw.data(), len / 2 + 1) == 0);

  // Too small to split, or no worker to share it: compress()'s own bytes.
  if (len < 2 * ZstdCodec::kMinPiece) {
    auto plain = codec.compress(raw);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(plain->size() == s.size() && std::memcmp(plain->data(), s.data(), s.size()) == 0);
  }
}

std::string case_name(const ::testing::TestParamInfo<CompressParallel::ParamType>& info) {
  static const char* const kKinds[] = {"Zeros", "Noise", "Floats", "RepeatTrap", "DictMagic"};
  const auto& [kind, len, workers, level] = info.param;
  return std::string(kKinds[static_cast<int>(kind)]) + "_" + std::to_string(len) + "_bytes_" +
         std::to_string(workers) + "_workers_level" + std::to_string(level);
}

INSTANTIATE_TEST_SUITE_P(
    All, CompressParallel,
    ::testing::Combine(::testing::Values(Kind::Zeros, Kind::Noise, Kind::Floats, Kind::RepeatTrap, Kind::DictMagic),
                       ::testing::Values(2 * ZstdCodec::kMinPiece - 1, 2 * ZstdCodec::kMinPiece,
                                         (size_t{1} << 20) + 12345, (size_t{3} << 20) + 1),
                       ::testing::Values(size_t{1}, size_t{3}, size_t{8}), ::testing::Values(1, 3)),
    case_name);

// Levels of every strategy family the codec can be given: negative (fast
// with acceleration), 0 (the library's default), and a lazy matcher.
class CompressParallelLevels : public ::testing::TestWithParam<int> {};

TEST_P(CompressParallelLevels, DecodeToTheInput) {
  platform::ThreadPool pool(3);
  platform::ScopedGlobalPool scoped(pool, 3);
  const Bytes raw = make(Kind::RepeatTrap, (size_t{1} << 20) + 7);
  auto stored = ZstdCodec(GetParam()).compress_parallel(raw);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(ZSTD_findFrameCompressedSize(stored->data(), stored->size()), stored->size());
  auto back = decompress_by_id("zstd", stored->span(), raw.size());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(back->size() == raw.size() && std::memcmp(back->data(), raw.data(), raw.size()) == 0);
}

INSTANTIATE_TEST_SUITE_P(All, CompressParallelLevels, ::testing::Values(-5, 0, 9, 12));

// On a pool worker the block is compressed there, in one run.
TEST(CompressParallelOnWorker, IsCompressOnOneThread) {
  platform::ThreadPool pool(4);
  platform::ScopedGlobalPool scoped(pool, 4);
  const Bytes raw = make(Kind::RepeatTrap, size_t{2} << 20);
  const ZstdCodec codec(3);
  auto expected = codec.compress(raw);
  ASSERT_TRUE(expected.has_value());
  // Taken from a future, not join(): a joiner would run the task itself.
  std::promise<tessra::error::Result<platform::Bytes>> done;
  auto task = pool.spawn([&] { done.set_value(codec.compress_parallel(raw)); });
  auto got = done.get_future().get();
  task.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->size() == expected->size() && std::memcmp(got->data(), expected->data(), got->size()) == 0);
}

}  // namespace
