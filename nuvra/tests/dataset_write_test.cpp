// Dataset writes through a store on the in-memory object store: presence
// check, errors in the store's type, the "wrote chunk" event, and the round
// trip through flush and reopen, writes undone on failure, redefined arrays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "nuvra/src/dataset.hpp"
#include "nuvra/src/meta.hpp"
#include "nuvra/src/schema.hpp"
#include "nuvra/src/store.hpp"
#include "platform/src/ndarray.hpp"
#include "platform/src/object_store.hpp"
#include "platform/src/tracing.hpp"
#include "tessra/src/timestamp.hpp"

namespace os = platform::object_store;
using nuvra::config::Codec;
using nuvra::config::MetaFormat;
using nuvra::dataset::DatasetView;
using nuvra::schema::ArraySchema;
using nuvra::store::Nuvra;
using platform::NdView;
using platform::tracing::CaptureSubscriber;
using platform::tracing::Level;
using platform::tracing::ScopedDefault;
using platform::tracing::Value;
using tessra::layout::FillValue;
using tessra::timestamp::TimestampNs;

namespace {

// The parse result is dereferenced without a check, so callers pass only literal paths known to
// parse, such as "nope/data.tq".
os::ObjectPath P(std::string_view s) { return *os::ObjectPath::parse(s); }

// The view borrows v's buffer through data(), so v must outlive each use of the view. A temporary
// vector, as in view(std::vector<float>{1}, {1}), lives until the end of the full expression, and
// that covers the write call it is passed to.
template <class T>
NdView<T> view(const std::vector<T>& v, std::vector<uint64_t> shape) {
  return NdView<T>{v.data(), std::move(shape)};
}

// Each test gets its own in-memory object store and a store created at its root, so no state
// crosses tests. store is optional so that reopen can put a second handle in its place.
class WriteTest : public testing::Test {
 protected:
  void SetUp() override {
    // A failed creation stops SetUp at this assertion and gtest then skips the test body, so every
    // test may use store without a check.
    auto s = Nuvra::create(mem, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
    ASSERT_TRUE(s.has_value());
    store.emplace(std::move(*s));
  }
  DatasetView create(std::string_view ds) {
    // A failure is only recorded as a non-fatal expectation, so tests pass only names not yet in
    // the store.
    auto v = store->create_dataset(ds);
    EXPECT_TRUE(v.has_value());
    return std::move(*v);
  }
  // Asks the object store directly, not the store's cache, so it shows which objects were really
  // written.
  bool exists(std::string_view path) const { return mem->head(P(path)).has_value(); }
  // A new store handle on the same objects, and a view of `ds` in it.
  std::optional<DatasetView> reopen(std::string_view ds) {
    // The new handle is built from what the object store holds, which is why the tests flush
    // before calling this.
    auto again = Nuvra::open(mem, os::ObjectPath());
    EXPECT_TRUE(again.has_value()) << again.error().fmt();
    if (!again) return std::nullopt;
    // emplace destroys the old handle first, so every later call on store, flush included, goes
    // through the reopened one.
    store.emplace(std::move(*again));
    // Gives nullopt when the dataset does not open; callers check this with ASSERT_TRUE before
    // dereferencing.
    auto v = store->open_dataset(ds);
    EXPECT_TRUE(v.has_value());
    return v ? std::optional<DatasetView>(std::move(*v)) : std::nullopt;
  }

  template <class T>
  std::vector<T> read(const DatasetView& v, std::string_view array) {
    // An empty start and an empty shape read the whole array, as the comparisons with full-length
    // vectors show, for example the 20 values of a 5 by 4 array.
    auto r = v.read_array<T>(array, {}, {});
    EXPECT_TRUE(r.has_value()) << r.error().fmt();
    // The result has two layers, a failure and an empty inner value. Both give an empty vector, so
    // the comparison that follows fails and nothing empty is dereferenced.
    return r && *r ? (**r)->to_vec() : std::vector<T>{};
  }

  // Shared by every handle the fixture makes, so reopened handles and exists() see the same
  // objects.
  std::shared_ptr<os::InMemory> mem = os::InMemory::create();
  std::optional<Nuvra> store;
};

// A write to a name that no define_array declared fails with the store's own not-found message. It
// leaves neither a cache entry nor a data file behind.
TEST_F(WriteTest, UndeclaredArrayTouchesNoFile) {
  auto v = create("ds");
  auto r = v.write_array<float>("nope", {0}, view(std::vector<float>{1}, {1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "array not found: nope");
  EXPECT_EQ(store->cache()->find("nope"), nullptr);
  // Array data lives under "<array>/data.tq" at the store root, the same object the metadata-only
  // test checks below.
  EXPECT_FALSE(exists("nope/data.tq"));

  // A view whose dataset is gone reports the array, not the dataset.
  ASSERT_TRUE(v.define_array<float>("a", {"x"}, {4}, std::nullopt, std::nullopt));
  // v is kept after its dataset is deleted, so the next write goes through a view whose dataset no
  // longer exists, although "a" was defined.
  ASSERT_TRUE(store->delete_dataset("ds"));
  auto gone = v.write_array<float>("a", {0}, view(std::vector<float>{1}, {1}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().fmt(), "array not found: a");
}

// Errors from the array layer come back as the store's format variant with the inner message kept
// whole. Neither failure emits "wrote chunk", and the array's lock is free afterwards.
TEST_F(WriteTest, FormatErrorsAreWrappedAndReleaseTheLock) {
  auto v = create("ds");
  // Ten elements on one axis in chunks of four, so a write region must end at or before 10.
  ASSERT_TRUE(v.define_array<double>("a", {"x"}, {10}, std::vector<uint64_t>{4}, std::nullopt));
  auto sub = std::make_shared<CaptureSubscriber>(Level::Trace, "nuvra::dataset");
  ScopedDefault guard(sub);

  // Twelve elements from offset 0 go past the size; the message reports the half-open region [0,
  // 12) against size 10.
  const std::vector<double> twelve(12, 1.0);
  auto bounds = v.write_array<double>("a", {0}, view(twelve, {12}));
  ASSERT_FALSE(bounds);
  EXPECT_EQ(bounds.error().fmt(),
            "array format error: invalid footer: write region [0, 12) exceeds array size 10 on axis 0");
  // The element type is checked against the declared Float64, and the message names both types.
  auto type = v.write_array<float>("a", {0}, view(std::vector<float>{1}, {1}));
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().fmt(), "array format error: dtype mismatch: expected Float64, got Float32");
  // The subscriber listens from Trace, below the event's Debug level, so a missing event cannot be
  // due to level filtering.
  for (const auto& e : sub->events()) EXPECT_NE(e.message, "wrote chunk");
  // The lock is free again.
  auto lock = store->cache()->find("a")->opened();
  ASSERT_TRUE(lock);
  EXPECT_TRUE((*lock)->try_write());
}

TEST_F(WriteTest, ArrayFileMissingTheDatasetNamesTheDataset) {
  // Declared in the metadata only: the first use creates the array file,
  // which stays although the write fails.
  auto v = create("ds");
  // The dataset's entry gains array "b" without define_array, so the array layer never learns of
  // dataset "ds". It reports the dataset by name, wrapped as a format error.
  store->meta()->with([&](nuvra::meta::StoreMeta& m) {
    m.datasets.find("ds")->arrays.insert_or_assign(
        "b", ArraySchema{tessra::dtype::Tag::Int32, {4}, {4}, {"x"}, Codec::Lz4});
  });
  auto r = v.write_array<int32_t>("b", {0}, view(std::vector<int32_t>{1}, {1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "array format error: array not found: ds");
  // The data file created on first use is not removed when the write fails.
  EXPECT_TRUE(exists("b/data.tq"));
  ASSERT_NE(store->cache()->find("b"), nullptr);
  // The cache entry takes its codec from the schema, Lz4, not the Zstd given when the store was
  // created.
  EXPECT_EQ(store->cache()->find("b")->codec(), Codec::Lz4);
}

// A single write gives exactly one Debug "wrote chunk" event from target "nuvra::dataset", inside
// one "write_array" span, with its fields in a fixed order.
TEST_F(WriteTest, OneEventPerWriteWithItsFields) {
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<std::string>("s", {"x", "y"}, {4, 6}, std::vector<uint64_t>{2, 2}, std::nullopt));
  auto sub = std::make_shared<CaptureSubscriber>(Level::Trace, "nuvra::dataset");
  ScopedDefault guard(sub);
  const std::vector<std::string> data{"a", "bb", "", "dddd", "e", "f"};
  // The 2 by 3 region at [1, 1] covers rows 1 to 2 and columns 1 to 3. With 2 by 2 chunks it
  // touches chunk rows 0 and 1 and chunk columns 0 and 1, four chunks in all, yet one event is
  // expected.
  ASSERT_TRUE(v.write_array<std::string>("s", {1, 1}, view(data, {2, 3})));

  std::vector<CaptureSubscriber::Record> wrote;
  for (auto& e : sub->events()) {
    if (e.message == "wrote chunk") wrote.push_back(e);
  }
  ASSERT_EQ(wrote.size(), 1u);
  const auto& ev = wrote[0];
  EXPECT_EQ(ev.level, Level::Debug);
  EXPECT_EQ(ev.target, "nuvra::dataset");
  ASSERT_EQ(ev.fields.size(), 5u);
  EXPECT_EQ(ev.fields[0], (std::pair<std::string, Value>("array", std::string("s"))));
  EXPECT_EQ(ev.fields[1], (std::pair<std::string, Value>("start", std::string("[1, 1]"))));
  EXPECT_EQ(ev.fields[2], (std::pair<std::string, Value>("shape", std::string("[2, 3]"))));
  // The count ignores string lengths: the six strings hold 9 characters in all, but 6 times 24
  // gives 144.
  EXPECT_EQ(ev.fields[3], (std::pair<std::string, Value>("bytes", uint64_t(144))));  // 24 per string
  // Elapsed time differs from run to run, so only its name and its integer type are checked.
  EXPECT_EQ(ev.fields[4].first, "elapsed_us");
  EXPECT_TRUE(std::holds_alternative<uint64_t>(ev.fields[4].second));
  EXPECT_THAT(ev.spans, testing::ElementsAre("write_array"));

  // The span carries the dataset name and the element count, 2 times 3 = 6, in place of shape and
  // bytes.
  std::vector<CaptureSubscriber::Record> spans;
  for (auto& s : sub->spans()) {
    if (s.message == "write_array") spans.push_back(s);
  }
  ASSERT_EQ(spans.size(), 1u);
  ASSERT_EQ(spans[0].fields.size(), 4u);
  EXPECT_EQ(spans[0].fields[0], (std::pair<std::string, Value>("array", std::string("s"))));
  EXPECT_EQ(spans[0].fields[1], (std::pair<std::string, Value>("start", std::string("[1, 1]"))));
  EXPECT_EQ(spans[0].fields[2], (std::pair<std::string, Value>("dataset", std::string("ds"))));
  EXPECT_EQ(spans[0].fields[3], (std::pair<std::string, Value>("elems", uint64_t(6))));
}

// The byte count of the event: element count times the element's width.
template <class T>
uint64_t event_bytes(DatasetView& v, const std::string& array, std::vector<uint64_t> shape,
                     std::vector<uint64_t> extents) {
  // array_codec serves as an existence check. A name that is already defined is written again as
  // it is, which is how the last f64 case reuses the 2 by 3 array from the earlier call.
  if (!v.array_codec(array)) {
    EXPECT_TRUE(v.define_array<T>(array, std::vector<std::string>(shape.size(), "x"), shape, std::nullopt,
                                  std::nullopt));
  }
  // The element count is the product of the extents: {} gives 1, a single element, and {2, 0}
  // gives 0.
  uint64_t n = 1;
  for (uint64_t e : extents) n *= e;
  const std::vector<T> data(n);
  // Debug is the event's own level, so this is the lowest level at which the event is still
  // recorded.
  auto sub = std::make_shared<CaptureSubscriber>(Level::Debug, "nuvra::dataset");
  ScopedDefault guard(sub);
  // Writes at the origin of every axis, with as many start values as there are extents.
  auto r = v.write_array<T>(array, std::vector<uint64_t>(extents.size(), 0), view(data, extents));
  EXPECT_TRUE(r) << r.error().fmt();
  for (auto& e : sub->events()) {
    // fields[3] is "bytes" in the order the single-write test fixes; the first matching event is
    // returned.
    if (e.message == "wrote chunk") return std::get<uint64_t>(e.fields[3].second);
  }
  // Without an event the test fails here, and 0 is returned.
  ADD_FAILURE() << "no event";
  return 0;
}

TEST_F(WriteTest, EventBytesCountTheInMemoryWidth) {
  auto v = create("ds");
  // Six elements each, times the in-memory width of 1, 1, 2, 4, 8 and 8 bytes, give 6, 6, 12, 24,
  // 48 and 48.
  EXPECT_EQ(event_bytes<int8_t>(v, "i8", {2, 3}, {2, 3}), 6u);
  EXPECT_EQ(event_bytes<uint8_t>(v, "u8", {2, 3}, {2, 3}), 6u);
  EXPECT_EQ(event_bytes<int16_t>(v, "i16", {2, 3}, {2, 3}), 12u);
  EXPECT_EQ(event_bytes<float>(v, "f32", {2, 3}, {2, 3}), 24u);
  EXPECT_EQ(event_bytes<double>(v, "f64", {2, 3}, {2, 3}), 48u);
  EXPECT_EQ(event_bytes<TimestampNs>(v, "ts", {2, 3}, {2, 3}), 48u);
  // A string array with no axes holds one element, 24 bytes.
  EXPECT_EQ(event_bytes<std::string>(v, "s0", {}, {}), 24u);
  // An empty region still emits its event, with 0 bytes.
  EXPECT_EQ(event_bytes<std::string>(v, "s1", {2, 3}, {2, 0}), 0u);
  // Reuses the f64 array defined above with shape 2 by 3 and writes a 0 by 3 region into it.
  EXPECT_EQ(event_bytes<double>(v, "f64", {2, 3}, {0, 3}), 0u);
}

// Writes into two datasets that each have an array named temp, plus a string array and a timestamp
// array. The values are checked before the flush and again through a reopened handle.
TEST_F(WriteTest, RoundTripThroughFlushAndReopen) {
  auto v = create("ds");
  auto w = create("other");
  // v's temp has fill -1. w's otherwise identical array has no fill, and its unwritten cells read
  // 0 in want_w.
  ASSERT_TRUE(v.define_array<float>("temp", {"t", "x"}, {5, 4}, std::vector<uint64_t>{2, 3}, FillValue::Float(-1)));
  ASSERT_TRUE(w.define_array<float>("temp", {"t", "x"}, {5, 4}, std::vector<uint64_t>{2, 3}, std::nullopt));
  ASSERT_TRUE(v.define_array<std::string>("name", {"x"}, {3}, std::nullopt, std::nullopt));
  ASSERT_TRUE(v.define_array<TimestampNs>("when", {"x"}, {3}, std::vector<uint64_t>{2}, FillValue::Int(9)));

  // The flat row-major index is row times 4 plus column, so the 2 by 3 region at [1, 1] lands on
  // indices 5 to 7 and 9 to 11, the only values in want_v that are not -1.
  ASSERT_TRUE(v.write_array<float>("temp", {1, 1}, view(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3})));
  // Row 4 of w maps to flat indices 16 to 19.
  ASSERT_TRUE(w.write_array<float>("temp", {4, 0}, view(std::vector<float>{7, 8, 9, 10}, {1, 4})));
  // Cell 0 of name is never written and has no fill, so it reads back as an empty string.
  ASSERT_TRUE(v.write_array<std::string>("name", {1}, view(std::vector<std::string>{"β", "c"}, {2})));
  // Only cell 2 is written; cells 0 and 1 keep the fill 9.
  ASSERT_TRUE(v.write_array<TimestampNs>("when", {2}, view(std::vector<TimestampNs>{TimestampNs(-5)}, {1})));

  const std::vector<float> want_v{-1, -1, -1, -1, -1, 1, 2, 3, -1, 4, 5, 6, -1, -1, -1, -1, -1, -1, -1, -1};
  const std::vector<float> want_w{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9, 10};
  const std::vector<std::string> want_s{"", "β", "c"};
  const std::vector<TimestampNs> want_t{TimestampNs(9), TimestampNs(9), TimestampNs(-5)};
  EXPECT_EQ(read<float>(v, "temp"), want_v);
  EXPECT_EQ(read<float>(w, "temp"), want_w);
  ASSERT_TRUE(store->flush());

  auto v2 = reopen("ds");
  // Opened through the reopened handle, because reopen replaced store. The two temp arrays must
  // read back apart.
  auto w2 = store->open_dataset("other");
  ASSERT_TRUE(v2 && w2);
  EXPECT_EQ(read<float>(*v2, "temp"), want_v);
  EXPECT_EQ(read<float>(*w2, "temp"), want_w);
  EXPECT_EQ(read<std::string>(*v2, "name"), want_s);
  EXPECT_EQ(read<TimestampNs>(*v2, "when"), want_t);
}

// Restores the file-size limit and the SIGXFSZ disposition on scope exit.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored first, so under POSIX a write past the limit fails with an error instead of
  // ending the process.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    // Only the soft limit changes. The hard limit copied from old_ stays as it was, so the
    // destructor can raise the soft limit again.
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    // ok_ is false when setrlimit refuses; the test asserts it before relying on the limit.
    ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    // Restores in reverse order: the limit first, then the signal disposition.
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

TEST_F(WriteTest, WriteThatRunsOutOfSpaceIsUndone) {
  // Ten 1 MiB chunks that do not compress; the write buffer's temporary file
  // may grow to 2 MiB only, so its first 8 MiB block cannot be written.
  constexpr uint64_t kRow = 262144;
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<float>("a", {"t", "x"}, {10, kRow}, std::vector<uint64_t>{1, kRow}, std::nullopt));
  const std::vector<float> old(10 * kRow, 1.5f);
  // The old contents, all 1.5, are flushed so that the failed write has a persisted state to
  // return to.
  ASSERT_TRUE(v.write_array<float>("a", {0, 0}, view(old, {10, kRow})));
  ASSERT_TRUE(store->flush());

  std::vector<float> noise(10 * kRow);
  // The fixed seed makes the noise the same in every run.
  uint32_t x = 12345;
  for (float& f : noise) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(x) / 7.0f;
  }
  {
    // 2 << 20 is 2 MiB. The limit holds only within this block.
    FileSizeLimit limit(2 << 20);
    ASSERT_TRUE(limit.ok());
    auto r = v.write_array<float>("a", {0, 0}, view(noise, {10, kRow}));
    ASSERT_FALSE(r);
    // The failure arrives as a format error wrapping an I/O error. Only the prefix is checked,
    // because the rest of the text comes from the system.
    EXPECT_TRUE(r.error().fmt().starts_with("array format error: I/O error: ")) << r.error().fmt();
    // Read while the limit still holds: the failed write left no visible change in this handle.
    EXPECT_EQ(read<float>(v, "a"), old);
  }
  // The second flush and the reopen show that nothing of the undone write reaches the object
  // store.
  ASSERT_TRUE(store->flush());
  auto v2 = reopen("ds");
  ASSERT_TRUE(v2);
  EXPECT_EQ(read<float>(*v2, "a"), old);
}

// A partial write into an array deleted and defined again: the cells it does
// not cover hold the new definition's fill, never the old array's data,
// whatever was flushed in between and whatever the new geometry.
struct RedefineCase {
  const char* label;
  bool flush_old;     // flush after the old array's write
  bool flush_delete;  // flush after the deletion
  bool as_double;     // defined again as Float64 instead of Int32
  uint64_t chunk;     // chunk extent of the new definition (old: 4)
};

// gtest prints a parameter through this function, so failures name the case by its label.
void PrintTo(const RedefineCase& c, std::ostream* os) { *os << c.label; }

class RedefinedWrite : public WriteTest, public testing::WithParamInterface<RedefineCase> {
 protected:
  template <class T>
  void check(DatasetView& v, const RedefineCase& c) {
    // Shape 8 with the case's chunk extent, and a fill of -1 of the kind that matches T.
    ASSERT_TRUE(v.define_array<T>("a", {"x"}, {8}, std::vector<uint64_t>{c.chunk},
                                  std::is_same_v<T, double> ? FillValue::Float(-1) : FillValue::Int(-1)));
    // Writes 50 and 60 into cells 1 and 2. With chunk 4, cells 0 and 3 share their chunk; with
    // chunk 3, cell 0 does.
    ASSERT_TRUE(v.write_array<T>("a", {1}, view(std::vector<T>{50, 60}, {2})));
    // Cells 0 and 3 to 7 must read -1, never the old array's 1, 4, 5, 6, 7 or 8.
    const std::vector<T> want{-1, 50, 60, -1, -1, -1, -1, -1};
    EXPECT_EQ(read<T>(v, "a"), want);
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(read<T>(v, "a"), want);
    auto v2 = reopen("ds");
    ASSERT_TRUE(v2);
    EXPECT_EQ(read<T>(*v2, "a"), want);
    // A second partial write into the chunk written before the flush.
    ASSERT_TRUE(v2->write_array<T>("a", {7}, view(std::vector<T>{70}, {1})));
    std::vector<T> more = want;
    more[7] = 70;
    EXPECT_EQ(read<T>(*v2, "a"), more);
  }
};

TEST_P(RedefinedWrite, UncoveredCellsHoldTheNewFill) {
  const RedefineCase& c = GetParam();
  auto v = create("ds");
  // The old array is Int32 with shape 8, chunk 4 and fill 0, and every cell is written with 1 to
  // 8.
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {8}, std::vector<uint64_t>{4}, FillValue::Int(0)));
  ASSERT_TRUE(v.write_array<int32_t>("a", {0}, view(std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}, {8})));
  // flush_old and flush_delete choose which of the old write and the deletion are flushed before
  // the new definition. With both false, everything stays unflushed.
  if (c.flush_old) { ASSERT_TRUE(store->flush()); }
  ASSERT_TRUE(v.delete_array("a"));
  if (c.flush_delete) { ASSERT_TRUE(store->flush()); }
  if (c.as_double) {
    check<double>(v, c);
  } else {
    check<int32_t>(v, c);
  }
}

// Eight combinations of flushing, new chunk extent and new element type. Each instance is named by
// its label.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedefinedWrite,
    testing::Values(RedefineCase{"AllInOneDelta", false, false, false, 4},
                    RedefineCase{"OldFlushed", true, false, false, 4},
                    RedefineCase{"DeletionFlushed", true, true, false, 4},
                    RedefineCase{"OldAndDeletionInOneFlush", false, true, false, 4},
                    RedefineCase{"OtherChunkShapeInOneDelta", false, false, false, 3},
                    RedefineCase{"OtherChunkShapeOldFlushed", true, false, false, 3},
                    RedefineCase{"OtherTypeInOneDelta", false, false, true, 4},
                    RedefineCase{"OtherTypeDeletionFlushed", true, true, true, 4}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
