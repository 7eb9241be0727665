// Two handles on one array file: after one compacts it (a new base, its
// sidecars gone), the other, opened before, reads either its own values or a
// clear conflict error, never another object's bytes; and a layer opened
// later on the new base over the first handle's cache never gets the old
// object's cached blocks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/src/object_store.hpp"
#include "platform/testing/forwarding_store.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/codec.hpp"
#include "tessra/src/file.hpp"

namespace {

namespace os = platform::object_store;
using tessra::file::ArrayFile;
using tessra::file::ArrayFileConfig;
using tessra::layout::FillValue;

constexpr const char* kBase = "a/data.tq";
constexpr uint32_t kChunks = 8;  // chunks of 8 doubles, 4 to a block: 2 blocks per array
constexpr uint32_t kChunkLen = 8;

struct Row {
  std::string name;
  bool local;
  // Every dataset holds one value throughout: the blocks of all of them, old
  // and new, have one stored length.
  bool constant;
  // The handle keeps 1 MiB slabs of what it read (the old base's bytes).
  bool slabs;
};

void PrintTo(const Row& r, std::ostream* out) { *out << r.name; }

// Dataset `value`'s chunk `c`: constant, or varying with the position.
std::vector<double> chunk_values(double value, uint32_t c, bool constant) {
  std::vector<double> v(kChunkLen, value);
  if (!constant) {
    for (uint32_t i = 0; i < kChunkLen; ++i) v[i] = value * 1000 + c * 37 + i * i * 0.5;
  }
  return v;
}

std::vector<double> dataset(double value, bool constant) {
  std::vector<double> all;
  for (uint32_t c = 0; c < kChunks; ++c) {
    auto v = chunk_values(value, c, constant);
    all.insert(all.end(), v.begin(), v.end());
  }
  return all;
}

class ReplacedObject : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (GetParam().local) {
      auto s = os::LocalFileSystem::open(dir.path());
      ASSERT_TRUE(s) << s.error().to_string();
      store = *s;
    } else {
      store = os::InMemory::create();
    }
  }

  ArrayFileConfig config(std::shared_ptr<tessra::delta::cache::DeltaCache> shared = nullptr) const {
    ArrayFileConfig c;
    c.codec = std::make_shared<tessra::codec::ZstdCodec>(3);
    c.block_size = 256;
    c.io_cache_bytes = GetParam().slabs ? tessra::file::kDefaultIoCacheBytes : 0;
    c.shared_cache = std::move(shared);
    return c;
  }
  ArrayFile open(std::shared_ptr<tessra::delta::cache::DeltaCache> shared = nullptr) const {
    auto f = ArrayFile::open(store, kBase, config(std::move(shared)));
    EXPECT_TRUE(f) << f.error().to_string();
    return std::move(*f);
  }

  void define(ArrayFile& f, const std::string& name) {
    auto r = f.define_array<double>(name, {"t"}, {kChunks * kChunkLen}, std::vector<uint64_t>{kChunkLen},
                                    FillValue::Float(-1));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void write(ArrayFile& f, const std::string& name, double value) {
    for (uint32_t c = 0; c < kChunks; ++c) {
      auto bytes = tessra::array::ArrayElement<double>::encode_chunk(chunk_values(value, c, GetParam().constant));
      ASSERT_TRUE(bytes);
      auto r = f.write_chunk_raw(name, {c}, *bytes);
      ASSERT_TRUE(r) << r.error().to_string();
    }
  }
  static void ok(const tessra::error::Result<void>& r) { ASSERT_TRUE(r) << r.error().to_string(); }

  static tessra::error::Result<std::vector<double>> read(const ArrayFile& f, const std::string& name) {
    auto r = f.read_array<double>(name, {0}, {kChunks * kChunkLen});
    if (!r) return std::unexpected(r.error());
    return (*r)->to_vec();
  }

  // The read gave `own`, or failed as a read of a replaced object.
  void own_or_replaced(const tessra::error::Result<std::vector<double>>& got, const std::vector<double>& own,
                       const std::string& what) {
    if (got) {
      EXPECT_EQ(*got, own) << what << ": another object's values";
      return;
    }
    expect_replaced(got, what);
  }
  static void expect_replaced(const tessra::error::Result<std::vector<double>>& got, const std::string& what) {
    ASSERT_FALSE(got) << what << ": read values";
    EXPECT_TRUE(got.error().is_conflict()) << what << ": " << got.error().to_string();
    const std::string text = got.error().to_string();
    EXPECT_NE(text.find(" was compacted or replaced by another handle since this handle opened it; reopen the store"),
              std::string::npos)
        << what << ": " << text;
    EXPECT_NE(text.find("a/data."), std::string::npos) << what << ": " << text;
  }

  platform::testing::TempDir dir;
  std::shared_ptr<os::ObjectStore> store;
};

// x and y in a compacted base, z in sidecar 1; handle A opens that and
// reads x; handle B overwrites all three, flushes and compacts.
TEST_P(ReplacedObject, HandleOpenedBeforeACompactionNeverReadsTheNewObjects) {
  const bool constant = GetParam().constant;
  {
    auto made = ArrayFile::create(store, kBase, config());
    ASSERT_TRUE(made) << made.error().to_string();
    ArrayFile& c = *made;
    define(c, "x");
    define(c, "y");
    write(c, "x", 1);
    write(c, "y", 2);
    ok(c.flush());
    ok(c.compact());
    define(c, "z");
    write(c, "z", 5);
    ok(c.flush());
  }
  ArrayFile a = open();
  ASSERT_EQ(a.layers().size(), 2u);
  ASSERT_EQ(read(a, "x").value(), dataset(1, constant));  // x's blocks now cached

  ArrayFile b = open();
  write(b, "x", 3);
  write(b, "y", 4);
  write(b, "z", 6);
  ok(b.flush());
  ok(b.compact());
  ASSERT_EQ(b.layers().size(), 1u);
  EXPECT_TRUE(store->head(os::ObjectPath::parse("a/data.1.tq").value()).error().is_not_found());
  if (constant) {
    // Every block of the new base has the length of the old ones: read
    // through the old footer, they would decode to other values.
    const auto& old_blocks = a.layers()[0].footer().blocks;
    const auto& new_blocks = b.layers()[0].footer().blocks;
    ASSERT_FALSE(old_blocks.empty());
    for (const auto& blk : new_blocks) EXPECT_EQ(blk.stored_len, old_blocks[0].stored_len);
  }

  own_or_replaced(read(a, "x"), dataset(1, constant), "x (cached)");
  own_or_replaced(read(a, "y"), dataset(2, constant), "y (in the replaced base)");
  if (!GetParam().slabs) {
    // Nothing of y is cached: only the store can answer, and it holds another object.
    expect_replaced(read(a, "y"), "y without slabs");
  }
  expect_replaced(read(a, "z"), "z (in the deleted sidecar)");
  EXPECT_EQ(read(b, "z").value(), dataset(6, constant));

  // A handle opened now over A's cache reads the new base, not what A cached
  // of the old one; A, opened before, still never gets the new values.
  ArrayFile a2 = open(a.cache());
  EXPECT_EQ(read(a2, "x").value(), dataset(3, constant));
  EXPECT_EQ(read(a2, "y").value(), dataset(4, constant));
  own_or_replaced(read(a, "x"), dataset(1, constant), "x after a newer layer filled the cache");
  own_or_replaced(read(a, "y"), dataset(2, constant), "y after a newer layer filled the cache");
}

// The handle that compacted reads its own new base through its cache.
TEST_P(ReplacedObject, CompactingHandleReadsItsNewBase) {
  const bool constant = GetParam().constant;
  auto made = ArrayFile::create(store, kBase, config());
  ASSERT_TRUE(made) << made.error().to_string();
  ArrayFile& c = *made;
  define(c, "x");
  write(c, "x", 1);
  ok(c.flush());
  ASSERT_EQ(read(c, "x").value(), dataset(1, constant));
  write(c, "x", 2);
  ok(c.flush());
  ok(c.compact());
  EXPECT_EQ(read(c, "x").value(), dataset(2, constant));
  write(c, "x", 3);
  ok(c.flush());
  ok(c.compact());
  EXPECT_EQ(read(c, "x").value(), dataset(3, constant));
  EXPECT_EQ(read(open(), "x").value(), dataset(3, constant));
}

const Row kRows[] = {
    {"LocalVaried", true, false, false},       {"LocalConstant", true, true, false},
    {"LocalConstantSlabs", true, true, true},  {"InMemoryVaried", false, false, false},
    {"InMemoryConstant", false, true, false},  {"InMemoryVariedSlabs", false, false, true},
};

// A store whose listings name a sidecar that is not there, as one deleted
// by a compaction between the listing and the read would be; counts lists.
class PhantomSidecar final : public platform::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  os::Result<std::vector<os::ObjectMeta>> list(const os::ObjectPath& p) const override {
    ++lists;
    auto r = ForwardingStore::list(p);
    if (r && p.as_string() == "a") r->push_back(os::ObjectMeta{os::ObjectPath::parse("a/data.9.tq").value(), 100});
    return r;
  }
  std::string describe() const override { return "PhantomSidecar"; }
  mutable int lists = 0;
};

// Every attempt finds a listed sidecar gone: the open gives up after
// kOpenAttempts with a conflict naming the file and saying to reopen.
TEST(OpenAgainstCompaction, ListedSidecarGoneEveryTimeIsAConflictAfterTheLastAttempt) {
  auto mem = os::InMemory::create();
  {
    auto made = ArrayFile::create(mem, kBase, ArrayFileConfig{});
    ASSERT_TRUE(made) << made.error().to_string();
  }
  auto phantom = std::make_shared<PhantomSidecar>(mem);
  auto f = ArrayFile::open(phantom, kBase, ArrayFileConfig{});
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is_conflict()) << f.error().to_string();
  EXPECT_EQ(f.error().to_string(),
            "storage error: a/data.tq was compacted or replaced by another handle while this handle opened it "
            "(a/data.9.tq is gone); reopen the store");
  EXPECT_EQ(phantom->lists, ArrayFile::kOpenAttempts);
}

INSTANTIATE_TEST_SUITE_P(Stores, ReplacedObject, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return info.param.name; });

}  // namespace
