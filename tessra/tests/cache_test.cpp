/*
 * Tests a thread-safe weighted cache that shares one load among concurrent requests for a key, and
 * the block cache built on it, which reads blocks of stored objects either as exact ranges or,
 * given a slab capacity, through a second cache of whole 1 MiB-aligned slabs. Storages over bytes
 * in memory record the ranges asked for and can fail, answer short, hold reads at a Gate, wait
 * until several reads are in flight, or report a staging directory. Tests line threads up by
 * polling waiters() or read counters with wait_until and only then open the gate, so every request
 * is in place before the load ends. Later groups cover slab boundaries, lengths from storage that
 * do not fit, and zstd blocks read as decoded prefixes.
 */
#include "tessra/src/delta/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zstd.h>

#include "tessra/src/codec.hpp"

namespace {

using platform::Bytes;
using tessra::block::BlockMeta;
using tessra::delta::cache::CacheKeyView;
using tessra::delta::cache::ConcurrentCache;
using tessra::delta::cache::DeltaCache;
using tessra::error::Error;
using tessra::error::Result;

// 2^20 bytes, the slab size the assertions check: every slab read starts at a multiple of this and
// ends at most this far on, or at the object's end.
constexpr uint64_t MiB = 1048576;

// Fills n bytes from seed so that tests can compare exact contents.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The i >> 8 term matters: 13 * 256 is 0 mod 256, so without it byte 256 would equal byte 0.
  // With seed 7, byte 0 is 7 and byte 256 is 7 + 0 + 1 = 8, so a read from the wrong 256-byte run
  // shows up.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return v;
}

// Waits until `cond` holds; the tests use it to line requests up behind a load.
template <class F>
void wait_until(F cond) {
  while (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A gate that a loader waits at until the test opens it.
class Gate {
 public:
  // Sets the flag under the mutex before waking everyone, so a loader that checked the flag but
  // has not yet begun waiting cannot miss the wakeup.
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns at once once the gate is open; the predicate also makes spurious wakeups go back to
  // waiting.
  void pass() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Nothing sets this back to false: one open releases the current waiters and every later pass.
  bool open_ = false;
};

// A Storage over bytes in memory that counts requests and can be told to fail,
// answer short or hold each read at a gate.
class FakeStorage final : public tessra::storage::Storage {
 public:
  explicit FakeStorage(std::vector<uint8_t> content) : content_(std::move(content)) {}

  // The answer is taken before the read waits at its gate, as a read in
  // flight would see the object as it was.
  Result<Bytes> read_range(uint64_t start, uint64_t end) const override {
    // The answer is fixed here, before the counter and the gate, so a test that sees reads_ rise
    // knows the bytes were taken from the content as it was then; PrefixAcrossRewrite and
    // InvalidationDuringLoadStoresNothingStale change the content right after seeing that.
    Result<Bytes> answer = take(start, end);
    // Counts every read, failed ones included, before any wait at the gate.
    reads_++;
    // The gate pointer is read once per request: clearing it with hold_reads(nullptr) frees later
    // reads, while a read already past this load still waits until that gate opens.
    if (Gate* g = gate_.load()) g->pass();
    return answer;
  }
  Result<void> write(Bytes) const override { return tessra::error::fail(Error::storage("read only")); }
  // Counts requests, failed ones too, so a test can check how often the object's size was asked
  // for.
  Result<uint64_t> size() const override {
    sizes_++;
    std::lock_guard l(m_);
    // When set, every size request fails with "no head", which SizeFailureIsWrapped expects to see
    // wrapped.
    if (fail_size_) return tessra::error::fail(Error::storage("no head"));
    return content_.size();
  }
  Result<std::unique_ptr<tessra::storage::MultipartWriter>> write_multipart() const override {
    return tessra::error::fail(Error::storage("read only"));
  }

  // Replaced under the same lock take holds, so a read sees either the old content or the new one
  // whole.
  void set_content(std::vector<uint8_t> c) {
    std::lock_guard l(m_);
    content_ = std::move(c);
  }
  // The next n reads fail with "boom"; later reads succeed again.
  void fail_next_reads(int n) { fail_reads_ = n; }
  void fail_size(bool f) { fail_size_ = f; }
  // Later non-empty answers lose this many bytes from their end.
  void answer_short_by(uint64_t n) { short_by_ = n; }
  // Later reads wait at g until it opens; nullptr stops holding later reads.
  void hold_reads(Gate* g) { gate_ = g; }
  // Every request is recorded in ranges_, failing ones too, so tests see what the cache asked for
  // even when it got nothing.
  Result<Bytes> take(uint64_t start, uint64_t end) const {
    std::lock_guard l(m_);
    ranges_.emplace_back(start, end);
    if (fail_reads_ > 0) {
      fail_reads_--;
      return tessra::error::fail(Error::storage("boom"));
    }
    // Clamps to the content: for 2 MiB + 100 bytes of content and a request [2 MiB, 2 MiB + 200),
    // e becomes 2 MiB + 100 and 100 bytes come back; a start past the end gives an empty answer
    // rather than a read out of bounds.
    uint64_t e = std::min<uint64_t>(end, content_.size());
    uint64_t s = std::min<uint64_t>(start, e);
    // Only an answer at least short_by long is shortened: [10, 110) with short_by 1 returns 99
    // bytes, an empty answer stays empty.
    if (short_by_ > 0 && e - s >= short_by_) e -= short_by_;
    Bytes b = Bytes::copy_from(std::span<const uint8_t>(content_).subspan(s, e - s));
    // Each answer is remembered so is_view_of_read can compare addresses against it later.
    returned_.push_back(b);
    return b;
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges() const {
    std::lock_guard l(m_);
    return ranges_;
  }
  // Whether `b` is a view into one of the byte strings this storage returned.
  bool is_view_of_read(const Bytes& b) const {
    std::lock_guard l(m_);
    for (const Bytes& r : returned_)
      if (b.data() >= r.data() && b.data() + b.size() <= r.data() + r.size()) return true;
    return false;
  }

  // Public and atomic so tests can poll them from their own thread while reads run elsewhere.
  mutable std::atomic<int> reads_{0};
  mutable std::atomic<int> sizes_{0};

 private:
  mutable std::mutex m_;
  std::vector<uint8_t> content_;
  // Every requested [start, end), in request order.
  mutable std::vector<std::pair<uint64_t, uint64_t>> ranges_;
  mutable std::vector<Bytes> returned_;
  // Reads still to fail; take decrements it under m_.
  mutable int fail_reads_ = 0;
  bool fail_size_ = false;
  // Bytes to drop from the end of each answer; 0 answers in full.
  std::atomic<uint64_t> short_by_{0};
  std::atomic<Gate*> gate_{nullptr};
};

// A block stored uncompressed: stored and raw length are both len and there is no codec, so its
// bytes are the object's bytes at [offset, offset + len).
BlockMeta raw_block(uint32_t id, uint64_t offset, uint64_t len) { return BlockMeta{id, offset, len, len, std::nullopt}; }

// No bounds check; every caller passes a range inside v.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, uint64_t off, uint64_t len) {
  return {v.begin() + off, v.begin() + off + len};
}

// ---- the generic cache ----

uint64_t weigh(const Bytes& b) { return b.size(); }

// n bytes that weigh n under weigh, so capacities in the tests below count bytes.
Result<Bytes> value(size_t n) { return Bytes::copy_from(pattern(n, 1)); }

// Eight requests for one key: one runs the loader, held at the gate, and the seven others must
// wait on it instead of loading.
TEST(ConcurrentCache, ConcurrentRequestsShareOneLoad) {
  ConcurrentCache<Bytes> cache(1000, &weigh);
  Gate gate;
  std::atomic<int> loads{0};
  constexpr int kThreads = 8;
  std::vector<Result<Bytes>> results(kThreads, value(0));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      results[t] = cache.get_or_load(CacheKeyView{"p", 1}, [&] {
        loads++;
        gate.pass();
        return value(10);
      });
    });
  }
  // Opens the gate only once all seven other requests are waiting; opening earlier could let a
  // late request find the value already cached, so the test would prove less.
  wait_until([&] { return cache.waiters(CacheKeyView{"p", 1}) == kThreads - 1; });
  gate.open();
  for (auto& th : threads) th.join();
  EXPECT_EQ(loads, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    // Equal data pointers show each request got the one loaded buffer, not a copy.
    EXPECT_EQ(r->data(), results[0]->data());  // the same bytes, not copies
  }
  EXPECT_TRUE(cache.contains(CacheKeyView{"p", 1}));
}

// A failed load's error goes to every waiting request, but it is not cached.
TEST(ConcurrentCache, FailureIsSharedWithWaitersThenReloaded) {
  ConcurrentCache<Bytes> cache(1000, &weigh);
  Gate gate;
  std::atomic<int> loads{0};
  constexpr int kThreads = 4;
  std::vector<Result<Bytes>> results(kThreads, value(0));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      results[t] = cache.get_or_load(CacheKeyView{"p", 1}, [&]() -> Result<Bytes> {
        loads++;
        gate.pass();
        return tessra::error::fail(Error::storage("flaky"));
      });
    });
  }
  // As above: the three other requests wait on the one load before it is let through to fail.
  wait_until([&] { return cache.waiters(CacheKeyView{"p", 1}) == kThreads - 1; });
  gate.open();
  for (auto& th : threads) th.join();
  EXPECT_EQ(loads, 1);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::storage("flaky"));
  }
  // The error left no entry, so the next request runs its loader again.
  EXPECT_FALSE(cache.contains(CacheKeyView{"p", 1}));
  auto again = cache.get_or_load(CacheKeyView{"p", 1}, [&] {
    loads++;
    return value(5);
  });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(cache.entry_count(), 1u);
}

// Capacity 100 with entries weighing 40: a third entry makes 120, over the capacity, so the least
// recently used one must go.
TEST(ConcurrentCache, EvictsLeastRecentlyUsedByWeight) {
  ConcurrentCache<Bytes> cache(100, &weigh);
  int loads = 0;
  auto load = [&](const char* path, size_t n) {
    return cache.get_or_load(CacheKeyView{path, 0}, [&] {
      loads++;
      return value(n);
    });
  };
  ASSERT_TRUE(load("a", 40));
  ASSERT_TRUE(load("b", 40));
  // This hit makes a the most recent, so b, not a, is the one evicted below.
  ASSERT_TRUE(load("a", 40));  // hit: a is now the most recent
  EXPECT_EQ(loads, 2);
  ASSERT_TRUE(load("c", 40));  // evicts b
  // a and c remain: 40 + 40 = 80.
  EXPECT_EQ(cache.weighted_size(), 80u);
  EXPECT_TRUE(cache.contains(CacheKeyView{"a", 0}));
  EXPECT_FALSE(cache.contains(CacheKeyView{"b", 0}));
  EXPECT_TRUE(cache.contains(CacheKeyView{"c", 0}));
  // Heavier than the whole capacity: handed out, not kept, nothing evicted.
  auto big = load("d", 101);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 101u);
  EXPECT_FALSE(cache.contains(CacheKeyView{"d", 0}));
  EXPECT_EQ(cache.entry_count(), 2u);
}

// The path is invalidated while its load is under way; the loaded bytes still go to the request
// but must not be stored.
TEST(ConcurrentCache, LoadInFlightAtInvalidationIsNotStored) {
  ConcurrentCache<Bytes> cache(1000, &weigh);
  Gate gate;
  std::atomic<bool> started{false};
  std::thread t([&] {
    auto r = cache.get_or_load(CacheKeyView{"p", 1}, [&] {
      started = true;
      gate.pass();
      return value(10);  // bytes of the former object
    });
    // The request that ran the load still gets its bytes.
    EXPECT_TRUE(r.has_value());
  });
  wait_until([&] { return started.load(); });
  // Runs after the loader started and before it returns, while the load is in flight.
  cache.invalidate_path("p");
  gate.open();
  t.join();
  EXPECT_FALSE(cache.contains(CacheKeyView{"p", 1}));
  EXPECT_EQ(cache.entry_count(), 0u);
  int loads = 0;
  ASSERT_TRUE(cache.get_or_load(CacheKeyView{"p", 1}, [&] {
    loads++;
    return value(3);
  }));
  // The key was not kept, so this request loads it afresh.
  EXPECT_EQ(loads, 1);
}

// Dropping a path drops its entries only, whatever became of its other
// entries before (evicted, failed, replaced), and its keys load again after.
TEST(ConcurrentCache, InvalidatePathDropsThatPathAfterEvictionsAndFailures) {
  // Capacity 100 and entries of 10, so a few more loads force evictions.
  ConcurrentCache<Bytes> cache(100, &weigh);
  auto load = [&](const char* path, uint64_t index, size_t n) {
    return cache.get_or_load(CacheKeyView{path, index}, [&] { return value(n); });
  };
  // Four entries under a and three under ab: 70 in all.
  for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(load("a", i, 10));
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(load("ab", i, 10));
  // A failed load of a/9: it must leave nothing to drop or count.
  ASSERT_FALSE(cache.get_or_load(CacheKeyView{"a", 9},
                                 []() -> Result<Bytes> { return tessra::error::fail(Error::storage("x")); }));
  // 70 + 45 = 115 is over 100, so at least 15 must go. Only a/0 is checked as gone; the other
  // survivors are recorded rather than assumed.
  ASSERT_TRUE(load("b", 0, 45));  // evicts the oldest of "a"
  // Weight 200 outweighs the capacity of 100; the test expects ab/2 gone after this update.
  cache.update(CacheKeyView{"ab", 2}, *value(200), 200, [](const Bytes&) { return true; });  // outweighs: dropped
  ASSERT_FALSE(cache.contains(CacheKeyView{"a", 0}));
  ASSERT_FALSE(cache.contains(CacheKeyView{"ab", 2}));

  // ab begins with a, so dropping path a must leave ab's entries as they were.
  const CacheKeyView others[] = {{"ab", 0}, {"ab", 1}, {"b", 0}};
  std::vector<bool> kept;
  for (const auto& k : others) kept.push_back(cache.contains(k));
  uint64_t a_entries = 0;
  for (uint64_t i = 0; i < 4; ++i) a_entries += cache.contains(CacheKeyView{"a", i});
  ASSERT_GT(a_entries, 0u);
  const size_t count = cache.entry_count();
  const uint64_t weight = cache.weighted_size();

  cache.invalidate_path("a");
  // A path with no entries changes nothing.
  cache.invalidate_path("nothing");
  // Checks indices up to 9, so evicted, surviving and failed a keys alike must be absent.
  for (uint64_t i = 0; i < 10; ++i) EXPECT_FALSE(cache.contains(CacheKeyView{"a", i})) << i;
  for (size_t i = 0; i < std::size(others); ++i) EXPECT_EQ(cache.contains(others[i]), kept[i]) << i;
  EXPECT_EQ(cache.entry_count(), count - a_entries);
  // The weight falls by exactly 10 per dropped entry, so the cache's total weight matches what it
  // holds.
  EXPECT_EQ(cache.weighted_size(), weight - 10 * a_entries);

  // An evicted key, one that may have survived, and the key whose load failed: each must run its
  // loader once.
  for (uint64_t i : {0, 3, 9}) {
    int loads = 0;
    ASSERT_TRUE(cache.get_or_load(CacheKeyView{"a", i}, [&] {
      loads++;
      return value(5);
    }));
    EXPECT_EQ(loads, 1) << i;
  }
  // Dropping every path must bring both count and weight back to zero.
  for (const char* path : {"a", "ab", "b"}) cache.invalidate_path(path);
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.weighted_size(), 0u);
}

// ---- the block cache ----

struct SlabCase {
  std::string name;
  uint64_t object_size;
  uint64_t offset;
  uint64_t len;
  // Indices of the slabs the load must read, each read once.
  std::set<uint64_t> slabs;  // slab indices read
  // Whether the returned block lies inside a buffer the storage returned rather than in a copy.
  bool view;                 // the block shares a slab's memory
};

class SlabBoundary : public ::testing::TestWithParam<SlabCase> {};

TEST_P(SlabBoundary, ReadsTheSlabsTheBlockTouches) {
  const SlabCase& c = GetParam();
  auto content = pattern(c.object_size, 7);
  FakeStorage storage(content);
  // 256 MiB for blocks and 64 MiB for slabs; a slab capacity above 0 makes the cache read through
  // slabs.
  DeltaCache cache(268435456, 67108864);
  auto r = cache.get_or_load("obj", raw_block(0, c.offset, c.len), storage);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->to_vector(), slice(content, c.offset, c.len));
  std::set<uint64_t> slabs;
  // Every request must be a whole slab: it starts on a MiB boundary and ends at the next boundary
  // or at the object's end, whichever comes first.
  for (auto [s, e] : storage.ranges()) {
    EXPECT_EQ(s % MiB, 0u);
    EXPECT_EQ(e, std::min(c.object_size, s + MiB));  // whole slabs only
    slabs.insert(s / MiB);
  }
  EXPECT_EQ(slabs, c.slabs);
  EXPECT_EQ(storage.reads_, static_cast<int>(c.slabs.size()));
  // A block inside one slab can be a view of that slab; one spanning slabs must be put together,
  // so it is not a view.
  EXPECT_EQ(storage.is_view_of_read(*r), c.view);
}

// crosses_into_slab_1 covers bytes MiB - 6 to MiB + 4, so slabs 0 and 1. short_last_slab reads
// slab 1 of a 1.5 MiB object, ending at the object's end. spans_three_slabs covers MiB - 1 to 2
// MiB + 1, touching slabs 0, 1 and 2 but not the 5-byte slab 3.
INSTANTIATE_TEST_SUITE_P(
    Cache, SlabBoundary,
    ::testing::Values(SlabCase{"crosses_into_slab_1", 3 * MiB, MiB - 6, 10, {0, 1}, false},
                      SlabCase{"inside_slab_2", 3 * MiB, 2 * MiB, 100, {2}, true},
                      SlabCase{"exactly_slab_0", 3 * MiB, 0, MiB, {0}, true},
                      SlabCase{"short_last_slab", 1572864, MiB, 524288, {1}, true},
                      SlabCase{"spans_three_slabs", 3 * MiB + 5, MiB - 1, MiB + 2, {0, 1, 2}, false}),
    [](const auto& info) { return info.param.name; });

// Slab capacity 0: there is no slab level and a block is read as its exact range.
TEST(Cache, WithoutSlabLevelReadsExactlyTheBlock) {
  auto content = pattern(5000, 3);
  FakeStorage storage(content);
  DeltaCache cache(268435456, 0);
  EXPECT_EQ(cache.io_cache(), nullptr);
  auto r = cache.get_or_load("obj", raw_block(4, 1000, 300), storage);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->to_vector(), slice(content, 1000, 300));
  // Exactly the block, [1000, 1300), with no slab rounding.
  EXPECT_EQ(storage.ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{1000, 1300}}));
  // Reading exact ranges never asks for the object's size.
  EXPECT_EQ(storage.sizes_, 0);
  // A present key makes no request, also after other keys were loaded.
  ASSERT_TRUE(cache.get_or_load("obj", raw_block(5, 0, 10), storage));
  ASSERT_TRUE(cache.get_or_load("obj", raw_block(4, 1000, 300), storage));
  // Block 5 made the second read; the repeat of block 4 made none.
  EXPECT_EQ(storage.reads_, 2);
}

TEST(Cache, ConcurrentRequestsForOneBlockReadOnce) {
  auto raw = pattern(70000, 9);
  // A zstd-compressed block, so the test also covers decoding once for all waiters.
  auto stored = tessra::codec::ZstdCodec(3).compress(raw);
  ASSERT_TRUE(stored.has_value());
  auto object = stored->to_vector();
  // 64 zero bytes after the frame make the object longer than the block, whose stored length stays
  // the frame's size.
  object.resize(object.size() + 64, 0);
  const BlockMeta block{0, 0, stored->size(), raw.size(), "zstd"};

  // Runs once reading exact ranges and once through slabs.
  for (uint64_t slab_capacity : {uint64_t{0}, uint64_t{67108864}}) {
    FakeStorage storage(object);
    Gate gate;
    storage.hold_reads(&gate);
    DeltaCache cache(268435456, slab_capacity);
    constexpr int kThreads = 6;
    std::vector<Result<Bytes>> results(kThreads, Bytes());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { results[t] = cache.get_or_load("obj", block, storage); });
    // All other requests wait on the block key before the one storage read is let through.
    wait_until([&] { return cache.block_cache().waiters(CacheKeyView{"obj", 0}) == kThreads - 1; });
    gate.open();
    for (auto& th : threads) th.join();
    // One storage read in both modes: the whole object fits in one slab.
    EXPECT_EQ(storage.reads_, 1);
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->data(), results[0]->data());
    }
    EXPECT_EQ(results[0]->to_vector(), raw);
  }
}

// Two blocks inside slab 0, requested at once: the slab must be read once and shared.
TEST(Cache, BlocksOfOneSlabReadItOnce) {
  auto content = pattern(3 * MiB, 1);
  FakeStorage storage(content);
  Gate gate;
  storage.hold_reads(&gate);
  DeltaCache cache(268435456, 67108864);
  std::thread a([&] { EXPECT_TRUE(cache.get_or_load("obj", raw_block(0, 10, 100), storage)); });
  std::thread b([&] { EXPECT_TRUE(cache.get_or_load("obj", raw_block(1, 500, 100), storage)); });
  // Opens the gate only once the second request waits on the slab that the first request's read is
  // holding.
  wait_until([&] { return cache.io_cache()->slab_cache().waiters(CacheKeyView{"obj", 0}) == 1; });
  gate.open();
  a.join();
  b.join();
  EXPECT_EQ(storage.reads_, 1);
  // One size request for the object, though two blocks were loaded.
  EXPECT_EQ(storage.sizes_, 1);
}

TEST(Cache, FailedLoadIsNotStoredAndReloads) {
  auto content = pattern(4000, 2);
  for (uint64_t slab_capacity : {uint64_t{0}, uint64_t{67108864}}) {
    FakeStorage storage(content);
    DeltaCache cache(268435456, slab_capacity);
    // Only the first read fails; the reload below succeeds.
    storage.fail_next_reads(1);
    auto r = cache.get_or_load("obj", raw_block(0, 100, 50), storage);
    ASSERT_FALSE(r.has_value());
    // Through slabs the storage error is wrapped once more with "io slab load failed"; read
    // directly it comes back as is.
    EXPECT_EQ(r.error().to_string(), slab_capacity == 0 ? "storage error: boom"
                                                        : "storage error: io slab load failed: storage error: boom");
    // cache_load_failed wraps any error as a storage error with the prefix "cache load failed: ".
    EXPECT_EQ(tessra::delta::cache::cache_load_failed(r.error()).to_string(),
              "storage error: cache load failed: " + r.error().to_string());
    auto again = cache.get_or_load("obj", raw_block(0, 100, 50), storage);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->to_vector(), slice(content, 100, 50));
  }
}

// The slab path asks for the object's size; its failure comes back wrapped with "size fetch
// failed".
TEST(Cache, SizeFailureIsWrapped) {
  FakeStorage storage(pattern(4000, 2));
  storage.fail_size(true);
  DeltaCache cache(268435456, 67108864);
  auto r = cache.get_or_load("obj", raw_block(0, 100, 50), storage);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "storage error: size fetch failed: storage error: no head");
}

// The codec named in the block's metadata decides the decoding; "LZ4" is not taken for "lz4".
TEST(Cache, CodecOfTheBlockDecides) {
  auto raw = pattern(3000, 4);
  auto lz4 = tessra::codec::Lz4Codec().compress(raw);
  ASSERT_TRUE(lz4.has_value());
  FakeStorage storage(lz4->to_vector());
  DeltaCache cache(268435456, 67108864);
  auto ok = cache.get_or_load("obj", BlockMeta{0, 0, lz4->size(), raw.size(), "lz4"}, storage);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->to_vector(), raw);
  auto bad = cache.get_or_load("obj", BlockMeta{1, 0, lz4->size(), raw.size(), "LZ4"}, storage);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "codec error: unknown codec: LZ4");
  EXPECT_EQ(tessra::delta::cache::cache_load_failed(bad.error()).to_string(),
            "storage error: cache load failed: codec error: unknown codec: LZ4");
  // A block whose codec is unknown is not stored.
  EXPECT_FALSE(cache.block_cache().contains(CacheKeyView{"obj", 1}));
}

TEST(Cache, EvictedBlockIsReadAgain) {
  FakeStorage storage(pattern(1000, 5));
  // Room for two 100-byte blocks only, and no slab level.
  DeltaCache cache(250, 0);
  // Three blocks weigh 300, over 250, so one must be evicted; the asserts below show block 0 went.
  for (uint32_t id : {0u, 1u, 2u}) ASSERT_TRUE(cache.get_or_load("obj", raw_block(id, id * 100, 100), storage));
  EXPECT_EQ(storage.reads_, 3);
  EXPECT_LE(cache.block_cache().weighted_size(), 250u);
  // Block 2 is still cached: no new read.
  ASSERT_TRUE(cache.get_or_load("obj", raw_block(2, 200, 100), storage));
  EXPECT_EQ(storage.reads_, 3);
  // Block 0 was evicted and is read again.
  ASSERT_TRUE(cache.get_or_load("obj", raw_block(0, 0, 100), storage));
  EXPECT_EQ(storage.reads_, 4);
}

TEST(Cache, RewrittenObjectIsNeverReadStale) {
  for (uint64_t slab_capacity : {uint64_t{0}, uint64_t{67108864}}) {
    // 2 MiB before and MiB + 100 after, so the object's size changes too.
    auto before = pattern(2 * MiB, 1);
    auto after = pattern(MiB + 100, 2);  // another size, too
    FakeStorage storage(before);
    DeltaCache cache(268435456, slab_capacity);
    // Bytes MiB - 10 to MiB + 30 cross from slab 0 into slab 1.
    auto old = cache.get_or_load("a/data.tq", raw_block(0, MiB - 10, 40), storage);
    ASSERT_TRUE(old.has_value());
    // Another object in the same directory, whose entries must survive the invalidation.
    ASSERT_TRUE(cache.get_or_load("a/data.1.tq", raw_block(0, 0, 40), storage));
    storage.set_content(after);
    // After this, nothing of the old object may be served for this path.
    cache.invalidate_path("a/data.tq");
    auto fresh = cache.get_or_load("a/data.tq", raw_block(0, MiB - 10, 40), storage);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    EXPECT_EQ(fresh->to_vector(), slice(after, MiB - 10, 40));
    // Bytes handed out before the rewrite still hold the old content.
    EXPECT_EQ(old->to_vector(), slice(before, MiB - 10, 40));  // held bytes stay valid
    // Other paths keep their entries.
    EXPECT_TRUE(cache.block_cache().contains(CacheKeyView{"a/data.1.tq", 0}));
  }
}

// The object changes and is invalidated while its slab read is held at the gate, after that read
// has taken the old content.
TEST(Cache, InvalidationDuringLoadStoresNothingStale) {
  auto before = pattern(4000, 1);
  FakeStorage storage(before);
  Gate gate;
  storage.hold_reads(&gate);
  DeltaCache cache(268435456, 67108864);
  std::thread t([&] { (void)cache.get_or_load("obj", raw_block(0, 0, 100), storage); });
  // With reads_ at 1 the held read has already taken the old bytes.
  wait_until([&] { return storage.reads_ == 1; });  // the slab read is under way
  storage.set_content(pattern(4000, 9));
  cache.invalidate_path("obj");
  // Later reads, such as the reload below, no longer wait; the held read still waits for the gate
  // it saw.
  storage.hold_reads(nullptr);
  gate.open();
  t.join();
  // Neither the block nor the slab made from the old bytes is kept.
  EXPECT_FALSE(cache.block_cache().contains(CacheKeyView{"obj", 0}));
  EXPECT_FALSE(cache.io_cache()->slab_cache().contains(CacheKeyView{"obj", 0}));
  auto fresh = cache.get_or_load("obj", raw_block(0, 0, 100), storage);
  ASSERT_TRUE(fresh.has_value());
  // The reload reads the new content.
  EXPECT_EQ(fresh->to_vector(), slice(pattern(4000, 9), 0, 100));
}

// ---- the slabs of one range side by side ----

// Bytes in memory, read only; reads at offsets in `failing` fail.
class MemoryStorage : public tessra::storage::Storage {
 public:
  // Reads whose start is in failing fail; everything else comes from content.
  MemoryStorage(std::vector<uint8_t> content, std::set<uint64_t> failing)
      : content_(std::move(content)), failing_(std::move(failing)) {}
  Result<void> write(Bytes) const override { return tessra::error::fail(Error::storage("read only")); }
  Result<uint64_t> size() const override { return content_.size(); }
  Result<std::unique_ptr<tessra::storage::MultipartWriter>> write_multipart() const override {
    return tessra::error::fail(Error::storage("read only"));
  }

 protected:
  // Serves exact ranges with no clamping; a read's start decides failure, so with whole-slab reads
  // a failing offset names one slab.
  Result<Bytes> serve(uint64_t start, uint64_t end) const {
    if (failing_.contains(start)) return tessra::error::fail(Error::storage("boom at " + std::to_string(start)));
    return Bytes::copy_from(std::span<const uint8_t>(content_).subspan(start, end - start));
  }

 private:
  std::vector<uint8_t> content_;
  const std::set<uint64_t> failing_;
};

// A storage over bytes in memory whose reads wait until `want` of them are in
// flight at once, or fail after a bound instead of hanging. Reads at offsets
// in `failing` fail once the latch has opened.
class LatchStorage final : public MemoryStorage {
 public:
  // want is how many reads must be in flight before any of them may go on.
  LatchStorage(std::vector<uint8_t> content, int want, std::set<uint64_t> failing = {})
      : MemoryStorage(std::move(content), std::move(failing)), want_(want) {}

  Result<Bytes> read_range(uint64_t start, uint64_t end) const override {
    std::unique_lock l(m_);
    ranges_.emplace_back(start, end);
    // peak_ keeps the most reads ever in flight at once.
    peak_ = std::max(peak_, ++in_flight_);
    // Once open, the latch stays open for good: reads after that pass without waiting.
    if (in_flight_ >= want_) open_ = true;
    cv_.notify_all();
    // The 20-second bound turns reads made one after another into a failure instead of a hang:
    // with want at 2, a lone first read would time out.
    const bool opened = cv_.wait_for(l, std::chrono::seconds(20), [&] { return open_; });
    --in_flight_;
    // A read that timed out fails, and the load with it.
    if (!opened) return tessra::error::fail(Error::storage("latch timed out"));
    return serve(start, end);
  }

  int peak() const {
    std::lock_guard l(m_);
    return peak_;
  }
  // A multiset, so a slab read twice shows up twice.
  std::multiset<uint64_t> starts() const {
    std::lock_guard l(m_);
    std::multiset<uint64_t> out;
    for (auto [s, e] : ranges_) out.insert(s);
    return out;
  }
  // Clears the record only; the latch stays open, so later reads do not wait.
  void forget() {
    std::lock_guard l(m_);
    ranges_.clear();
  }

 private:
  const int want_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::pair<uint64_t, uint64_t>> ranges_;
  mutable int in_flight_ = 0, peak_ = 0;
  mutable bool open_ = false;
};

struct Overlap {
  std::string name;
  // The block covers this many whole slabs from offset 0.
  uint64_t slabs;  // the block covers this many whole slabs
  // Reads that must be in flight at once for the latch to open.
  int in_flight;   // requests that must be in flight at once
};

class SlabsInFlight : public ::testing::TestWithParam<Overlap> {};

// Every read waits until the expected number are in flight: a range read one
// slab after another fails at the latch's bound.
TEST_P(SlabsInFlight, SlabsOfOneBlockAreRequestedAtOnce) {
  const Overlap& c = GetParam();
  auto content = pattern(c.slabs * MiB, 5);
  LatchStorage storage(content, c.in_flight);
  DeltaCache cache(268435456, 67108864);
  auto r = cache.get_or_load("obj", raw_block(0, 0, c.slabs * MiB), storage);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->to_vector(), content);
  // Peak equal to in_flight shows the loader reaches that many concurrent reads and never goes
  // past it; with 19 slabs it keeps 8 going at once.
  EXPECT_EQ(storage.peak(), c.in_flight);  // never more than the bound
  // Each slab requested exactly once.
  EXPECT_EQ(storage.starts().size(), c.slabs);
}

INSTANTIATE_TEST_SUITE_P(Cache, SlabsInFlight,
                         ::testing::Values(Overlap{"two", 2, 2}, Overlap{"four", 4, 4},
                                           Overlap{"bounded_at_eight", 19, 8}),
                         [](const auto& info) { return info.param.name; });

// Slabs 1 and 3 fail, requested at once with the others: the lower decides,
// the slabs read are kept, and the next load requests only the failed ones.
TEST(Cache, LowestFailedSlabDecidesAndNothingFailedIsKept) {
  auto content = pattern(4 * MiB, 9);
  LatchStorage storage(content, 4, {MiB, 3 * MiB});
  DeltaCache cache(268435456, 67108864);
  auto r = cache.get_or_load("obj", raw_block(0, 0, 4 * MiB), storage);
  ASSERT_FALSE(r.has_value());
  // 1048576 is slab 1's offset, the lower of the two failed slabs.
  EXPECT_EQ(r.error().to_string(), "storage error: io slab load failed: storage error: boom at 1048576");
  EXPECT_FALSE(cache.block_cache().contains(CacheKeyView{"obj", 0}));
  // Slabs 0 and 2 read and are kept; the failed ones are not.
  EXPECT_EQ(cache.io_cache()->slab_cache().entry_count(), 2u);
  storage.forget();
  (void)cache.get_or_load("obj", raw_block(0, 0, 4 * MiB), storage);
  // Only the two failed slabs are requested again.
  EXPECT_EQ(storage.starts(), (std::multiset<uint64_t>{MiB, 3 * MiB}));
}

// A storage kept in a local file, over bytes in memory: records each read's
// start and thread; reads at offsets in `failing` fail.
class LocalStorage final : public MemoryStorage {
 public:
  LocalStorage(std::vector<uint8_t> content, std::set<uint64_t> failing = {})
      : MemoryStorage(std::move(content), std::move(failing)) {}

  Result<Bytes> read_range(uint64_t start, uint64_t end) const override {
    {
      std::lock_guard l(m_);
      // Records each read's start and the thread that made it, under the lock so concurrent reads
      // can both record.
      reads_.emplace_back(start, std::this_thread::get_id());
    }
    return serve(start, end);
  }
  // Reporting a staging directory is what the next test expects to make slab reads run in order on
  // the loading thread.
  std::optional<std::filesystem::path> staging_dir() const override { return std::filesystem::path("/tmp"); }

  std::vector<std::pair<uint64_t, std::thread::id>> reads() const {
    std::lock_guard l(m_);
    return reads_;
  }

 private:
  mutable std::mutex m_;
  mutable std::vector<std::pair<uint64_t, std::thread::id>> reads_;
};

// A local file's slabs are read in order on the loading thread (a copy from
// the page cache needs no thread of its own); a failed slab ends the load
// before the slabs after it are read.
TEST(Cache, LocalFileSlabsAreReadInOrderOnTheLoadingThread) {
  const auto me = std::this_thread::get_id();
  auto content = pattern(4 * MiB + 10, 4);
  {
    LocalStorage storage(content);
    DeltaCache cache(268435456, 67108864);
    auto r = cache.get_or_load("obj", raw_block(0, 0, 4 * MiB + 10), storage);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->to_vector(), content);
    using Read = std::pair<uint64_t, std::thread::id>;
    // 4 MiB + 10 bytes take five slabs, the last 10 bytes long; all five are read in order on the
    // calling thread.
    EXPECT_EQ(storage.reads(), (std::vector<Read>{{0, me}, {MiB, me}, {2 * MiB, me}, {3 * MiB, me}, {4 * MiB, me}}));
  }
  {
    LocalStorage storage(content, {MiB, 3 * MiB});
    DeltaCache cache(268435456, 67108864);
    auto r = cache.get_or_load("obj", raw_block(0, 0, 4 * MiB + 10), storage);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "storage error: io slab load failed: storage error: boom at 1048576");
    // Slab 0 and the failed slab 1 only: slabs 2 to 4 are never requested.
    EXPECT_EQ(storage.reads().size(), 2u);
    // Only slab 0 is kept.
    EXPECT_EQ(cache.io_cache()->slab_cache().entry_count(), 1u);
  }
}

// ---- lengths from storage that do not fit ----

struct BadLength {
  std::string name;
  uint64_t slab_capacity;
  // The storage answers this many bytes short; 0 answers in full.
  uint64_t short_by;  // the storage answers this many bytes short
  BlockMeta block;
};

class BadLengths : public ::testing::TestWithParam<BadLength> {};

// Whatever length does not fit must come back as a storage error and leave nothing in either
// level.
TEST_P(BadLengths, AreErrorsAndNotStored) {
  const BadLength& c = GetParam();
  FakeStorage storage(pattern(2 * MiB + 100, 3));
  storage.answer_short_by(c.short_by);
  DeltaCache cache(268435456, c.slab_capacity);
  auto r = cache.get_or_load("obj", c.block, storage);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Storage) << r.error().to_string();
  EXPECT_FALSE(cache.block_cache().contains(CacheKeyView{"obj", c.block.block_id}));
  if (cache.io_cache()) {
    EXPECT_EQ(cache.io_cache()->slab_cache().entry_count(), 0u);
  }
}

// range_past_object_end asks 200 bytes at 2 MiB of a 2 MiB + 100 object, so only 100 come back.
// far_past_object_end starts 3 MiB past the end. The overflow cases start 5 bytes below
// UINT64_MAX, so offset plus length wraps round past zero.
INSTANTIATE_TEST_SUITE_P(
    Cache, BadLengths,
    ::testing::Values(BadLength{"short_range_read", 0, 1, raw_block(0, 10, 100)},
                      BadLength{"range_past_object_end", 0, 0, raw_block(0, 2 * MiB, 200)},
                      BadLength{"short_slab", 67108864, 1, raw_block(0, 10, 100)},
                      BadLength{"short_slab_across", 67108864, 1, raw_block(0, MiB - 10, 20)},
                      BadLength{"slab_past_object_end", 67108864, 0, raw_block(0, 2 * MiB, 200)},
                      BadLength{"far_past_object_end", 67108864, 0, raw_block(0, 5 * MiB, 10)},
                      BadLength{"offset_overflows", 0, 0, raw_block(0, UINT64_MAX - 5, 10)},
                      BadLength{"offset_overflows_slabs", 67108864, 0, raw_block(0, UINT64_MAX - 5, 10)}),
    [](const auto& info) { return info.param.name; });

// ---- zstd blocks kept as prefixes ----

// Bytes zstd cannot shrink, so that the stored block spans several slabs.
std::vector<uint8_t> noise(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : v) {
    // Shifts of 13, 7 and 17 make a xorshift step; each byte is bits 32 to 39 of the state.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 32);
  }
  return v;
}

// One zstd frame of `raw`, with or without its content size in the header.
std::vector<uint8_t> zstd_frame(const std::vector<uint8_t>& raw, bool declare_size) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // With the flag at 0 the frame's header does not declare how many bytes it decodes to.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
  // compressBound is the largest output zstd can give for this input, so one call always fits.
  std::vector<uint8_t> out(ZSTD_compressBound(raw.size()));
  const size_t n = ZSTD_compress2(c, out.data(), out.size(), raw.data(), raw.size());
  ZSTD_freeCCtx(c);
  // EXPECT rather than ASSERT: this function returns a value, and gtest's ASSERT macros work only
  // in functions returning void.
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

struct UnsteppedCase {
  std::string name;
  bool declare_size;
  // The block table's raw length goes this far past the frame's content.
  uint64_t raw_len_extra;  // the block table's raw length past the frame's content
  uint64_t slab_capacity;
};

class UnsteppedBlocks : public ::testing::TestWithParam<UnsteppedCase> {};

// A zstd block the prefix decoder cannot step through (no content size, or
// another than the block table's) is kept whole: every read of its start,
// kept or not, gets what a whole decode gives.
TEST_P(UnsteppedBlocks, AreKeptWholeAndServeEveryRead) {
  const UnsteppedCase& c = GetParam();
  // 2 MiB of zeros, so the raw block is large while the frame stays small.
  const std::vector<uint8_t> raw(2 * MiB, 0);
  const auto stored = zstd_frame(raw, c.declare_size);
  FakeStorage storage(stored);
  DeltaCache cache(268435456, c.slab_capacity);
  // A raw length past the frame's content: the declared size and the block table disagree.
  const BlockMeta block{0, 0, stored.size(), raw.size() + c.raw_len_extra, std::string("zstd")};
  // Kept, then read again while kept, then not kept, then kept again: every order must give the
  // whole decode.
  for (bool keep : {true, true, false, true}) {
    bool prefix = true;
    // Asks for the first 1000 bytes, but the test expects the whole 2 MiB back with prefix
    // cleared.
    auto r = cache.read_block("obj", block, storage, 1000, keep, &prefix);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->to_vector(), raw);
    EXPECT_FALSE(prefix);
  }
}

INSTANTIATE_TEST_SUITE_P(Cache, UnsteppedBlocks,
                         ::testing::Values(UnsteppedCase{"no_content_size", false, 0, 0},
                                           UnsteppedCase{"no_content_size_slabs", false, 0, 67108864},
                                           UnsteppedCase{"raw_len_past_content", true, MiB, 0},
                                           UnsteppedCase{"raw_len_past_content_slabs", true, MiB, 67108864}),
                         [](const auto& info) { return info.param.name; });

// At most n bytes from b's start, fewer when b is shorter.
std::vector<uint8_t> head(const Bytes& b, size_t n) { return {b.data(), b.data() + std::min(n, b.size())}; }

class TrailingBytes : public ::testing::TestWithParam<uint64_t> {};

// A zstd block whose stored bytes go on past its frame: once a kept prefix
// has been decoded to the frame's end, a read of the whole block still fails
// as it does where nothing of the block is kept.
TEST_P(TrailingBytes, WholeReadFailsAfterAPrefixReachedTheFramesEnd) {
  const auto raw = noise(3 * MiB, 5);
  auto stored = zstd_frame(raw, true);
  // Sixteen bytes after the frame, still inside the block's stored length.
  stored.insert(stored.end(), 16, 0xAB);
  const BlockMeta block{0, 0, stored.size(), raw.size(), std::string("zstd")};
  FakeStorage storage(stored);
  DeltaCache fresh(268435456, GetParam());
  // A cache with nothing kept: reading the whole block must fail, and this error is the one
  // expected below.
  auto want = fresh.read_block("obj", block, storage, raw.size(), true);
  ASSERT_FALSE(want.has_value());

  DeltaCache cache(268435456, GetParam());
  // Decodes up to one byte before the frame's end; whether this fails is not what the test checks,
  // only that any bytes it gives are right.
  auto part = cache.read_block("obj", block, storage, raw.size() - 1, true);
  if (part) {
    EXPECT_EQ(head(*part, raw.size() - 1), slice(raw, 0, raw.size() - 1));
  }
  auto got = cache.read_block("obj", block, storage, raw.size(), true);
  ASSERT_FALSE(got.has_value());
  // The same error text as with nothing kept: a prefix reaching the frame's end must not make the
  // whole read succeed.
  EXPECT_EQ(got.error().to_string(), want.error().to_string());
}

INSTANTIATE_TEST_SUITE_P(Cache, TrailingBytes, ::testing::Values(0, 67108864),
                         [](const auto& info) { return info.param == 0 ? "direct" : "slabs"; });

class PrefixAcrossRewrite : public ::testing::TestWithParam<uint64_t> {};

// A kept prefix decoded on while its object is rewritten, invalidated and read
// anew: the new object's prefix stays in the cache, later reads see its bytes.
TEST_P(PrefixAcrossRewrite, NewObjectsPrefixStays) {
  const auto before = noise(3 * MiB, 1), after = noise(3 * MiB, 2);
  const auto stored_before = zstd_frame(before, true), stored_after = zstd_frame(after, true);
  FakeStorage storage(stored_before);
  DeltaCache cache(268435456, GetParam());
  const BlockMeta old_block{0, 0, stored_before.size(), before.size(), std::string("zstd")};
  const BlockMeta new_block{0, 0, stored_after.size(), after.size(), std::string("zstd")};
  // Keeps a decoded prefix of the old object's block.
  auto first = cache.read_block("obj", old_block, storage, 1000, true);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(head(*first, 1000), slice(before, 0, 1000));

  // The reader's next storage read takes its answer, then waits at the gate.
  Gate gate;
  // Snapshot of the read count, to see when the reader's next read has taken its answer.
  const int reads = storage.reads_;
  storage.hold_reads(&gate);
  // What this read gets, of bytes changing under it, is not looked at.
  std::thread reader([&] { (void)cache.read_block("obj", old_block, storage, 2 * MiB, true); });
  // The reader's read has taken the old bytes and now waits at the gate.
  wait_until([&] { return storage.reads_ > reads; });
  // Later reads, such as the fresh read below, are not held.
  storage.hold_reads(nullptr);
  storage.set_content(stored_after);
  cache.invalidate_path("obj");
  // Reads the new object while the old reader is still held.
  auto fresh = cache.read_block("obj", new_block, storage, 1000, true);
  // Lets the old reader finish after the new prefix was stored; it must not put its old bytes in
  // the new prefix's place.
  gate.open();
  reader.join();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  EXPECT_EQ(head(*fresh, 1000), slice(after, 0, 1000));

  // The kept prefix still gives the new object's bytes once the old reader has finished.
  auto again = cache.read_block("obj", new_block, storage, 1000, true);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(head(*again, 1000), slice(after, 0, 1000));
}

INSTANTIATE_TEST_SUITE_P(Cache, PrefixAcrossRewrite, ::testing::Values(0, 67108864),
                         [](const auto& info) { return info.param == 0 ? "direct" : "slabs"; });

}  // namespace
