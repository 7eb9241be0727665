/*
 * Exercises the tessra archive format by round-tripping test types and by hand-editing written
 * bytes to check that the reader rejects them. Each test type gets an Archived specialisation with
 * three parts: write_deps writes out-of-line children first and returns their references, write
 * then fills the fixed-size record from those references, and read decodes a record at a byte
 * position. The layouts asserted below place children before the records that refer to them, with
 * the root record last. Failed reads share one fixed error text, while the failed check, its
 * position and the archive size go to a single DEBUG event.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/src/tracing.hpp"
#include "tessra/src/archive.hpp"

namespace archive = tessra::archive;
using Bytes = std::vector<uint8_t>;

namespace {

// An 8-byte record used as a vector element.
struct Rec {
  uint64_t v = 0;
};

// A root holding some bytes, then a vector of T.
template <class T>
struct Probe {
  std::vector<uint8_t> text;
  std::vector<T> items;
  friend bool operator==(const Probe&, const Probe&) = default;
};

// A record with strings and a nested vector, as a new record type would be written.
struct Entry {
  std::string name;
  std::vector<std::string> tags;
  bool flag = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};

}  // namespace

template <>
struct archive::Archived<Rec> {
  // The record takes 8 bytes at an 8-aligned position, and put and load address it by offset
  // within the record.
  static constexpr size_t kSize = 8, kAlign = 8;
  using Deps = NoDeps;
  static Deps write_deps(Writer&, const Rec&) { return {}; }
  static void write(RecordOut out, const Rec& r, const Deps&) { out.put<uint64_t>(0, r.v); }
  static bool read(Reader& r, size_t pos, Rec& out) {
    out.v = r.load<uint64_t>(pos);
    return true;
  }
};

template <class T>
struct archive::Archived<Probe<T>> {
  // The record holds two 16-byte vector references, text at offset 0 and items at 16. The tests
  // below read each one as a signed offset from the reference's own position, followed by an
  // element count.
  static constexpr size_t kSize = 32, kAlign = 8;
  struct Deps {
    VecRef text, items;
  };
  // text is written before items, so its bytes come first in the output and items follow after any
  // padding for T's alignment.
  static Deps write_deps(Writer& w, const Probe<T>& p) { return {w.write_vector(p.text), w.write_vector(p.items)}; }
  static void write(RecordOut out, const Probe<T>&, const Deps& d) {
    out.put_vector(0, d.text);
    out.put_vector(16, d.items);
  }
  // The && stops at the first failed field, so out can be left partly filled when read returns
  // false.
  static bool read(Reader& r, size_t pos, Probe<T>& out) {
    return r.read_vector(pos, out.text) && r.read_vector(pos + 16, out.items);
  }
};

template <>
struct archive::Archived<Entry> {
  // name takes 16 bytes at 0, tags takes 16 at 16 and the bool one byte at 32. A size of 40 keeps
  // the record a multiple of its 8-byte alignment.
  static constexpr size_t kSize = 40, kAlign = 8;
  struct Deps {
    StrRef name;
    VecRef tags;
  };
  // Only a name that cannot go inline is written here ahead of the record, which is why write also
  // receives e.name for the inline case.
  static Deps write_deps(Writer& w, const Entry& e) { return {w.write_string_deps(e.name), w.write_vector(e.tags)}; }
  static void write(RecordOut out, const Entry& e, const Deps& d) {
    out.put_string(0, e.name, d.name);
    out.put_vector(16, d.tags);
    out.put_bool(32, e.flag);
  }
  static bool read(Reader& r, size_t pos, Entry& out) {
    return r.read_string(pos, out.name) && r.read_vector(pos + 16, out.tags) && r.read_bool(pos + 32, out.flag);
  }
};

namespace {

// Every failure, on write or read, is expected to render as exactly this text, with no detail of
// which check failed.
const std::string kFailure = std::string("serialization error: ") + archive::kFailureText;

template <class Root>
Bytes write(const Root& r) {
  // On failure the test is marked failed but goes on with an empty buffer, so later assertions
  // fail instead of dereferencing an empty result.
  auto out = archive::write_archive(r);
  EXPECT_TRUE(out.has_value());
  return out ? *out : Bytes{};
}

template <class Root>
bool reads(const Bytes& b) {
  return archive::read_archive<Root>(b).has_value();
}

TEST(ArchiveFailure, FixedText) {
  EXPECT_TRUE(std::string(archive::kFailureText).starts_with("failed without error information; "));
  EXPECT_EQ(archive::failure().to_string(), kFailure);
}

// ---- strings ----------------------------------------------------------------

TEST(ArchiveString, InlineUpTo16Bytes) {
  // Lengths 0 to 16 stay inline: the 16-byte root holds the bytes followed by 0xFF filler, so
  // length 16 has no filler at all.
  for (size_t len : {0u, 1u, 15u, 16u}) {
    std::string s(len, 'x');
    Bytes b = write(s);
    ASSERT_EQ(b.size(), 16u) << len;
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(b[i], i < len ? 'x' : 0xFF);
    auto back = archive::read_archive<std::string>(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
}

struct LengthWordCase {
  size_t len;
  uint64_t word;
};

class ArchiveLengthWord : public ::testing::TestWithParam<LengthWordCase> {};

TEST_P(ArchiveLengthWord, OutOfLine) {
  std::string s(GetParam().len, 'y');
  Bytes b = write(s);
  // The text comes first and is padded up to 8 so the root is 8-aligned; length 17, for example,
  // puts the root at 24 and makes the archive 40 bytes.
  size_t root = (s.size() + 7) / 8 * 8;
  ASSERT_EQ(b.size(), root + 16);
  EXPECT_EQ(std::string(b.begin(), b.begin() + s.size()), s);
  // Every expected word fits 0x80 plus the length's low six bits, plus the remaining length bits
  // starting at bit 8. For example, 100 = 64 + 36 gives 0x100 | 0x80 | 0x24 = 0x1A4.
  EXPECT_EQ(platform::load_le<uint64_t>(b.data() + root), GetParam().word);
  // The second word is minus the root position, which leads from the root's start back to byte 0,
  // where the text begins.
  EXPECT_EQ(platform::load_le<int64_t>(b.data() + root + 8), -static_cast<int64_t>(root));
  auto back = archive::read_archive<std::string>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ArchiveLengthWord,
                         ::testing::Values(LengthWordCase{17, 0x91}, LengthWordCase{63, 0xBF},
                                           LengthWordCase{64, 0x180}, LengthWordCase{100, 0x1A4},
                                           LengthWordCase{300, 0x4AC}),
                         [](const auto& info) { return "len" + std::to_string(info.param.len); });

TEST(ArchiveString, OutOfLineWordOf16OrLessIsRejected) {
  // Under the layout above, these words claim lengths 0, 16 and 15, all of which fit inline, so
  // the out-of-line form is refused for them.
  for (uint64_t word : {0x80ull, 0x90ull, 0x8Full}) {
    Bytes b(16, 0);
    platform::store_le<uint64_t>(b.data(), word);
    EXPECT_FALSE(reads<std::string>(b)) << word;
  }
}

TEST(ArchiveString, InvalidUtf8IsNeitherWrittenNorRead) {
  // A lone 0xFF fails validation on write, and the error carries only the fixed text.
  auto w = archive::write_archive(std::string("\xFF"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), kFailure);
  // Twenty continuation bytes take the out-of-line path, which validates as well.
  EXPECT_FALSE(archive::write_archive(std::string(20, '\x80')));

  // All-0xFF bytes are filler, so setting byte 0 yields a one-byte inline string.
  Bytes b(16, 0xFF);
  b[0] = 0xC3;  // lead byte without its continuation
  EXPECT_FALSE(reads<std::string>(b));
  b[1] = 0xA9;  // "é"
  auto back = archive::read_archive<std::string>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "\xC3\xA9");
}

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
};

class ArchiveUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(ArchiveUtf8, Validates) {
  const auto& t = GetParam().text;
  EXPECT_EQ(archive::valid_utf8(reinterpret_cast<const uint8_t*>(t.data()), t.size()), GetParam().valid);
}

// Truncated ends the buffer on a cut-off three-byte sequence, so the validator must stop at size
// rather than read a missing continuation.
INSTANTIATE_TEST_SUITE_P(
    Texts, ArchiveUtf8,
    ::testing::Values(Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "plain ascii text, long enough", true},
                      Utf8Case{"Nul", std::string("a\0b", 3), true},
                      Utf8Case{"TwoByte", "caf\xC3\xA9", true}, Utf8Case{"ThreeByte", "\xE2\x82\xAC", true},
                      Utf8Case{"FourByte", "\xF0\x9F\x98\x80", true}, Utf8Case{"MaxCodePoint", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"OverlongTwo", "\xC0\x80", false}, Utf8Case{"OverlongThree", "\xE0\x80\x80", false},
                      Utf8Case{"OverlongFour", "\xF0\x80\x80\x80", false},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", false}, Utf8Case{"AboveMax", "\xF4\x90\x80\x80", false},
                      Utf8Case{"LeadF5", "\xF5\x80\x80\x80", false}, Utf8Case{"LoneContinuation", "\x80", false},
                      Utf8Case{"Truncated", "abcdefgh\xE2\x82", false},
                      Utf8Case{"BadContinuation", "\xE2\x28\xA1", false}, Utf8Case{"ByteFF", "\xFF", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- vectors and padding -------------------------------------------------------

TEST(ArchiveVector, EmptyVectorAfterFiveBytesPointsAtPaddedPosition) {
  Bytes text = {'a', 'b', 'c', 'd', 'e'};
  // Records (alignment 8) and u32 (alignment 4) pad to 8; bytes do not pad.
  Bytes recs = write(Probe<Rec>{text, {}});
  Bytes u32s = write(Probe<uint32_t>{text, {}});
  Bytes u8s = write(Probe<uint8_t>{text, {}});
  for (const Bytes* b : {&recs, &u32s, &u8s}) {
    // Five text bytes plus three zero padding bytes put the 32-byte root at 8 in all three cases,
    // even for byte items, because the root itself needs 8-alignment.
    ASSERT_EQ(b->size(), 8u + 32u);
    EXPECT_EQ((*b)[5], 0);
    EXPECT_EQ((*b)[6], 0);
    EXPECT_EQ((*b)[7], 0);
    EXPECT_EQ(platform::load_le<int64_t>(b->data() + 8), -8);  // text at 0
  }
  // target adds the items reference's position, 8 + 16 = 24, to its stored offset. An empty vector
  // still points where its data would start: 8 for aligned elements, and 5, right after the text,
  // for bytes.
  auto target = [](const Bytes& b) { return 8 + 16 + platform::load_le<int64_t>(b.data() + 24); };
  EXPECT_EQ(target(recs), 8);
  EXPECT_EQ(target(u32s), 8);
  EXPECT_EQ(target(u8s), 5);
  EXPECT_TRUE(reads<Probe<Rec>>(recs));
  EXPECT_TRUE(reads<Probe<uint32_t>>(u32s));
  EXPECT_TRUE(reads<Probe<uint8_t>>(u8s));
}

TEST(ArchiveVector, RootWithNothingBefore) {
  Bytes b = write(Probe<Rec>{});
  ASSERT_EQ(b.size(), 32u);
  // With both vectors empty, the text reference at 0 stores 0 and the items reference at 16 stores
  // -16, so both name position 0.
  EXPECT_EQ(platform::load_le<int64_t>(b.data()), 0);
  EXPECT_EQ(platform::load_le<int64_t>(b.data() + 16), -16);
}

TEST(ArchiveVector, NestedRecordsRoundTrip) {
  Probe<Entry> p;
  p.text = {1, 2, 3};
  p.items = {Entry{"short", {"a", "a tag longer than sixteen"}, true},
             Entry{"an entry name longer than sixteen", {}, false}, Entry{"", {"", "x"}, true}};
  Bytes b = write(p);
  auto back = archive::read_archive<Probe<Entry>>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // Writing the decoded value again yields identical bytes, so the layout depends only on the
  // value.
  EXPECT_EQ(write(*back), b);
}

TEST(ArchiveVector, ReadAtOddOffsetOfLargerBuffer) {
  Probe<uint64_t> p{{9, 8, 7}, {1, 2, UINT64_MAX}};
  Bytes b = write(p);
  Bytes big(b.size() + 3, 0xEE);
  // Alignment is judged from the span start, not the memory address, so the archive copied to byte
  // 1 of a larger buffer still reads.
  for (size_t i = 0; i < b.size(); ++i) big[i + 1] = b[i];
  auto back = archive::read_archive<Probe<uint64_t>>(std::span<const uint8_t>(big).subspan(1, b.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(ArchiveVector, ClaimsOutsideBoundsOrOrderAreRejected) {
  Probe<uint32_t> p{{1, 2, 3, 4, 5, 6, 7, 8}, {10, 20}};
  Bytes good = write(p);  // text at 0..8, u32s at 8..16, root at 16
  ASSERT_TRUE(reads<Probe<uint32_t>>(good));
  auto mutate = [&](size_t at, int64_t v) {
    Bytes b = good;
    platform::store_le<int64_t>(b.data() + at, v);
    return b;
  };
  // Each case alters one word of the root at 16. The text reference sits at 16 with its count at
  // 24, and the items reference sits at 32 with its count at 40. Offset -32 from 32 reaches 0,
  // inside text; -22 reaches 10, which is not 4-aligned; 0 lands in the root itself.
  EXPECT_FALSE(reads<Probe<uint32_t>>(mutate(16 + 16, -32)));  // items overlap text
  EXPECT_FALSE(reads<Probe<uint32_t>>(mutate(16 + 16, -22)));  // misaligned items
  EXPECT_FALSE(reads<Probe<uint32_t>>(mutate(16 + 16, 0)));    // items inside the root
  // Three items starting at 8 need 12 bytes, which ends at 20, past the root start at 16.
  EXPECT_FALSE(reads<Probe<uint32_t>>(mutate(16 + 24, 3)));    // items run into the root
  EXPECT_FALSE(reads<Probe<uint32_t>>(mutate(16 + 8, 9)));     // text runs into items
  EXPECT_FALSE(reads<Probe<uint32_t>>(mutate(16 + 24, INT64_MAX / 4 + 1)));  // count × 4 overflows
  EXPECT_FALSE(reads<Probe<uint32_t>>(mutate(16 + 8, INT64_MIN)));  // a claim of 2^63 bytes
}

TEST(ArchiveRoot, ShortOrMisalignedRootIsRejected) {
  EXPECT_FALSE(reads<Probe<Rec>>(Bytes(31, 0)));
  Bytes b = write(Probe<Rec>{});
  // The root is taken as the last 32 bytes, so the extra leading byte moves it to position 1,
  // which is not 8-aligned.
  b.insert(b.begin(), 0);  // 33 bytes: root at 1
  auto r = archive::read_archive<Probe<Rec>>(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kFailure);
}

TEST(ArchiveRoot, BadBoolIsRejected) {
  Probe<Entry> p;
  p.items = {Entry{"e", {}, true}};
  Bytes b = write(p);
  ASSERT_TRUE(reads<Probe<Entry>>(b));
  b[32] = 2;  // the one Entry sits at 0, its flag at 32
  EXPECT_FALSE(reads<Probe<Entry>>(b));
}

// ---- the failed check, logged at DEBUG ------------------------------------------

struct RejectCase {
  const char* name;
  Bytes (*bytes)();
  bool (*fails)(const Bytes&);
  std::string check;
  // This is the archive offset where the failed check applied, such as the record start or the
  // reference being followed.
  uint64_t position;
};

// Text 0..8, u32 items 8..16, root 16..48; the items' relative pointer at 32.
Bytes probe_with_items_pointer(int64_t rel) {
  Bytes b = write(Probe<uint32_t>{{1, 2, 3, 4, 5, 6, 7, 8}, {10, 20}});
  platform::store_le<int64_t>(b.data() + 32, rel);
  return b;
}

class ArchiveRejection : public testing::TestWithParam<RejectCase> {};

TEST_P(ArchiveRejection, LogsTheFailedCheckAndKeepsTheFixedText) {
  // The DEBUG capture subscriber stays installed for this test's scope and collects the rejection
  // event, whose fields are expected in the order check, position, archive size.
  auto capture = std::make_shared<platform::tracing::CaptureSubscriber>(platform::tracing::Level::Debug);
  platform::tracing::ScopedDefault scoped(capture);
  const Bytes b = GetParam().bytes();
  EXPECT_TRUE(GetParam().fails(b));
  std::vector<platform::tracing::CaptureSubscriber::Record> events = capture->events();
  // Exactly one event means a rejection is logged once, with nothing else logged while reading.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tessra::archive");
  EXPECT_EQ(events[0].message, "archive rejected");
  ASSERT_EQ(events[0].fields.size(), 3u);
  EXPECT_EQ(events[0].fields[0].first, "check");
  EXPECT_EQ(std::get<std::string>(events[0].fields[0].second), GetParam().check);
  EXPECT_EQ(std::get<uint64_t>(events[0].fields[1].second), GetParam().position);
  EXPECT_EQ(std::get<uint64_t>(events[0].fields[2].second), b.size());
}

template <class Root>
bool fails_with_fixed_text(const Bytes& b) {
  auto r = archive::read_archive<Root>(b);
  // A failed read counts only when its error is the fixed text, which keeps the detail in the log
  // alone.
  return !r && r.error().to_string() == kFailure;
}

// The expected positions are 0 for the short archive and 1 for the shifted root. They are 32 for
// the items reference whose offset -40 would reach -8, and 32 again for the Entry's flag byte.
INSTANTIATE_TEST_SUITE_P(
    Archive, ArchiveRejection,
    testing::Values(
        RejectCase{"Short", [] { return Bytes(31, 0); }, &fails_with_fixed_text<Probe<Rec>>,
                   "archive shorter than its root record", 0},
        RejectCase{"MisalignedRoot",
                   [] {
                     Bytes b = write(Probe<Rec>{});
                     b.insert(b.begin(), 0);
                     return b;
                   },
                   &fails_with_fixed_text<Probe<Rec>>, "root record misaligned", 1},
        RejectCase{"Overlap", [] { return probe_with_items_pointer(-32); }, &fails_with_fixed_text<Probe<uint32_t>>,
                   "referred data overlaps earlier data or does not lie before its reference", 32},
        RejectCase{"Misaligned", [] { return probe_with_items_pointer(-22); }, &fails_with_fixed_text<Probe<uint32_t>>,
                   "referred data misaligned", 32},
        RejectCase{"BeforeStart", [] { return probe_with_items_pointer(-40); }, &fails_with_fixed_text<Probe<uint32_t>>,
                   "reference points before the archive", 32},
        RejectCase{"BadBool",
                   [] {
                     Bytes b = write(Probe<Entry>{{}, {Entry{"e", {}, true}}});
                     b[32] = 2;
                     return b;
                   },
                   &fails_with_fixed_text<Probe<Entry>>, "bool byte neither 0 nor 1", 32},
        RejectCase{"BadUtf8",
                   [] {
                     Bytes b = write(Probe<Entry>{{}, {Entry{"e", {}, true}}});
                     b[0] = 0xC3;  // the inline name: a lead byte without its continuation
                     return b;
                   },
                   &fails_with_fixed_text<Probe<Entry>>, "inline string not valid UTF-8", 0}),
    [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// ---- trailer --------------------------------------------------------------------

TEST(ArchiveTrailer, WriteAndLocate) {
  // The three texts supply the detail after "invalid footer: " for a buffer too short for a
  // footer, a wrong magic, and a size the buffer cannot hold.
  const archive::TrailerTexts texts{"short", "magic", "size"};
  auto out = archive::write_with_trailer(std::string("hello"), "ABCD");
  ASSERT_TRUE(out);
  // The output is 16 bytes of inline string, then an 8-byte word holding the archive length 16,
  // then the 4-byte magic.
  ASSERT_EQ(out->size(), 28u);
  EXPECT_EQ(platform::load_le<uint64_t>(out->data() + 16), 16u);
  EXPECT_EQ(std::string(out->end() - 4, out->end()), "ABCD");
  auto back = archive::read_with_trailer<std::string>(*out, "ABCD", texts);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "hello");

  auto err = [&](const Bytes& b) {
    auto r = archive::locate_archive(b, "ABCD", texts);
    return r ? std::string("ok") : r.error().to_string();
  };
  // Twelve bytes, the size word plus the magic, is the smallest footer, so eleven bytes are short
  // and twelve zero bytes fail on the magic.
  EXPECT_EQ(err(Bytes(11, 0)), "invalid footer: short");
  EXPECT_EQ(err(Bytes(12, 0)), "invalid footer: magic");
  Bytes b = *out;
  // A size of 17 exceeds the 16 bytes that precede the footer.
  platform::store_le<uint64_t>(b.data() + 16, 17);
  EXPECT_EQ(err(b), "invalid footer: size");
  // locate_archive accepts a size of 0.
  platform::store_le<uint64_t>(b.data() + 16, 0);
  EXPECT_EQ(err(b), "ok");
}

}  // namespace
