/*
 * Tests the platform concurrency primitives: the reader–writer lock, the once-initialised cell,
 * the semaphore, the thread pool and the cgroup CPU-quota parsers. Threads never sleep to order
 * events. They spin on atomics or on the primitives' own waiting(), queued() and idle() counts
 * until the step they depend on has happened, so each interleaving is fixed. Order records under a
 * mutex the sequence in which threads got past a gate. The lock and semaphore tests check
 * fairness: a queued writer or waiter is not overtaken by later arrivals. The pool tests check
 * that joining a task that has not started runs it on the joining thread.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <expected>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/concurrency.hpp"

namespace {

using platform::OnceCell;
using platform::ReadGuard;
using platform::RwLock;
using platform::RwLocked;
using platform::Semaphore;
using platform::ThreadPool;
using platform::WriteGuard;

// Spins (yielding) until pred holds.
template <class P>
void until(P pred) {
  while (!pred()) std::this_thread::yield();
}

// Records the order in which threads got in.
struct Order {
  // `seen` is guarded by `m`. get() returns a copy so callers can compare it without holding the
  // lock.
  std::mutex m;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard l(m);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return seen;
  }
};

// ---------------------------------------------------------------------------
// RwLock

TEST(RwLock, WaitingWriterHoldsBackLaterReaders) {
  RwLock lock;
  Order order;
  std::atomic<bool> writer_in{false}, writer_go{false};

  // This reader holds the lock while the writer and then a late reader queue up behind it.
  lock.lock_shared();  // first reader
  std::thread w([&] {
    WriteGuard g(lock);
    order.add("writer");
    writer_in = true;
    until([&] { return writer_go.load(); });
  });
  // Waiting here ensures the writer is queued before the late reader starts, so their queue order
  // is fixed.
  until([&] { return lock.waiting() == 1; });
  std::thread r([&] {
    ReadGuard g(lock);
    order.add("late reader");
  });
  until([&] { return lock.waiting() == 2; });

  // A reader arriving now would overtake the writer: refused.
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_TRUE(order.get().empty());

  lock.unlock_shared();
  until([&] { return writer_in.load(); });
  EXPECT_EQ(order.get(), std::vector<std::string>{"writer"});
  // The late reader is still queued while the writer is inside.
  EXPECT_EQ(lock.waiting(), 1u);
  writer_go = true;
  w.join();
  r.join();
  EXPECT_EQ(order.get(), (std::vector<std::string>{"writer", "late reader"}));
  // Everyone has released, so an exclusive try succeeds.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(RwLock, QueuedReadersAreAdmittedTogether) {
  RwLock lock;
  std::atomic<int> readers_in{0};
  std::atomic<bool> readers_go{false}, writer2_in{false};

  // The lock is held exclusively so both readers and the second writer must queue: first reader,
  // second reader, then writer, one at a time.
  lock.lock();
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      ReadGuard g(lock);
      ++readers_in;
      until([&] { return readers_go.load(); });
    });
    // Each reader must be queued before the next starts, so waiting() counts 1 and then 2.
    until([&, i] { return lock.waiting() == size_t(i + 1); });
  }
  std::thread w2([&] {
    WriteGuard g(lock);
    writer2_in = true;
  });
  until([&] { return lock.waiting() == 3; });

  lock.unlock();
  // One unlock admits both queued readers at once, while the writer queued behind them keeps
  // waiting.
  until([&] { return readers_in.load() == 2; });  // both inside at once
  EXPECT_EQ(lock.waiting(), 1u);
  EXPECT_FALSE(writer2_in.load());
  readers_go = true;
  for (auto& t : readers) t.join();
  w2.join();
  EXPECT_TRUE(writer2_in.load());
}

TEST(RwLock, TryLockRespectsHolders) {
  RwLock lock;
  lock.lock_shared();
  EXPECT_FALSE(lock.try_lock());
  EXPECT_TRUE(lock.try_lock_shared());  // readers share
  lock.unlock_shared();
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
}

TEST(RwLock, MutualExclusionUnderStress) {
  RwLocked<long> counter(0);
  RwLock lock;
  std::atomic<int> active_readers{0}, active_writers{0};
  std::atomic<int> violations{0};
  // A thread writes when (i + t) % 4 == 0, which holds for 500 of its 2000 iterations. Eight
  // threads therefore add 4000.
  constexpr int kThreads = 8, kIters = 2000;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIters; ++i) {
        if ((i + t) % 4 == 0) {
          WriteGuard g(lock);
          // The writer checks while still counted as active, so a second writer or any reader
          // inside at the same moment is caught.
          if (active_writers.fetch_add(1) != 0 || active_readers.load() != 0) ++violations;
          active_writers.fetch_sub(1);
          *counter.write() += 1;
        } else {
          ReadGuard g(lock);
          active_readers.fetch_add(1);
          if (active_writers.load() != 0) ++violations;
          active_readers.fetch_sub(1);
          (void)*counter.read();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(*counter.read(), long(kThreads) * kIters / 4);
  // While the write guard `w` is held, a read try must fail.
  auto w = counter.try_write();
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(counter.try_read().has_value());
}

// ---------------------------------------------------------------------------
// OnceCell

TEST(OnceCell, ConcurrentFirstUseRunsOneProbe) {
  OnceCell<std::string> cell;
  constexpr int kCallers = 16;
  std::atomic<int> arrived{0}, probes{0};
  std::vector<const std::string*> got(kCallers, nullptr);

  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      ++arrived;
      auto r = cell.get_or_try_init([&]() -> std::expected<std::string, int> {
        ++probes;
        // The initialiser holds until all 16 callers have arrived, so the other callers reach the
        // cell while it is being initialised.
        until([&] { return arrived.load() == kCallers; });  // everyone else is calling now
        return "opened";
      });
      ASSERT_TRUE(r.has_value());
      got[i] = &r->get();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(probes.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  // Every caller got a reference to the one stored value, not a copy.
  for (const std::string* p : got) EXPECT_EQ(p, cell.get());
  EXPECT_EQ(*cell.get(), "opened");
}

TEST(OnceCell, FailuresStayWithTheirCallers) {
  OnceCell<int> cell;
  constexpr int kCallers = 12, kFailures = 3;
  std::atomic<int> attempts{0};
  std::vector<std::expected<int, int>> results(kCallers);

  std::vector<std::thread> threads;
  for (int id = 0; id < kCallers; ++id) {
    threads.emplace_back([&, id] {
      auto r = cell.get_or_try_init([&]() -> std::expected<int, int> {
        // The first three attempts fail, each with its own caller's id. The fourth stores 1000 +
        // id, and later callers get that value without running their initialiser.
        if (attempts++ < kFailures) return std::unexpected(id);  // this caller's own error
        return 1000 + id;
      });
      results[id] = r ? std::expected<int, int>(r->get()) : std::unexpected(r.error());
    });
  }
  for (auto& t : threads) t.join();

  // Exactly four attempts ran: three failures and the one that set the cell.
  EXPECT_EQ(attempts.load(), kFailures + 1);
  ASSERT_NE(cell.get(), nullptr);
  int errors = 0;
  for (int id = 0; id < kCallers; ++id) {
    if (results[id]) {
      EXPECT_EQ(*results[id], *cell.get());
    } else {
      ++errors;
      EXPECT_EQ(results[id].error(), id) << "caller " << id << " got another caller's error";
    }
  }
  EXPECT_EQ(errors, kFailures);
}

TEST(OnceCell, FailedOrThrowingAttemptLeavesItEmpty) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  auto r1 = cell.get_or_try_init([]() -> std::expected<int, std::string> { return std::unexpected("down"); });
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "down");
  EXPECT_FALSE(cell.initialized());

  // An exception leaves the cell empty, just as an error result does.
  EXPECT_THROW(cell.get_or_try_init([]() -> std::expected<int, std::string> { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(cell.initialized());

  auto r2 = cell.get_or_try_init([]() -> std::expected<int, std::string> { return 7; });
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->get(), 7);
  // Set for good: later initialisers are not run.
  bool ran = false;
  auto r3 = cell.get_or_try_init([&]() -> std::expected<int, std::string> {
    ran = true;
    return 8;
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(&r3->get(), cell.get());
  EXPECT_EQ(*cell.get(), 7);
}

// ---------------------------------------------------------------------------
// Semaphore

TEST(Semaphore, BoundsConcurrency) {
  Semaphore sem(3);
  std::atomic<int> active{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Semaphore::Permit p = sem.acquire_permit();
        // 12 threads × 200 acquisitions. Each permit is held only for its loop iteration and
        // handed back when it is destroyed.
        ASSERT_TRUE(p);
        int now = ++active;
        int prev = peak.load();
        // The compare-exchange loop raises `peak` to the largest count of threads seen inside at
        // once.
        while (now > prev && !peak.compare_exchange_weak(prev, now)) {
        }
        --active;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore sem(0);
  Order order;
  std::thread a([&] {
    // With no permits, `a` queues asking for 2, then `b` queues asking for 1.
    ASSERT_TRUE(sem.acquire(2));
    order.add("a");
  });
  until([&] { return sem.waiting() == 1; });
  std::thread b([&] {
    ASSERT_TRUE(sem.acquire(1));
    order.add("b");
  });
  until([&] { return sem.waiting() == 2; });
  // A try is refused while others are queued, even if permits were free.
  EXPECT_FALSE(sem.try_acquire());  // others are queued

  // One permit is enough for `b` but not for `a` at the head, so both stay queued.
  sem.release(1);  // not enough for the head; b must not overtake
  EXPECT_EQ(sem.waiting(), 2u);
  sem.release(1);
  a.join();
  EXPECT_EQ(sem.waiting(), 1u);
  sem.release(1);
  b.join();
  EXPECT_EQ(order.get(), (std::vector<std::string>{"a", "b"}));
}

TEST(Semaphore, CloseWakesWaitersWithFailure) {
  Semaphore sem(0);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (!sem.acquire_permit()) ++failed;
    });
  until([&] { return sem.waiting() == 4; });
  // Closing fails all four waiters. After that, released permits cannot be acquired.
  sem.close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 4);
  EXPECT_TRUE(sem.is_closed());
  sem.release(1);
  EXPECT_FALSE(sem.acquire());
  EXPECT_FALSE(sem.try_acquire());
}

TEST(Semaphore, PermitsGoBackUnlessForgotten) {
  Semaphore sem(2);
  {
    auto p = sem.acquire_permit(2);
    ASSERT_TRUE(p);
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_FALSE(sem.try_acquire_permit());
  }
  EXPECT_EQ(sem.available(), 2u);
  // forget() keeps the permit's unit taken: available drops from 2 to 1 for good.
  sem.acquire_permit().forget();
  EXPECT_EQ(sem.available(), 1u);
}

// ---------------------------------------------------------------------------
// ThreadPool

TEST(ThreadPool, RunsTasksAndJoins) {
  ThreadPool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  std::vector<platform::JoinHandle<long>> handles;
  for (long i = 0; i < 100; ++i) handles.push_back(pool.spawn([i] { return i * i; }));
  long sum = 0;
  for (auto& h : handles) sum += h.join();
  // The sum of squares of 0 to 99 is 99·100·199/6 = 328350.
  EXPECT_EQ(sum, 328350);
  // The test thread is not one of the pool's workers.
  EXPECT_FALSE(pool.on_worker_thread());

  std::atomic<int> ran{0};
  auto v = pool.spawn([&] { ++ran; });
  v.join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPool, ExceptionsReachTheJoiner) {
  ThreadPool pool(1);
  auto h = pool.spawn([]() -> int { throw std::runtime_error("boom"); });
  // The exception thrown in the task is rethrown by join().
  EXPECT_THROW(h.join(), std::runtime_error);
}

TEST(ThreadPool, WorkerJoiningQueuedTaskRunsItInstead) {
  // If join only waited, the single worker would block on a task that no other thread can run.
  ThreadPool pool(1);  // the only worker waits on a task queued behind it
  auto outer = pool.spawn([&pool] {
    auto inner = pool.spawn([] { return 41; });
    return inner.join() + 1;
  });
  EXPECT_EQ(outer.join(), 42);
}

// A plain thread joining a task that no worker has started runs it itself:
// here the only worker is held until the joiner is done.
TEST(ThreadPool, PlainThreadJoiningQueuedTaskRunsItInstead) {
  ThreadPool pool(1);
  std::atomic<bool> release{false};
  // The blocker occupies the only worker until `release` is set.
  auto blocker = pool.spawn([&] { until([&] { return release.load(); }); });
  // queued() reaching zero means the worker has taken the blocker, so the next task stays queued.
  until([&] { return pool.queued() == 0; });  // the worker has taken it
  auto queued = pool.spawn([&pool] { return pool.on_worker_thread(); });
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_FALSE(queued.join());  // ran on this thread
  release = true;
  blocker.join();
}

TEST(ThreadPool, ScopedGlobalPoolReplacesPoolAndParallelism) {
  ThreadPool& before = ThreadPool::global();
  const size_t cpus = platform::available_parallelism();
  {
    ThreadPool small(2);
    // The scope installs `small` as the global pool and 7 as the parallelism, and restores both
    // when it ends.
    platform::ScopedGlobalPool scoped(small, 7);
    EXPECT_EQ(&ThreadPool::global(), &small);
    EXPECT_EQ(platform::available_parallelism(), 7u);
  }
  EXPECT_EQ(&ThreadPool::global(), &before);
  EXPECT_EQ(platform::available_parallelism(), cpus);
}

TEST(ThreadPool, StopRequestReachesTheTask) {
  ThreadPool pool(2);
  std::atomic<bool> started{false};
  auto h = pool.spawn([&](std::stop_token st) {
    started = true;
    until([&] { return st.stop_requested(); });
    return 5;
  });
  until([&] { return started.load(); });
  // The stop request reaches the task through its stop_token. The task then returns normally, so
  // join still gives 5.
  h.request_stop();
  EXPECT_EQ(h.join(), 5);
}

// A child forked after the global pool ran work has none of its workers; it
// gets a pool of its own on first use.
TEST(ThreadPool, ForkedChildMakesItsOwnGlobalPool) {
  auto& parent_pool = ThreadPool::global();
  std::vector<platform::JoinHandle<int>> hs;
  for (int i = 0; i < 8; ++i) hs.push_back(parent_pool.spawn([i] { return i; }));
  for (auto& h : hs) h.join();
  // Fork only once every worker waits for work: a worker still starting up
  // or finishing a task may hold a lock (the sanitizer's allocator or thread
  // registry) that the child would then wait for forever.
  until([&] { return parent_pool.idle() == parent_pool.size(); });
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child uses _exit, so no gtest or atexit code runs in it. Its exit status is the only
    // result the parent sees.
    alarm(20);  // a hang fails the test instead of blocking it
    auto& pool = ThreadPool::global();
    int sum = 0;
    std::vector<platform::JoinHandle<int>> child;
    for (int i = 0; i < 8; ++i) child.push_back(pool.spawn([i] { return i; }));
    for (auto& h : child) sum += h.join();
    // Success needs a pool distinct from the parent's and all eight tasks run: 0 + 1 + … + 7 = 28.
    _exit(&pool != &parent_pool && sum == 28 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The fork leaves the parent's global pool unchanged.
  EXPECT_EQ(&ThreadPool::global(), &parent_pool);
}

TEST(ThreadPool, DestructorRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(1);
    // The handles are dropped at once. The pool's destructor must still run all 50 tasks before
    // returning.
    for (int i = 0; i < 50; ++i) pool.spawn([&] { ++ran; });  // handles dropped: detached
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(ThreadPool, GlobalPoolUsesAvailableCpus) {
  size_t n = platform::available_parallelism();
  EXPECT_GE(n, 1u);
  // When hardware_concurrency() reports 0, the upper bound falls back to n itself.
  EXPECT_LE(n, size_t(std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : n));
  ThreadPool& g = ThreadPool::global();
  EXPECT_EQ(&g, &ThreadPool::global());
  EXPECT_EQ(g.size(), n);
  EXPECT_EQ(g.spawn([] { return 3; }).join(), 3);
}

// Each row gives the same quota in both cgroup formats, and both parsers must return the same
// number of CPUs.
struct QuotaCase {
  const char* name;
  std::string cpu_max;   // cgroup v2
  std::string quota;     // cgroup v1
  std::string period;
  std::optional<size_t> cpus;
};

class CgroupQuota : public testing::TestWithParam<QuotaCase> {};

TEST_P(CgroupQuota, Parses) {
  const QuotaCase& c = GetParam();
  EXPECT_EQ(platform::detail::cpus_from_cgroup2(c.cpu_max), c.cpus);
  EXPECT_EQ(platform::detail::cpus_from_cgroup1(c.quota, c.period), c.cpus);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CgroupQuota,
    testing::Values(QuotaCase{"Unlimited", "max 100000\n", "-1\n", "100000\n", std::nullopt},
                    QuotaCase{"TwoCpus", "200000 100000\n", "200000\n", "100000\n", 2},
                    QuotaCase{"FractionRoundsDown", "250000 100000", "250000", "100000", 2},
                    QuotaCase{"BelowOneGivesOne", "50000 100000\n", "50000\n", "100000\n", 1},
                    QuotaCase{"ZeroPeriod", "100000 0", "100000", "0", std::nullopt},
                    QuotaCase{"Garbage", "lots", "x", "100000", std::nullopt}),
    [](const testing::TestParamInfo<QuotaCase>& i) { return std::string(i.param.name); });

}  // namespace
