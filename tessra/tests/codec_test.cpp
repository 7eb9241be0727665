/*
 * Tests the codec layer: decompress_by_id picks a decoder from the stored identifier (none, "lz4"
 * or "zstd"), and decompress_prefix_by_id and ZstdPrefix decode only as much of a block as is
 * wanted. The small helpers at the top build stored blocks by hand, chiefly LZ4 blocks behind a
 * 4-byte little-endian raw-length prefix. Case tables feed parameterized suites that pin exact
 * error texts, show that sizes read from stored data never size an allocation, and round-trip
 * several inputs through every codec. The LZ4 decoder is also checked against the LZ4 library and
 * against a byte-by-byte reference decoder on corrupted blocks.
 */
#include "tessra/src/codec.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <malloc.h>
#include <sys/mman.h>
#include <zstd.h>

#include <cctype>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using tessra::codec::CodecPtr;
using tessra::codec::decompress_by_id;
using tessra::codec::decompress_prefix_by_id;
using tessra::codec::Lz4Codec;
using tessra::codec::NoCompression;
using tessra::codec::ZstdCodec;
using Step = tessra::codec::ZstdPrefix::Step;
using tessra::error::Error;
using Bytes = std::vector<uint8_t>;

// Views a vector as the byte span the codec functions take.
std::span<const uint8_t> sp(const Bytes& b) { return {b.data(), b.size()}; }

// Joins the parts in order; the cases below use it to lay out prefix, token, literals and offsets
// as one stored block.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Encodes n as the 4-byte little-endian raw-length prefix of an LZ4 block; for example prefix(300)
// gives {0x2C, 0x01, 0, 0}.
Bytes prefix(uint32_t n) {
  return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
}

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Replaces every non-alphanumeric character with '_' so that a case name can be used as a test
// name.
std::string sanitize(std::string s) {
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

// ---- identifiers ----

struct UnknownIdCase {
  std::string name;
  std::string id;
};

// Prints the identifier in quotes so that the empty and trailing-blank cases can be told apart in
// failure messages.
void PrintTo(const UnknownIdCase& c, std::ostream* os) { *os << '"' << c.id << '"'; }

class UnknownCodecId : public testing::TestWithParam<UnknownIdCase> {};

// The error text repeats the identifier exactly as it was passed, and to_string adds the "codec
// error: " kind prefix in front of it.
TEST_P(UnknownCodecId, FailsWithTheIdentifierAsStored) {
  const Bytes stored = str("payload");
  auto r = decompress_by_id(GetParam().id, sp(stored), stored.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Codec);
  EXPECT_EQ(r.error().text(), "unknown codec: " + GetParam().id);
  EXPECT_EQ(r.error().to_string(), "codec error: unknown codec: " + GetParam().id);
}

// The cases show that identifiers are matched exactly: case, a trailing blank and the empty string
// are all rejected.
INSTANTIATE_TEST_SUITE_P(Ids, UnknownCodecId,
                         testing::Values(UnknownIdCase{"UpperLz4", "LZ4"},
                                         UnknownIdCase{"CapitalZstd", "Zstd"},
                                         UnknownIdCase{"TrailingBlank", "zstd "},
                                         UnknownIdCase{"Empty", ""},
                                         UnknownIdCase{"Other", "gzip"}),
                         [](const auto& info) { return info.param.name; });

// NoCompression has no identifier, and nullopt is what decompress_by_id treats as uncompressed
// data.
TEST(CodecIds, EachCodecNamesItsStoredIdentifier) {
  EXPECT_EQ(NoCompression().id(), std::nullopt);
  EXPECT_EQ(Lz4Codec().id(), std::optional<std::string>("lz4"));
  EXPECT_EQ(ZstdCodec(3).id(), std::optional<std::string>("zstd"));
  EXPECT_EQ(ZstdCodec(3).level, 3);
}

// With an empty identifier the message ends in the colon and blank that come before the
// identifier.
TEST(CodecEmptyErrorText, EmptyIdentifierEndsAfterColonAndBlank) {
  auto r = decompress_by_id(std::string(), {}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "codec error: unknown codec: ");
}

// ---- no compression ----

TEST(NoCompressionCodec, IgnoresTheRawLength) {
  // Uncompressed data is returned as stored whatever the raw length, from 0 up to 2^60, so the raw
  // length is neither checked nor used here.
  const Bytes stored = str("hello, blocks");
  for (uint64_t raw_len : {uint64_t(0), uint64_t(3), uint64_t(13), uint64_t(1) << 60}) {
    auto r = decompress_by_id(std::nullopt, sp(stored), raw_len);
    ASSERT_TRUE(r.has_value()) << raw_len;
    EXPECT_EQ(r->to_vector(), stored);
    auto d = NoCompression().decompress(sp(stored), raw_len);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->to_vector(), stored);
  }
  auto c = NoCompression().compress(sp(stored));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->to_vector(), stored);
  // compress returns its own buffer rather than one that aliases the input.
  EXPECT_NE(c->data(), stored.data());
}

// ---- hand-made LZ4 blocks ----

struct Lz4Case {
  std::string name;
  Bytes stored;
  // Empty when decoding succeeds.
  std::string error;
  // Only compared when error is empty.
  Bytes expected;
};

void PrintTo(const Lz4Case& c, std::ostream* os) { *os << c.name; }

class Lz4Blocks : public testing::TestWithParam<Lz4Case> {};

// Each block is decoded with raw lengths that are too small, exact and huge, and the result must
// not change: for LZ4 only the stored prefix bounds the output.
TEST_P(Lz4Blocks, DecodeAsExpectedForAnyRawLength) {
  const Lz4Case& c = GetParam();
  for (uint64_t raw_len : {uint64_t(0), uint64_t(7), c.expected.size() + uint64_t(0),
                           uint64_t(1) << 40}) {
    auto r = decompress_by_id("lz4", sp(c.stored), raw_len);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->to_vector(), c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Error::Kind::Codec);
      EXPECT_EQ(r.error().text(), c.error);
    }
    // The codec object decides exactly like the dispatcher.
    auto d = Lz4Codec().decompress(sp(c.stored), raw_len);
    // Success and failure must agree, and so must the output or the exact Error.
    ASSERT_EQ(d.has_value(), r.has_value());
    if (d) {
      EXPECT_EQ(d->to_vector(), r->to_vector());
    } else {
      EXPECT_EQ(d.error(), r.error());
    }
  }
}

// Exact error texts the LZ4 decoder must produce; reference_lz4 below uses the same strings.
const std::string kEof = "expected another byte, found none";
const std::string kLitOob = "literal is out of bounds of the input";
const std::string kZero = "0 is not a valid match offset";
const std::string kOffOob = "the offset to copy is not contained in the decompressed buffer";
// actual is the prefix's size and expected is the length the output would reach; for example a
// 3-byte prefix with 5 literals gives "actual 3, expected 5".
std::string too_small(uint64_t actual, uint64_t expected) {
  return "provided output is too small for the decompressed data, actual " +
         std::to_string(actual) + ", expected " + std::to_string(expected);
}

// Block layout: a token whose high nibble is the literal count and whose low nibble is the match
// length minus 4, where 15 means extension bytes follow and are summed up to the first byte below
// 255. Then come the literals, a 2-byte little-endian offset and the next token. A block may end
// only right after a literal run. For example, in RunOfOneByte the token 0x1F means 1 literal 'a'
// and a match of 4+15+16 = 35 at offset 1, which gives 36 'a'.
std::vector<Lz4Case> lz4_cases() {
  const Bytes abcd = str("abcd");
  std::vector<Lz4Case> v = {
      {"Empty", {}, kEof, {}},
      {"OneByte", {5}, kEof, {}},
      {"TwoBytes", {5, 0}, kEof, {}},
      {"ThreeBytes", {5, 0, 0}, kEof, {}},
      {"PrefixOnly", prefix(5), kEof, {}},
      {"PrefixZeroOnly", prefix(0), kEof, {}},
      {"EmptyBlock", concat({prefix(0), {0x00}}), "", {}},
      {"LiteralsOnly", concat({prefix(3), {0x30}, str("xyz")}), "", str("xyz")},
      {"PrefixLargerThanContent", concat({prefix(100), {0x30}, str("xyz")}), "", str("xyz")},
      {"HugePrefixTinyInput", concat({prefix(0xFFFFFFFF), {0x10}, str("a")}), "", str("a")},
      {"MatchThenEmptyLiterals", concat({prefix(8), {0x40}, abcd, {4, 0}, {0x00}}), "",
       str("abcdabcd")},
      {"MatchThenLiterals", concat({prefix(11), {0x40}, abcd, {4, 0}, {0x30}, str("xyz")}), "",
       str("abcdabcdxyz")},
      {"LongLiteralRun",
       concat({prefix(300), {0xF0, 0xFF, 30}, Bytes(300, 'q')}), "", Bytes(300, 'q')},
      {"RunOfOneByte", concat({prefix(40), {0x1F}, str("a"), {1, 0, 16}, {0x00}}), "",
       Bytes(36, 'a')},
      {"LiteralOutOfBounds", concat({prefix(10), {0x50}, str("abc")}), kLitOob, {}},
      {"LiteralLongerThanPrefix", concat({prefix(3), {0x50}, str("abcde")}), too_small(3, 5), {}},
      {"MatchLongerThanPrefix", concat({prefix(6), {0x40}, abcd, {4, 0}, {0x00}}),
       too_small(6, 8), {}},
      {"MatchWithExtensionTooLong", concat({prefix(20), {0x4F}, abcd, {4, 0, 1}, {0x00}}),
       too_small(20, 24), {}},
      {"ZeroOffset", concat({prefix(10), {0x40}, abcd, {0, 0}, {0x00}}), kZero, {}},
      {"OffsetBeyondOutput", concat({prefix(10), {0x40}, abcd, {5, 0}, {0x00}}), kOffOob, {}},
      {"MatchBeforeAnyOutput", concat({prefix(10), {0x00}, {1, 0}, {0x00}}), kOffOob, {}},
      {"EndsWhereTokenDue", concat({prefix(100), {0x40}, abcd, {4, 0}}), kEof, {}},
      {"EndsInLiteralLength", concat({prefix(100), {0xF0}}), kEof, {}},
      {"EndsInLiteralLengthRun", concat({prefix(1000), {0xF0, 0xFF}}), kEof, {}},
      {"EndsInOffset", concat({prefix(100), {0x40}, abcd, {4}}), kEof, {}},
      {"EndsInMatchLength", concat({prefix(100), {0x4F}, abcd, {4, 0}}), kEof, {}},
      {"EndsInMatchLengthRun", concat({prefix(1000), {0x4F}, abcd, {4, 0, 0xFF}}), kEof, {}},
  };

  // The same faults met far from both ends of the buffers (the decoder's fast
  // path): a lead sequence of 200 literals and a 4-byte match, then the fault.
  Bytes lead = {0xF0, 185};
  // The output the lead produces: 200 literals followed by the 4-byte match, 204 bytes in all.
  Bytes lead_out;
  for (int i = 0; i < 200; ++i) lead_out.push_back(uint8_t(i % 251));
  lead.insert(lead.end(), lead_out.begin(), lead_out.end());
  lead.insert(lead.end(), {1, 0});
  // Offset 1 with match length 4 (the lead token's low nibble is 0) repeats the last literal four
  // times.
  lead_out.insert(lead_out.end(), 4, lead_out.back());
  // A valid closing run of 64 literals, so that a fault that goes unnoticed
  // cannot end in the same error further on.
  const Bytes pad = concat({{0xF0, 49}, Bytes(64, 0x11)});
  // Forty letters used as a closing literal run after the token {0xF0, 25}, that is 15 + 25 = 40
  // literals.
  Bytes forty(40);
  for (int i = 0; i < 40; ++i) forty[i] = uint8_t('a' + i % 26);
  // Forty 0xFF bytes form a length extension that never ends before the input runs out.
  const Bytes ff40(40, 0xFF);
  std::vector<Lz4Case> far = {
      {"FarZeroOffset", concat({prefix(10000), lead, {0x10, 'x', 0, 0}, pad}), kZero, {}},
      {"FarOffsetBeyondOutput", concat({prefix(10000), lead, {0x10, 'x', 0xFF, 0}, pad}),
       kOffOob, {}},
      {"FarOffsetJustBeyondOutput", concat({prefix(10000), lead, {0x10, 'x', 206, 0}, pad}),
       kOffOob, {}},
      {"FarOffsetAtOutputStart",
       concat({prefix(10000), lead, {0x10, 'x', 205, 0}, {0xF0, 25}, forty}), "",
       concat({lead_out, {'x'}, Bytes(lead_out.begin(), lead_out.begin() + 4), forty})},
      {"FarLongMatchOffsetJustBeyondOutput",
       concat({prefix(10000), lead, {0x1F, 'x', 206, 0, 0}, pad}), kOffOob, {}},
      {"FarLongMatchZeroOffset", concat({prefix(10000), lead, {0x1F, 'x', 0, 0, 5}, pad}), kZero,
       {}},
      {"FarLongMatchOffsetBeyondOutput",
       concat({prefix(10000), lead, {0x1F, 'x', 0xFF, 0, 5}, pad}), kOffOob, {}},
      {"FarMatchLongerThanPrefix", concat({prefix(300), lead, {0x0F, 1, 0, 200}, pad}),
       too_small(300, 423), {}},
      {"FarLiteralLongerThanPrefix", concat({prefix(300), lead, {0xF0, 185}, Bytes(200, 'z'), pad}),
       too_small(300, 404), {}},
      {"FarLiteralOutOfBounds", concat({prefix(10000), lead, {0xF0, 0xFF, 0}, Bytes(50, 'z')}),
       kLitOob, {}},
      {"FarEndsInMatchLengthRun", concat({prefix(10000), lead, {0x1F, 'x', 1, 0}, ff40}), kEof,
       {}},
      {"FarEndsInLiteralLengthRun", concat({prefix(10000), lead, {0xF0}, ff40}), kEof, {}},
      {"FarEndsInOffset", concat({prefix(10000), lead, {0xF0, 25}, forty, {1}}), kEof, {}},
      {"FarEndsAfterLongLiterals", concat({prefix(10000), lead, {0xF0, 25}, forty}), "",
       concat({lead_out, forty})},
  };
  // The near-the-edge and far cases run as one suite; the offsets in the far cases are counted
  // from the 205 bytes of output before their match (lead_out plus 'x'), so 205 reaches the
  // output's first byte and 206 is one byte past it.
  v.insert(v.end(), far.begin(), far.end());
  return v;
}

// The fixture name is the case name.
INSTANTIATE_TEST_SUITE_P(Hand, Lz4Blocks, testing::ValuesIn(lz4_cases()),
                         [](const auto& info) { return info.param.name; });

// Overlapping matches of every short offset, decoded with and without spare
// room after the match (the two copy strategies).
class Lz4Overlap : public testing::TestWithParam<int> {};

// For offsets 1 to 19, the test writes that many literals and then one match of each length. The
// literal nibble is capped at 15, with offset-15 as the extension byte, and the match length takes
// 255-byte extension steps. For example, offset 3 with match length 5 gives token 0x31, literals
// "ABC", offset {3, 0} and the output "ABCABCAB".
TEST_P(Lz4Overlap, RepeatsThePeriod) {
  const int offset = GetParam();
  for (size_t match_len : {4u, 5u, 18u, 19u, 40u, 300u}) {
    Bytes lits;
    for (int i = 0; i < offset; ++i) lits.push_back(uint8_t('A' + i));
    Bytes expected = lits;
    // Each expected byte is copied from offset bytes back, including bytes just appended, which is
    // how an overlapping match repeats the period.
    for (size_t i = 0; i < match_len; ++i) expected.push_back(expected[expected.size() - offset]);
    const size_t ml = match_len - 4;
    Bytes block = {uint8_t((std::min(offset, 15) << 4) | std::min<size_t>(ml, 15))};
    if (offset >= 15) block.push_back(uint8_t(offset - 15));
    block.insert(block.end(), lits.begin(), lits.end());
    block.push_back(uint8_t(offset));
    block.push_back(0);
    // Match length extension, for example 300: ml = 296, rest = 281, which is written as 255 and
    // then 26.
    if (ml >= 15) {
      size_t rest = ml - 15;
      for (; rest >= 255; rest -= 255) block.push_back(255);
      block.push_back(uint8_t(rest));
    }
    // The closing token with no literals, because a block must end after a literal run.
    block.push_back(0x00);
    // The prefix is either exactly the output size or 64 bytes larger; the raw length of 0 shows
    // that the prefix alone sets the room.
    for (uint32_t pre : {uint32_t(expected.size()), uint32_t(expected.size() + 64)}) {
      auto r = decompress_by_id("lz4", sp(concat({prefix(pre), block})), 0);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->to_vector(), expected) << "len " << match_len << " prefix " << pre;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, Lz4Overlap, testing::Range(1, 20));

// ---- zstd raw lengths ----

TEST(ZstdRawLength, SmallerFailsLargerReturnsWholeContent) {
  // Values i*7 mod 13 give a compressible, repeating block.
  Bytes raw(10000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 7 % 13);
  auto c = ZstdCodec(3).compress(sp(raw));
  ASSERT_TRUE(c.has_value());
  const Bytes stored = c->to_vector();

  // One byte short of the content fails with the zstd library's own error name.
  auto small = decompress_by_id("zstd", sp(stored), raw.size() - 1);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().to_string(), "codec error: Destination buffer is too small");

  // Any raw length at or above the content returns exactly the content, not a buffer padded to the
  // raw length.
  for (uint64_t raw_len : {raw.size() + uint64_t(0), raw.size() + uint64_t(1000),
                           uint64_t(1) << 60}) {
    auto r = decompress_by_id("zstd", sp(stored), raw_len);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->to_vector(), raw);
  }
}

TEST(ZstdRawLength, FrameWithoutContentSizeIsBoundedToo) {
  // A frame written without its content size.
  Bytes raw(200000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i % 251);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Leaves the content size out of the frame header, so only the raw length can bound the output.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  // The output is sized to ZSTD_compressBound, so a single ZSTD_e_end call finishes the frame and
  // returns 0.
  Bytes out(ZSTD_compressBound(raw.size()));
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{raw.data(), raw.size(), 0};
  ASSERT_EQ(ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  out.resize(ob.pos);
  ASSERT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  // Succeeds even with a 2^60 raw length and no declared size.
  auto r = decompress_by_id("zstd", sp(out), uint64_t(1) << 60);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->to_vector(), raw);
  // The raw length still caps the output when the frame declares no size.
  auto small = decompress_by_id("zstd", sp(out), raw.size() - 1);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().text(), "Destination buffer is too small");
}

TEST(ZstdRawLength, UnallocatableLengthOfCorruptFrameIsCodecError) {
  const Bytes junk = str("definitely not a zstd frame");
  // A huge raw length on junk is still reported as the library's frame error, not as an allocation
  // failure.
  auto r = decompress_by_id("zstd", sp(junk), uint64_t(1) << 60);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Codec);
  // The room is bounded by the stored bytes: the library's own error name.
  EXPECT_EQ(r.error().text(), "Unknown frame descriptor");
  auto s = decompress_by_id("zstd", sp(junk), 100);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "Unknown frame descriptor");
}

// Frames of levels 1, 3 and 19 decode through a codec built at level -5: the level is not needed
// to decode.
TEST(ZstdRawLength, ReadsBackWithoutKnowingTheLevel) {
  Bytes raw(5000, 'z');
  for (int level : {1, 3, 19}) {
    auto c = ZstdCodec(level).compress(sp(raw));
    ASSERT_TRUE(c.has_value());
    auto d = ZstdCodec(-5).decompress(c->span(), raw.size());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->to_vector(), raw);
  }
}

// ---- sizes from stored data are untrusted ----

// Bytes currently held in separately mapped (large) allocations.
size_t mapped_bytes() { return mallinfo2().hblkhd; }

// The token 0x1F, 'a', offset 1, extensions 255, 255, 0 give 1 literal and a match of 4+15+255+255
// = 529 bytes, then the empty closing token.
TEST(UntrustedSizes, HugeLz4PrefixWithTinyInputAllocatesLittle) {
  // Decodes to 1 + 19 + 510 bytes, far below the prefix.
  const Bytes stored = concat({prefix(0xFFFFFFFF), {0x1F, 'a', 1, 0, 0xFF, 0xFF, 0x00, 0x00}});
  const size_t before = mapped_bytes();
  auto r = decompress_by_id("lz4", sp(stored), 0);
  // Measured while the result is still alive; growth under 1 MiB shows the output was not sized
  // from the 0xFFFFFFFF prefix.
  const size_t during = mapped_bytes();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->to_vector(), Bytes(530, 'a'));
  EXPECT_LT(during, before + (size_t(1) << 20));
}

// An 8 GiB raw length on a 1000-byte frame must allocate roughly the content only.
TEST(UntrustedSizes, HugeZstdRawLengthAllocatesOnlyTheContent) {
  const Bytes raw(1000, 'r');
  auto c = ZstdCodec(3).compress(sp(raw));
  ASSERT_TRUE(c.has_value());
  const size_t before = mapped_bytes();
  auto r = decompress_by_id("zstd", c->span(), uint64_t(8) << 30);
  const size_t during = mapped_bytes();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->to_vector(), raw);
  EXPECT_LT(during, before + (size_t(1) << 20));
}

// 2^32 bytes is one more than the 32-bit prefix can hold. Because the mapping is PROT_NONE,
// reading any byte of it would fault, so the test passes only if the size is refused before the
// input is read.
TEST(UntrustedSizes, Lz4RefusesInputsThePrefixCannotDescribe) {
  // 4 GiB of reserved, never touched address space.
  const size_t n = size_t(1) << 32;
  void* p = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto r = Lz4Codec().compress({static_cast<const uint8_t*>(p), n});
  // The mapping is released before the assertions so that a failure does not leak 4 GiB of address
  // space.
  munmap(p, n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Codec);
  EXPECT_EQ(r.error().text(), "cannot compress 4294967296 bytes into one lz4 block");
}

// ---- round trips ----

struct Input {
  std::string name;
  Bytes data;
};

// The inputs span one byte, text, incompressible noise, zeros, short periods, float signals and
// random back-references; a fixed seed keeps the cases the same on every run.
std::vector<Input> inputs() {
  std::mt19937_64 rng(42);
  std::vector<Input> v;
  v.push_back({"OneByte", {0x5A}});
  v.push_back({"ShortText", str("the quick brown fox jumps over the lazy dog")});
  Bytes random(100003);
  for (auto& b : random) b = uint8_t(rng());
  v.push_back({"Random", random});
  v.push_back({"Zeros", Bytes(1 << 20, 0)});
  for (int period : {1, 2, 3, 5, 7, 9, 15, 17}) {
    Bytes p(70000);
    // The value is (i % period) * 31 + 1, so each period gives distinct bytes that repeat.
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i % period * 31 + 1);
    v.push_back({"Period" + std::to_string(period), p});
  }
  Bytes floats(4 * 50000);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (size_t i = 0; i < 50000; ++i) {
    float f = std::sin(float(i) * 0.001f) + noise(rng);
    std::memcpy(&floats[4 * i], &f, 4);
  }
  v.push_back({"NoisySignal", floats});
  Bytes mixed;
  // 200 rounds of up to 39 random literals, each followed once more than 20 bytes exist by a copy
  // of 4 to 303 bytes from a random earlier offset.
  for (int r = 0; r < 200; ++r) {
    const size_t lit = rng() % 40;
    for (size_t i = 0; i < lit; ++i) mixed.push_back(uint8_t(rng()));
    if (mixed.size() > 20) {
      const size_t off = 1 + rng() % std::min<size_t>(mixed.size(), 70000);
      const size_t len = 4 + rng() % 300;
      for (size_t i = 0; i < len; ++i) mixed.push_back(mixed[mixed.size() - off]);
    }
  }
  v.push_back({"MixedMatches", mixed});
  return v;
}

struct CodecCase {
  std::string name;
  CodecPtr codec;
};

// Shared pointers let gtest copy the parameters while each copy uses the same codec object.
std::vector<CodecCase> codecs() {
  return {{"None", std::make_shared<NoCompression>()},
          {"Lz4", std::make_shared<Lz4Codec>()},
          {"Zstd3", std::make_shared<ZstdCodec>(3)},
          {"Zstd1", std::make_shared<ZstdCodec>(1)}};
}

void PrintTo(const Input& c, std::ostream* os) { *os << c.name; }
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public testing::TestWithParam<std::tuple<CodecCase, Input>> {};

// Decodes once through the identifier dispatcher and once through the codec object, with the exact
// input size as the raw length.
TEST_P(RoundTrip, DecompressByIdRestoresTheInput) {
  const auto& [cc, in] = GetParam();
  auto c = cc.codec->compress(sp(in.data));
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  auto d = decompress_by_id(cc.codec->id(), c->span(), in.data.size());
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_TRUE(d->to_vector() == in.data);
  auto e = cc.codec->decompress(c->span(), in.data.size());
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->to_vector() == in.data);
}

INSTANTIATE_TEST_SUITE_P(All, RoundTrip, testing::Combine(testing::ValuesIn(codecs()),
                                                          testing::ValuesIn(inputs())),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" +
                                  sanitize(std::get<1>(info.param).name);
                         });

// ---- prefixes ----

// A megabyte of noisy floats: several zstd blocks, four "chunks" of 256 KiB.
Bytes four_chunks() {
  std::mt19937_64 rng(7);
  Bytes v(1 << 20);
  for (size_t i = 0; i < v.size(); i += 4) {
    // A slow sine plus small noise, written as 4-byte floats.
    const float f = std::sin(float(i) * 1e-4f) + float(rng() % 1000) * 1e-6f;
    std::memcpy(&v[i], &f, 4);
  }
  return v;
}

// (codec, end of the chunk wanted: first, second, third, last of four).
class Prefix : public testing::TestWithParam<std::tuple<CodecCase, int>> {};

TEST_P(Prefix, HoldsTheBytesWantedAsTheWholeBlockDoes) {
  const auto& [cc, chunk] = GetParam();
  const Bytes raw = four_chunks();
  // need is the end of the wanted quarter: chunk 0 gives 262144 and chunk 3 gives the whole 1 MiB.
  const uint64_t need = uint64_t(chunk + 1) * raw.size() / 4;
  auto c = cc.codec->compress(sp(raw));
  ASSERT_TRUE(c.has_value());
  auto d = decompress_prefix_by_id(cc.codec->id(), c->span(), raw.size(), need);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  ASSERT_GE(d->size(), need);
  // Everything returned, not only the first need bytes, must match the input.
  EXPECT_TRUE(std::equal(d->begin(), d->end(), raw.begin()));
  // zstd stops within a block of the last byte wanted; the others decode all.
  if (cc.codec->id() == std::optional<std::string>("zstd") && chunk < 3) {
    // ZSTD_BLOCKSIZE_MAX (128 KiB) bounds how far past the wanted byte the zstd prefix may run;
    // for chunk 3 the whole block is wanted.
    EXPECT_LE(d->size(), need + ZSTD_BLOCKSIZE_MAX);
  } else {
    EXPECT_EQ(d->size(), raw.size());
  }
}

INSTANTIATE_TEST_SUITE_P(All, Prefix, testing::Combine(testing::ValuesIn(codecs()), testing::Range(0, 4)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_chunk" + std::to_string(std::get<1>(info.param));
                         });

// Where a prefix cannot be had (the frame's content exceeds the raw length,
// or the frame ends or fails before the bytes wanted), the whole block's
// result or error is given.
TEST(ZstdPrefix, FallsBackToTheWholeBlock) {
  const Bytes raw = four_chunks();
  const Bytes stored = ZstdCodec(3).compress(sp(raw))->to_vector();
  const uint64_t quarter = raw.size() / 4;

  // The raw length is one short of the frame's content, so even a quarter prefix gives the whole
  // block's error.
  auto small = decompress_prefix_by_id("zstd", sp(stored), raw.size() - 1, quarter);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().to_string(), "codec error: Destination buffer is too small");

  // Half of the stored frame: the later blocks are missing.
  const Bytes cut(stored.begin(), stored.begin() + stored.size() / 2);
  auto whole_cut = decompress_by_id("zstd", sp(cut), raw.size());
  auto past_cut = decompress_prefix_by_id("zstd", sp(cut), raw.size(), 3 * quarter);
  ASSERT_FALSE(whole_cut.has_value());
  ASSERT_FALSE(past_cut.has_value());
  // A prefix that reaches past the cut reports exactly the whole block's error.
  EXPECT_EQ(past_cut.error().to_string(), whole_cut.error().to_string());
  // Before the cut the bytes are all there: damage after them goes unseen.
  auto before_cut = decompress_prefix_by_id("zstd", sp(cut), raw.size(), quarter / 4);
  ASSERT_TRUE(before_cut.has_value()) << before_cut.error().to_string();
  EXPECT_TRUE(std::equal(before_cut->begin(), before_cut->end(), raw.begin()));
}

// Stepwise decoding: (stored bytes cut into pieces of this many bytes, the
// prefixes asked for one after another as fractions of the content).
struct StepCase {
  std::string name;
  size_t piece;
  std::vector<double> steps;
};

class ZstdSteps : public testing::TestWithParam<StepCase> {};

TEST_P(ZstdSteps, EachStepContinuesTheLastAndMatchesTheWholeBlock) {
  const auto& c = GetParam();
  const Bytes raw = four_chunks();
  const Bytes stored = ZstdCodec(3).compress(sp(raw))->to_vector();
  std::vector<platform::Bytes> pieces;
  for (size_t at = 0; at < stored.size(); at += c.piece) {
    const size_t n = std::min(c.piece, stored.size() - at);
    pieces.push_back(platform::Bytes::copy_from(std::span<const uint8_t>(stored.data() + at, n)));
  }
  auto dec = tessra::codec::ZstdPrefix::start(sp(stored), raw.size());
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->decoded(), 0u);
  uint64_t before = 0;
  for (double step : c.steps) {
    // The wanted length as a fraction of the 1 MiB content, rounded down.
    const uint64_t need = uint64_t(step * double(raw.size()));
    ASSERT_EQ(dec->extend(0, pieces, need), Step::Done);
    ASSERT_GE(dec->decoded(), std::max(need, before));
    // Decoding stops within one zstd block of the larger of the wanted length and what was already
    // decoded.
    EXPECT_LE(dec->decoded(), std::max(need, before) + ZSTD_BLOCKSIZE_MAX);
    EXPECT_TRUE(std::equal(dec->data(), dec->data() + dec->decoded(), raw.begin()));
    // footprint covers at least the decoded bytes.
    EXPECT_GE(dec->footprint(), dec->decoded());
    before = dec->decoded();
  }
}

INSTANTIATE_TEST_SUITE_P(All, ZstdSteps,
                         testing::Values(StepCase{"OneStepWhole", 1 << 30, {1.0}},
                                         StepCase{"FirstThenMiddleThenLast", 1 << 30, {0.1, 0.5, 1.0}},
                                         StepCase{"ShorterAfterLonger", 1 << 30, {0.6, 0.2, 0.7}},
                                         StepCase{"OddPieces", 4099, {0.05, 0.3, 0.31, 1.0}},
                                         StepCase{"TinyPieces", 7, {0.25, 1.0}}),
                         [](const auto& info) { return info.param.name; });

// A cut frame asks for more input; garbage after the cut fails the step and
// spends the decoder. The bytes decoded before stay as they were. Frames of
// another content size than the raw length are not decoded in steps.
TEST(ZstdSteps, ACutAsksForMoreAndGarbageAfterItFails) {
  const Bytes raw = four_chunks();
  const Bytes stored = ZstdCodec(3).compress(sp(raw))->to_vector();
  // start refuses a raw length that differs from the frame's declared content, and it refuses
  // input that is not a frame.
  EXPECT_FALSE(tessra::codec::ZstdPrefix::start(sp(stored), raw.size() - 1));
  EXPECT_FALSE(tessra::codec::ZstdPrefix::start(sp(str("not a frame")), raw.size()));
  for (size_t keep : {stored.size() / 3, stored.size() / 2}) {
    const Bytes cut(stored.begin(), stored.begin() + keep);
    std::vector<platform::Bytes> pieces{platform::Bytes::copy_from(sp(cut))};
    auto dec = tessra::codec::ZstdPrefix::start(sp(cut), raw.size());
    ASSERT_TRUE(dec);
    // An eighth of the content lies within either cut, so this step can finish.
    ASSERT_EQ(dec->extend(0, pieces, raw.size() / 8), Step::Done);
    // Wanting the whole content past the cut is not a failure but a request for more input.
    EXPECT_EQ(dec->extend(0, pieces, raw.size()), Step::NeedInput);
    const uint64_t kept = dec->decoded();
    EXPECT_TRUE(std::equal(dec->data(), dec->data() + kept, raw.begin()));
    // The next piece starts where the last step stopped reading.
    const uint64_t at = dec->consumed();
    Bytes rest(cut.begin() + static_cast<std::ptrdiff_t>(at), cut.end());
    // 300000 bytes of 0xFF after the valid part of the cut stand in for the frame's next bytes.
    rest.resize(rest.size() + 300000, 0xFF);
    pieces = {platform::Bytes::copy_from(sp(rest))};
    EXPECT_EQ(dec->extend(at, pieces, raw.size()), Step::Failed);
    // Once spent, the decoder keeps failing on the same input.
    EXPECT_EQ(dec->extend(at, pieces, raw.size()), Step::Failed);
    // A length already decoded needs no more input and reports Done even after the failure.
    EXPECT_EQ(dec->extend(at, pieces, 1), Step::Done);
    ASSERT_GE(dec->decoded(), kept);
    EXPECT_TRUE(std::equal(dec->data(), dec->data() + kept, raw.begin()));
  }
}

TEST(Lz4Compress, StoresTheRawLengthPrefix) {
  const Bytes raw(1000, 'k');
  auto c = Lz4Codec().compress(sp(raw));
  ASSERT_TRUE(c.has_value());
  ASSERT_GE(c->size(), 5u);
  // The expected bytes rebuild the block from prefix(1000) and the codec's own bytes after the
  // prefix, so only the prefix is checked.
  EXPECT_EQ(c->to_vector(), concat({prefix(1000), Bytes(c->begin() + 4, c->end())}));
  // The block after the prefix is a plain LZ4 block.
  std::vector<char> out(1000);
  // LZ4_decompress_safe must read the rest as a plain block of exactly 1000 bytes.
  EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(c->data() + 4), out.data(),
                                int(c->size() - 4), int(out.size())),
            1000);
}

TEST(Lz4Compress, LiteralOnlyBlockDecodes) {
  using namespace tessra::codec::detail;
  // Sizes around the length-extension edges: 15 literals need an extension byte of 0, 269 is 15 +
  // 254, and 270 is 15 + 255 + 0, which needs a second extension byte.
  for (size_t n : {0u, 1u, 14u, 15u, 16u, 269u, 270u, 271u, 5000u}) {
    Bytes raw(n);
    for (size_t i = 0; i < n; ++i) raw[i] = uint8_t(i * 13);
    // The output is sized to lz4_literal_block_bound, and the bytes written must fit in it.
    Bytes out(lz4_literal_block_bound(n));
    const uint64_t w = lz4_literal_block(sp(raw), out.data());
    ASSERT_LE(w, out.size());
    out.resize(w);
    // The 32-bit prefix is added by hand, and a raw length of 0 is given because LZ4 uses the
    // prefix alone.
    auto d = decompress_by_id("lz4", sp(concat({prefix(uint32_t(n)), out})), 0);
    ASSERT_TRUE(d.has_value()) << n << ": " << d.error().to_string();
    EXPECT_EQ(d->to_vector(), raw) << n;
  }
}

// A plain byte-by-byte decoder of the same rules, to compare against.
tessra::error::Result<Bytes> reference_lz4(const Bytes& stored) {
  // Builds the codec error from a text, so that Error values compare equal with the real
  // decoder's.
  auto err = [](std::string t) { return std::unexpected(Error::codec(std::move(t))); };
  // A block shorter than its prefix fails with kEof, as the PrefixOnly-style cases expect.
  if (stored.size() < 4) return err(kEof);
  const uint64_t n = uint64_t(stored[0]) | uint64_t(stored[1]) << 8 | uint64_t(stored[2]) << 16 |
                     uint64_t(stored[3]) << 24;
  Bytes out;
  out.reserve(n);
  size_t i = 4;
  // Adds extension bytes to len until one is below 255; it returns false if the input ends first.
  auto ext = [&](uint64_t& len) {
    for (;;) {
      if (i >= stored.size()) return false;
      const uint8_t b = stored[i++];
      len += b;
      if (b != 255) return true;
    }
  };
  for (;;) {
    if (i >= stored.size()) return err(kEof);
    const uint8_t token = stored[i++];
    uint64_t lit = token >> 4;
    if (lit == 15 && !ext(lit)) return err(kEof);
    // The literal bounds are checked before the prefix limit, and this order decides which error a
    // fault reports.
    if (lit > stored.size() - i) return err(kLitOob);
    if (out.size() + lit > n) return err(too_small(n, out.size() + lit));
    out.insert(out.end(), stored.begin() + i, stored.begin() + i + lit);
    i += lit;
    // Input that ends right after literals is the only way a block ends successfully.
    if (i == stored.size()) return out;
    if (stored.size() - i < 2) return err(kEof);
    const size_t offset = stored[i] | stored[i + 1] << 8;
    i += 2;
    uint64_t len = (token & 15) + 4;
    // A length of 19 means the low nibble was 15, so extension bytes follow.
    if (len == 19 && !ext(len)) return err(kEof);
    // Checks run in the order zero offset, offset past the output, then prefix overflow, matching
    // the error each fault case expects.
    if (offset == 0) return err(kZero);
    if (offset > out.size()) return err(kOffOob);
    if (out.size() + len > n) return err(too_small(n, out.size() + len));
    // Copying one byte at a time lets an overlapping match read bytes it has just written.
    for (uint64_t k = 0; k < len; ++k) out.push_back(out[out.size() - offset]);
  }
}

// Our decoder agrees with the LZ4 library on its own blocks, and with the plain
// decoder on corrupted ones (same output or same error), never reading or
// writing out of bounds.
TEST(Lz4Decoder, AgreesWithLibraryAndSurvivesCorruption) {
  std::mt19937_64 rng(7);
  for (const Input& in : inputs()) {
    auto c = Lz4Codec().compress(sp(in.data));
    ASSERT_TRUE(c.has_value());
    Bytes stored = c->to_vector();
    std::vector<char> lib(in.data.size());
    // The library must decode the codec's own block, without its 4-byte prefix, to the exact input
    // length.
    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4), lib.data(),
                                  int(stored.size() - 4), int(lib.size())),
              int(in.data.size()));
    for (int round = 0; round < 100; ++round) {
      Bytes bad = stored;
      const int flips = 1 + int(rng() % 4);
      // XOR with 1..255 always changes a byte; the flips land after the prefix.
      for (int f = 0; f < flips; ++f) bad[4 + rng() % (bad.size() - 4)] ^= uint8_t(1 + rng() % 255);
      // One round in three also cuts the block to a random length of at least the prefix.
      if (rng() % 3 == 0) bad.resize(4 + rng() % (bad.size() - 4));
      if (rng() % 4 == 0) {
        // One round in four replaces the prefix with a random size from 0 to the input length.
        const Bytes p = prefix(uint32_t(rng() % (in.data.size() + 1)));
        std::copy(p.begin(), p.end(), bad.begin());
      }
      auto r = decompress_by_id("lz4", sp(bad), 0);
      auto ref = reference_lz4(bad);
      ASSERT_EQ(r.has_value(), ref.has_value()) << in.name << " round " << round;
      if (r) {
        EXPECT_TRUE(r->to_vector() == *ref) << in.name << " round " << round;
      } else {
        // On failure the whole Error, kind and text, must match the reference.
        EXPECT_EQ(r.error(), ref.error()) << in.name << " round " << round;
      }
    }
  }
}

}  // namespace
