// Reads under contention: a region read never waits on pool work while it
// holds its file's lock, reads across datasets keep to their permits, stop at
// the first failure and leave nothing running behind them, and a mixed load of
// writes, reads, flushes and compactions ends with every value in place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nuvra/src/dataset.hpp"
#include "nuvra/src/store.hpp"
#include "platform/src/concurrency.hpp"
#include "platform/src/ndarray.hpp"
#include "platform/src/object_store.hpp"
#include "platform/testing/forwarding_store.hpp"

namespace os = platform::object_store;
using nuvra::config::Codec;
using nuvra::config::MetaFormat;
using nuvra::dataset::DatasetView;
using nuvra::store::Nuvra;
using platform::NdView;
using testing::HasSubstr;

namespace {

using Names = std::vector<std::string>;
using Shape = std::vector<uint64_t>;
using Clock = std::chrono::steady_clock;

template <class P>
void until(P pred) {
  while (!pred()) std::this_thread::yield();
}

// Waits for `done` up to a generous bound; a hang ends the process with a
// failure instead of blocking the suite.
void watchdog(const std::function<bool()>& done, const char* what) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "hang: %s did not finish\n", what);
      std::fflush(stderr);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// An in-memory store whose ranged reads (block loads) can be counted, held
// and failed while armed.
class ProbeStore final : public platform::testing::ForwardingStore {
 public:
  ProbeStore() : ForwardingStore(os::InMemory::create()) {}
  os::Result<platform::Bytes> get_range(const os::ObjectPath& p, uint64_t s, uint64_t e) const override {
    if (!armed) return inner().get_range(p, s, e);
    const int now = ++in_flight;
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    ++calls;
    if (returned) ++after_return;
    auto fails = [&](const std::optional<std::string>& fragment) {
      return fragment && p.as_string().find(*fragment) != std::string::npos;
    };
    if (fails(fail_now)) {
      if (fail_once_held) until([&] { return holding.load() > 0; });
      if (release_on_failure) const_cast<ProbeStore*>(this)->set_hold(false);
      --in_flight;
      return std::unexpected(os::ObjectStoreError::other("probe failure: " + p.as_string()));
    }
    {
      std::unique_lock l(m_);
      ++holding;
      cv_.wait(l, [&] { return !hold; });
      --holding;
    }
    auto r = fails(fail_after_hold)
                 ? os::Result<platform::Bytes>(std::unexpected(os::ObjectStoreError::other("probe failure: " + p.as_string())))
                 : inner().get_range(p, s, e);
    --in_flight;
    return r;
  }
  std::string describe() const override { return "Probe"; }

  void set_hold(bool h) {
    {
      std::lock_guard l(m_);
      hold = h;
    }
    cv_.notify_all();
  }

  std::atomic<bool> armed{false};
  std::atomic<bool> returned{false};
  mutable std::atomic<int> in_flight{0}, peak{0}, calls{0}, after_return{0}, holding{0};
  // Path fragments whose ranged reads fail: at once (then releasing the
  // hold when asked; first waiting until another read is held when asked),
  // or once the hold is released.
  std::optional<std::string> fail_now, fail_after_hold;
  bool release_on_failure = false;
  bool fail_once_held = false;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool hold = false;
};

double value(size_t ds, size_t cell) { return static_cast<double>(ds * 1000 + cell); }

struct Fixture : testing::Test {
  std::shared_ptr<ProbeStore> probe = std::make_shared<ProbeStore>();
  std::optional<Nuvra> store;

  void SetUp() override {
    auto s = Nuvra::create(probe, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
    ASSERT_TRUE(s) << s.error().fmt();
    store.emplace(std::move(*s));
  }

  DatasetView view(const std::string& ds) {
    if (store->dataset_exists(ds)) return *store->open_dataset(ds);
    return *store->create_dataset(ds);
  }

  void define(const std::string& ds, Shape shape, Shape chunk) {
    auto d = view(ds).define_array<double>("a", {}, shape, chunk, std::nullopt);
    ASSERT_TRUE(d) << d.error().fmt();
  }

  void write(const std::string& ds, Shape start, Shape ext, const std::vector<double>& data) {
    auto w = view(ds).write_array<double>("a", start, NdView<double>{data.data(), ext});
    ASSERT_TRUE(w) << w.error().fmt();
  }

  // Reopens the store so that the block cache is cold, and opens the file.
  void reopen() {
    auto s = Nuvra::open(probe, os::ObjectPath());
    ASSERT_TRUE(s) << s.error().fmt();
    store.emplace(std::move(*s));
    ASSERT_TRUE(store->force_init_all_known_arrays());
  }

  platform::RwLock& file_lock() { return (*store->cache()->find("a")->opened())->lock(); }
};

// -------------------------------------------------------------- deadlock ----

// A whole-array read holding the file's shared lock while its block loads sit
// in the pool queue; a writer queued for the exclusive lock; both workers of
// the pool taken by the tasks of a read across datasets, which queue behind
// the writer. The read must not wait for a worker: it loads its blocks itself.
TEST_F(Fixture, RegionReadNeverWaitsOnThePoolWhileHoldingTheLock) {
  define("d0", {8, 8}, {2, 8});
  std::vector<double> half(32);
  for (size_t i = 0; i < 32; ++i) half[i] = value(0, i);
  write("d0", {0, 0}, {4, 8}, half);
  ASSERT_TRUE(store->flush());
  write("d0", {4, 0}, {4, 8}, half);  // a second layer: two blocks
  Names across;
  for (int d = 1; d <= 12; ++d) {
    across.push_back("d" + std::to_string(d));
    define(across.back(), {2}, {2});
    write(across.back(), {0}, {2}, {1.0, 2.0});
  }
  ASSERT_TRUE(store->flush());
  reopen();

  platform::ThreadPool pool(2);
  platform::ScopedGlobalPool scoped(pool, 2);
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  auto b1 = pool.spawn([&] { ++held; until([&] { return release.load(); }); });
  auto b2 = pool.spawn([&] { ++held; until([&] { return release.load(); }); });
  until([&] { return held == 2; });

  std::atomic<bool> x_done{false}, r_done{false}, w_done{false};
  std::optional<nuvra::error::Result<std::vector<std::optional<platform::SharedNdArray<double>>>>> x_got;
  std::thread x([&] {
    x_got.emplace(store->read_array_across<double>("a", across, {}, {}));
    x_done = true;
  });
  until([&] { return pool.queued() == 2; });  // both permits taken, tasks queued

  std::optional<nuvra::error::Result<std::optional<platform::SharedNdArray<double>>>> r_got;
  std::thread r([&] {
    r_got.emplace(view("d0").read_array<double>("a", {}, {}));
    r_done = true;
  });
  until([&] { return pool.queued() == 4 || r_done; });  // the read holds the lock, its loads queued

  std::thread w([&] {
    write("d1", {0}, {1}, {9.0});
    w_done = true;
  });
  until([&] { return file_lock().waiting() == 1 || w_done; });
  release = true;
  b1.join();
  b2.join();

  watchdog([&] { return x_done && r_done && w_done; }, "read, writer and read across datasets");
  x.join();
  r.join();
  w.join();
  ASSERT_TRUE(*r_got) << r_got->error().fmt();
  std::vector<double> whole = half;
  whole.insert(whole.end(), half.begin(), half.end());
  EXPECT_EQ((***r_got)->data(), whole);
  ASSERT_TRUE(*x_got) << x_got->error().fmt();
  EXPECT_EQ((*x_got)->size(), 12u);
}

// -------------------------------------------------- reads across datasets ----

// Datasets "p0".."p{n-1}", each written and flushed on its own so that each
// read loads its own object.
void put_separately(Fixture& f, size_t n) {
  for (size_t d = 0; d < n; ++d) {
    const std::string ds = "p" + std::to_string(d);
    f.define(ds, {4}, {2});
    f.write(ds, {0}, {4}, {value(d, 0), value(d, 1), value(d, 2), value(d, 3)});
    ASSERT_TRUE(f.store->flush());
  }
}

Names names_of(size_t n) {
  Names out;
  for (size_t d = 0; d < n; ++d) out.push_back("p" + std::to_string(d));
  return out;
}

// (permits, datasets): one dataset per task, or several once there are more
// than three per permit.
class Permits : public Fixture, public testing::WithParamInterface<std::pair<size_t, size_t>> {};

TEST_P(Permits, PeakConcurrencyIsThePermitCount) {
  const auto [p, n] = GetParam();
  put_separately(*this, n);
  reopen();
  platform::ThreadPool pool(8);
  platform::ScopedGlobalPool scoped(pool, p);

  probe->set_hold(true);
  probe->armed = true;
  std::atomic<bool> done{false};
  std::optional<nuvra::error::Result<std::vector<std::optional<platform::SharedNdArray<double>>>>> got;
  std::thread call([&] {
    got.emplace(store->read_array_across<double>("a", names_of(n), {}, {}));
    done = true;
  });
  watchdog([&] { return probe->in_flight.load() == static_cast<int>(p); }, "the first reads");
  probe->set_hold(false);
  watchdog([&] { return done.load(); }, "read across datasets");
  call.join();

  EXPECT_EQ(probe->peak.load(), static_cast<int>(p));
  EXPECT_EQ(probe->calls.load(), static_cast<int>(n));
  ASSERT_TRUE(*got) << got->error().fmt();
  for (size_t d = 0; d < n; ++d) {
    ASSERT_TRUE((**got)[d]);
    EXPECT_EQ((*(**got)[d])->data(), (std::vector<double>{value(d, 0), value(d, 1), value(d, 2), value(d, 3)}));
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, Permits,
                         testing::Values(std::pair<size_t, size_t>{1, 5}, std::pair<size_t, size_t>{2, 7},
                                         std::pair<size_t, size_t>{8, 19}, std::pair<size_t, size_t>{2, 29},
                                         std::pair<size_t, size_t>{8, 53}));

// A task of several datasets keeps the file's lock between them, but lets a
// writer that queued during one read in before the next: with one permit p0
// and p1 are read by one task, and p1 is read after the write.
TEST_F(Fixture, WriterQueuedDuringATaskGetsInBeforeItsNextDataset) {
  put_separately(*this, 6);
  reopen();
  platform::ThreadPool pool(2);
  platform::ScopedGlobalPool scoped(pool, 1);
  probe->set_hold(true);
  probe->armed = true;

  std::atomic<bool> done{false}, written{false};
  std::optional<nuvra::error::Result<std::vector<std::optional<platform::SharedNdArray<double>>>>> got;
  std::thread call([&] {
    got.emplace(store->read_array_across<double>("a", names_of(6), {}, {}));
    done = true;
  });
  watchdog([&] { return probe->in_flight.load() == 1; }, "the read of p0");
  std::thread writer([&] {
    write("p1", {0}, {4}, {-1.0, -2.0, -3.0, -4.0});
    written = true;
  });
  watchdog([&] { return file_lock().waiting() == 1; }, "the writer queueing");
  probe->set_hold(false);
  watchdog([&] { return done.load() && written.load(); }, "read across datasets and writer");
  call.join();
  writer.join();

  ASSERT_TRUE(*got) << got->error().fmt();
  EXPECT_EQ((*(**got)[0])->data(), (std::vector<double>{value(0, 0), value(0, 1), value(0, 2), value(0, 3)}));
  EXPECT_EQ((*(**got)[1])->data(), (std::vector<double>{-1.0, -2.0, -3.0, -4.0}));
}

// With one permit the reads run in list order: the first failing dataset
// wins and no dataset after it is read.
TEST_F(Fixture, FirstFailureStopsTheDispatch) {
  put_separately(*this, 6);
  define("f64", {4}, {2});  // declared as Float32 in the metadata below
  store->meta()->with([](nuvra::meta::StoreMeta& m) {
    m.datasets.find("f64")->arrays.find("a")->dtype = tessra::dtype::Tag::Float32;
  });
  ASSERT_TRUE(store->flush());
  reopen();
  platform::ThreadPool pool(4);
  platform::ScopedGlobalPool scoped(pool, 1);
  probe->armed = true;

  probe->fail_now = "a/data.3.tq";  // p2's layer
  auto r = store->read_array_across<double>("a", Names{"p0", "p1", "p2", "p3", "p4", "f64"}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().fmt(), HasSubstr("probe failure: a/data.3.tq"));
  EXPECT_EQ(probe->calls.load(), 3);  // p0, p1, p2; nothing after the failure

  // A record that differs from the metadata fails before any storage call.
  probe->calls = 0;
  auto s = store->read_array_across<double>("a", Names{"p0", "f64", "p3", "p4"}, {}, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().fmt(),
            "array format error: invalid footer: record of \"f64\" does not match the metadata: Float64 [4] in the "
            "array file, Float32 [4] declared");
  EXPECT_EQ(probe->calls.load(), 0);  // p0 is in the block cache since the first call
}

// Two failures: the one that completes first decides, not the one listed
// first. With two permits the list is started as two runs, p0 p1 and p2 p3,
// so p0 and p2 go first; p2 fails only once p0 is held in storage (else p0's
// task could see the failure before it reads, and stop), and p0 stays held
// until p2 has failed and its task is over.
TEST_F(Fixture, FailureThatCompletesFirstWins) {
  put_separately(*this, 4);
  reopen();
  platform::ThreadPool pool(3);
  platform::ScopedGlobalPool scoped(pool, 2);
  probe->armed = true;
  probe->set_hold(true);
  probe->fail_after_hold = "a/data.1.tq";  // p0
  probe->fail_now = "a/data.3.tq";         // p2
  probe->fail_once_held = true;

  std::atomic<bool> done{false};
  std::optional<nuvra::error::Result<std::vector<std::optional<platform::SharedNdArray<double>>>>> got;
  std::thread call([&] {
    got.emplace(store->read_array_across<double>("a", Names{"p0", "p1", "p2", "p3"}, {}, {}));
    done = true;
  });
  // p2's task is over once every worker but p0's waits for work.
  watchdog([&] { return probe->calls.load() == 2 && pool.idle() == pool.size() - 1; }, "the reads of p0 and p2");
  probe->set_hold(false);
  watchdog([&] { return done.load(); }, "read across datasets");
  call.join();
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().fmt(), "array format error: storage error: cache load failed: "
                                "storage error: io slab load failed: storage error: probe failure: a/data.3.tq");
  EXPECT_EQ(probe->calls.load(), 2);  // dispatch stopped: p1 and p3 never read
}

// After a failure the call returns only when its reads are over: the reads
// still running when p0 fails are held until then, and no storage call of the
// call is running or starts after it returned.
TEST_F(Fixture, NoStorageCallAfterReturn) {
  put_separately(*this, 24);
  reopen();
  platform::ThreadPool pool(8);
  platform::ScopedGlobalPool scoped(pool, 8);
  probe->fail_now = "a/data.1.tq";  // p0
  probe->release_on_failure = true;
  probe->set_hold(true);
  probe->armed = true;
  auto r = store->read_array_across<double>("a", names_of(24), {}, {});
  probe->returned = true;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().fmt(), HasSubstr("probe failure: a/data.1.tq"));
  EXPECT_EQ(probe->in_flight.load(), 0);
  EXPECT_LT(probe->calls.load(), 24);
  EXPECT_TRUE(file_lock().try_lock());  // no read holds the file any more
  file_lock().unlock();
  // Every worker passes a barrier: whatever ran before on the pool is over.
  std::atomic<int> at_barrier{0};
  std::vector<platform::JoinHandle<void>> barrier;
  for (size_t w = 0; w < pool.size(); ++w) {
    barrier.push_back(pool.spawn([&] {
      ++at_barrier;
      until([&] { return at_barrier.load() == static_cast<int>(pool.size()); });
    }));
  }
  watchdog([&] { return at_barrier.load() == static_cast<int>(pool.size()); }, "the barrier");
  for (auto& b : barrier) b.join();
  EXPECT_EQ(probe->after_return.load(), 0);
}

// Datasets written together share blocks (8 MiB) and slabs (1 MiB). A read
// across 16 datasets of 2 MiB with four permits must have the slabs of
// several blocks requested at once: reads of neighbours in the list would all
// wait for the one load of their block, and a block read one slab after
// another would have one request in flight.
TEST(AcrossOverlap, FirstLoadsOfDistinctBlocksOverlap) {
  constexpr size_t kDatasets = 16;
  constexpr uint64_t kCells = 262144;
  auto probe = std::make_shared<ProbeStore>();
  {
    auto s = Nuvra::create(probe, os::ObjectPath(), Codec::Uncompressed, MetaFormat::Json, Codec::Uncompressed);
    ASSERT_TRUE(s) << s.error().fmt();
    std::vector<double> data(kCells);
    for (size_t d = 0; d < kDatasets; ++d) {
      auto v = s->create_dataset("p" + std::to_string(d));
      ASSERT_TRUE(v) << v.error().fmt();
      ASSERT_TRUE(v->define_array<double>("a", {}, {kCells}, Shape{kCells}, std::nullopt));
      for (uint64_t i = 0; i < kCells; ++i) data[i] = value(d, i);
      ASSERT_TRUE(v->write_array<double>("a", {0}, NdView<double>{data.data(), {kCells}}));
    }
    ASSERT_TRUE(s->flush());
  }
  auto s = Nuvra::open(probe, os::ObjectPath());
  ASSERT_TRUE(s) << s.error().fmt();
  ASSERT_TRUE(s->force_init_all_known_arrays());
  platform::ThreadPool pool(4);
  platform::ScopedGlobalPool scoped(pool, 4);

  probe->set_hold(true);
  probe->armed = true;
  std::atomic<bool> done{false};
  std::optional<nuvra::error::Result<std::vector<std::optional<platform::SharedNdArray<double>>>>> got;
  std::thread call([&] {
    got.emplace(s->read_array_across<double>("a", names_of(kDatasets), {}, {}));
    done = true;
  });
  // Three blocks' worth of slabs at least: four distinct blocks are loading.
  watchdog([&] { return probe->in_flight.load() >= 24; }, "the first loads side by side");
  probe->set_hold(false);
  watchdog([&] { return done.load(); }, "read across datasets");
  call.join();

  ASSERT_TRUE(*got) << got->error().fmt();
  for (size_t d = 0; d < kDatasets; ++d) {
    ASSERT_TRUE((**got)[d]);
    const auto& a = (*(**got)[d])->data();
    ASSERT_EQ(a.size(), kCells);
    EXPECT_EQ(a.front(), value(d, 0));
    EXPECT_EQ(a.back(), value(d, kCells - 1));
  }
}

// ---------------------------------------------------------------- stress ----

// Writers (each owning its datasets), region readers, readers across
// datasets and a thread flushing and compacting, all on one store with a
// two-worker pool, for a bounded time; then every value is compared with a
// reference after the store is reopened.
TEST_F(Fixture, MixedLoadEndsWithEveryValueInPlace) {
  constexpr size_t kDatasets = 6, kSide = 12;
  const Shape shape{kSide, kSide}, chunk{4, 4};
  std::vector<std::vector<double>> reference(kDatasets, std::vector<double>(kSide * kSide, 0.0));
  Names names;
  for (size_t d = 0; d < kDatasets; ++d) {
    names.push_back("s" + std::to_string(d));
    define(names.back(), shape, chunk);
  }
  ASSERT_TRUE(store->flush());

  platform::ThreadPool pool(2);
  platform::ScopedGlobalPool scoped(pool, 2);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, finished{0};
  std::mutex failure_text_mutex;
  std::string failure_text;
  auto failed = [&](const std::string& what) {
    ++failures;
    std::lock_guard l(failure_text_mutex);
    if (failure_text.empty()) failure_text = what;
  };
  std::vector<std::thread> threads;

  for (size_t w = 0; w < 2; ++w) {  // writer w owns datasets w, w + 2, w + 4
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w + 1));
      for (uint64_t k = 1; !stop; ++k) {
        const size_t d = w + 2 * (rng() % 3);
        const uint64_t r0 = rng() % kSide, c0 = rng() % kSide;
        const uint64_t rn = 1 + rng() % (kSide - r0), cn = 1 + rng() % (kSide - c0);
        std::vector<double> data(rn * cn);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>(k * 10000 + i);
        auto r = view(names[d]).write_array<double>("a", {r0, c0}, NdView<double>{data.data(), {rn, cn}});
        if (!r) {
          failed(r.error().fmt());
          continue;
        }
        for (uint64_t i = 0; i < rn; ++i)
          for (uint64_t j = 0; j < cn; ++j) reference[d][(r0 + i) * kSide + c0 + j] = data[i * cn + j];
      }
      ++finished;
    });
  }
  threads.emplace_back([&] {  // region reads
    std::mt19937 rng(7);
    while (!stop) {
      auto r = view(names[rng() % kDatasets]).read_array<double>("a", {rng() % kSide, 0}, {3, kSide});
      if (!r || !*r) failed(r ? "no array" : r.error().fmt());
      auto whole = view(names[rng() % kDatasets]).read_array<double>("a", {}, {});
      if (!whole || !*whole || (**whole)->data().size() != kSide * kSide) failed("whole read");
    }
    ++finished;
  });
  threads.emplace_back([&] {  // reads across datasets
    while (!stop) {
      auto l = store->read_array_across<double>("a", names, {}, {});
      if (!l || l->size() != kDatasets) failed(l ? "list size" : l.error().fmt());
      auto s = store->read_array_across_stacked<double>("a", names, {1, 1}, {5, 5});
      if (!s || s->shape() != Shape{kDatasets, 5, 5}) failed(s ? "stacked shape" : s.error().fmt());
    }
    ++finished;
  });
  threads.emplace_back([&] {  // flush and compaction
    for (int k = 0; !stop; ++k) {
      auto r = (k % 3 == 2) ? store->compact() : store->flush();
      if (!r) failed(r.error().fmt());
    }
    ++finished;
  });

  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  watchdog([&] { return finished.load() == static_cast<int>(threads.size()); }, "mixed load");
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << failure_text;

  ASSERT_TRUE(store->flush());
  reopen();
  for (size_t d = 0; d < kDatasets; ++d) {
    auto r = view(names[d]).read_array<double>("a", {}, {});
    ASSERT_TRUE(r && *r) << names[d];
    EXPECT_EQ((**r)->data(), reference[d]) << names[d];
  }
}

}  // namespace
