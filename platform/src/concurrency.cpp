/*
 * Implements the reader-writer lock, semaphore, CPU-count detection and thread pool declared in
 * concurrency.hpp. RwLock and Semaphore each keep an intrusive FIFO of Waiter records that live on
 * the blocked caller's stack. The releasing side pops, marks and notifies each waiter under m_, so
 * no node is touched after its owner returns. The CPU count takes the affinity mask and caps it
 * with a cgroup quota, located through /proc/self/cgroup and /proc/self/mountinfo; it is computed
 * once per process, and tests can override it. The global pool is built lazily and published by
 * compare-exchange, and a pthread_atfork handler makes a forked child build its own.
 */
#include "platform/src/concurrency.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

// ---------------------------------------------------------------------------
// RwLock

// A queued caller, living on its own stack until admitted.
struct RwLock::Waiter {
  std::condition_variable cv;
  bool writer = false;
  // Set only by admit() under m_. It is the wait predicate, so a spurious wakeup goes back to
  // waiting.
  bool admitted = false;
  Waiter* next = nullptr;
};

void RwLock::enqueue_and_wait(std::unique_lock<std::mutex>& l, bool writer) {
  Waiter w;
  w.writer = writer;
  (tail_ ? tail_->next : head_) = &w;
  tail_ = &w;
  ++waiting_;
  // The wait releases m_ while blocked. By the time admitted is true, admit() has already set
  // writer_ or bumped readers_ for this caller, so it returns holding the lock.
  w.cv.wait(l, [&] { return w.admitted; });
}

// Pops from the front only while the head can enter. Adjacent readers go in one pass: with the
// queue R,R,W and no holder, both readers are admitted (readers_ = 2), then W stops the loop
// because readers_ > 0.
void RwLock::admit() {
  while (head_) {
    Waiter* w = head_;
    // Only the head is examined, so a reader queued behind a waiting writer never passes it.
    if (writer_ || (w->writer && readers_ > 0)) return;
    if (w->writer)
      writer_ = true;
    else
      ++readers_;
    head_ = w->next;
    if (!head_) tail_ = nullptr;
    --waiting_;
    w->admitted = true;
    w->cv.notify_one();  // under m_, so w is still alive
    if (writer_) return;
  }
}

void RwLock::lock() {
  std::unique_lock l(m_);
  // The fast path also needs an empty queue, so a newcomer never overtakes queued callers.
  if (!head_ && !writer_ && readers_ == 0) {
    writer_ = true;
    return;
  }
  enqueue_and_wait(l, true);
}

bool RwLock::try_lock() {
  std::lock_guard l(m_);
  if (head_ || writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void RwLock::unlock() {
  std::lock_guard l(m_);
  writer_ = false;
  admit();
}

void RwLock::lock_shared() {
  std::unique_lock l(m_);
  // A reader joins current readers only when nobody is queued, which is how a waiting writer holds
  // back later readers.
  if (!head_ && !writer_) {
    ++readers_;
    return;
  }
  enqueue_and_wait(l, false);
}

bool RwLock::try_lock_shared() {
  std::lock_guard l(m_);
  if (head_ || writer_) return false;
  ++readers_;
  return true;
}

void RwLock::unlock_shared() {
  std::lock_guard l(m_);
  // Only the last reader out calls admit(), since a writer at the head cannot enter before
  // readers_ reaches 0.
  if (--readers_ == 0) admit();
}

uint32_t RwLock::readers() const {
  std::lock_guard l(m_);
  return readers_;
}

// ---------------------------------------------------------------------------
// Semaphore

struct Semaphore::Waiter {
  std::condition_variable cv;
  size_t n = 0;
  bool done = false;
  // Tells a grant apart from a wakeup by close(); done alone only ends the wait.
  bool granted = false;
  Waiter* next = nullptr;
};

void Semaphore::admit() {
  // Strict FIFO: with 3 permits, a head asking for 5 and a next waiter asking for 1, neither is
  // admitted until releases bring permits_ to 5.
  while (head_ && head_->n <= permits_) {
    Waiter* w = head_;
    permits_ -= w->n;
    head_ = w->next;
    if (!head_) tail_ = nullptr;
    --waiting_;
    w->done = w->granted = true;
    w->cv.notify_one();
  }
}

bool Semaphore::acquire(size_t n) {
  std::unique_lock l(m_);
  if (closed_) return false;
  if (!head_ && n <= permits_) {
    permits_ -= n;
    return true;
  }
  Waiter w;
  w.n = n;
  (tail_ ? tail_->next : head_) = &w;
  tail_ = &w;
  ++waiting_;
  w.cv.wait(l, [&] { return w.done; });
  // False when close() woke this waiter instead of a grant.
  return w.granted;
}

bool Semaphore::try_acquire(size_t n) {
  std::lock_guard l(m_);
  if (closed_ || head_ || n > permits_) return false;
  permits_ -= n;
  return true;
}

void Semaphore::release(size_t n) {
  std::lock_guard l(m_);
  permits_ += n;
  admit();
}

void Semaphore::close() {
  std::lock_guard l(m_);
  closed_ = true;
  // Each waiter is woken with granted still false, so its acquire() returns false; permits are
  // untouched.
  while (head_) {
    Waiter* w = head_;
    head_ = w->next;
    w->done = true;
    w->cv.notify_one();
  }
  tail_ = nullptr;
  waiting_ = 0;
}

bool Semaphore::is_closed() const {
  std::lock_guard l(m_);
  return closed_;
}

size_t Semaphore::available() const {
  std::lock_guard l(m_);
  return permits_;
}

size_t Semaphore::waiting() const {
  std::lock_guard l(m_);
  return waiting_;
}

// ---------------------------------------------------------------------------
// CPU count

namespace detail {
namespace {

// Trailing newlines and spaces are trimmed, then the whole rest must be digits. "max", "-1" and
// the empty string all yield nullopt.
std::optional<uint64_t> parse_u64(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Integer division rounds down, with a floor of 1: 250000/100000 gives 2, and 50000/100000 gives
// 0, raised to 1.
std::optional<size_t> cpus_from(uint64_t quota, uint64_t period) {
  if (period == 0) return std::nullopt;
  return static_cast<size_t>(std::max<uint64_t>(quota / period, 1));
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Empty fields are kept, so "a:" gives {"a", ""}.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

struct CgroupMount {
  std::string root;   // the cgroup path mounted there
  std::string point;  // where it is mounted
};

// The cgroup2 mount and the cgroup1 mount carrying the cpu controller.
void find_mounts(std::optional<CgroupMount>& v2, std::optional<CgroupMount>& v1) {
  // Fields before " - " hold the mount root at index 3 and the mount point at 4. After it come the
  // filesystem type at 0 and the options at 2. The first matching line of each kind wins.
  auto text = read_file("/proc/self/mountinfo");
  if (!text) return;
  for (std::string_view line : split(*text, '\n')) {
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    auto pre = split(line.substr(0, dash), ' ');
    auto post = split(line.substr(dash + 3), ' ');
    if (pre.size() < 5 || post.size() < 3) continue;
    CgroupMount m{std::string(pre[3]), std::string(pre[4])};
    if (post[0] == "cgroup2" && !v2) v2 = m;
    if (post[0] == "cgroup" && !v1) {
      for (auto opt : split(post[2], ','))
        if (opt == "cpu") v1 = m;
    }
  }
}

// The directory of `path` under the mount, then each parent up to the mount
// point; the smallest limit found wins.
template <class Read>
std::optional<size_t> walk_up(const CgroupMount& m, std::string_view path, Read read) {
  // Strips the mount's root from the cgroup path. With root "/", point "/sys/fs/cgroup" and path
  // "/a/b", the loop reads /sys/fs/cgroup/a/b, then /sys/fs/cgroup/a, then /sys/fs/cgroup itself,
  // and stops there.
  std::string rel(path);
  if (m.root != "/" && rel.starts_with(m.root)) rel.erase(0, m.root.size());
  std::string dir = m.point;
  if (!rel.empty() && rel != "/") dir += (rel.front() == '/' ? "" : "/") + rel;
  std::optional<size_t> best;
  for (;;) {
    if (auto n = read(dir)) best = best ? std::min(*best, *n) : *n;
    if (dir.size() <= m.point.size()) break;
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash < m.point.size()) break;
    dir.resize(slash);
  }
  return best;
}

std::optional<size_t> cgroup_limit() {
  std::string v2_path, v1_path;
  bool has_v2 = false, has_v1 = false;
  if (auto text = read_file("/proc/self/cgroup")) {
    for (std::string_view line : split(*text, '\n')) {
      auto parts = split(line, ':');
      if (parts.size() < 3) continue;
      // Takes everything after the second colon rather than parts[2], so a colon inside the path
      // survives.
      std::string_view path = line.substr(parts[0].size() + parts[1].size() + 2);
      // The cgroup2 entry is hierarchy "0" with an empty controller list.
      if (parts[0] == "0" && parts[1].empty()) {
        v2_path = path;
        has_v2 = true;
      }
      for (auto c : split(parts[1], ','))
        if (c == "cpu") {
          v1_path = path;
          has_v1 = true;
        }
    }
  }
  std::optional<CgroupMount> m2, m1;
  find_mounts(m2, m1);
  auto read2 = [](const std::string& dir) -> std::optional<size_t> {
    auto t = read_file(dir + "/cpu.max");
    return t ? cpus_from_cgroup2(*t) : std::nullopt;
  };
  auto read1 = [](const std::string& dir) -> std::optional<size_t> {
    auto q = read_file(dir + "/cpu.cfs_quota_us");
    auto p = read_file(dir + "/cpu.cfs_period_us");
    return q && p ? cpus_from_cgroup1(*q, *p) : std::nullopt;
  };
  if (has_v2) {
    // When mountinfo names no mount, a conventional location is assumed. The v1 hierarchy is
    // consulted only when v2 yields no limit.
    if (auto n = walk_up(m2.value_or(CgroupMount{"/", "/sys/fs/cgroup"}), v2_path, read2)) return n;
  }
  if (has_v1) {
    if (auto n = walk_up(m1.value_or(CgroupMount{"/", "/sys/fs/cgroup/cpu"}), v1_path, read1)) return n;
  }
  return std::nullopt;
}

size_t affinity_cpus() {
  // Doubles the mask size from CPU_SETSIZE up to 2^20 CPUs until the kernel accepts it. If no size
  // works, the online CPU count is used.
  for (size_t ncpu = CPU_SETSIZE; ncpu <= (size_t{1} << 20); ncpu *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (!set) break;
    size_t bytes = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      size_t n = static_cast<size_t>(CPU_COUNT_S(bytes, set));
      CPU_FREE(set);
      return n;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;  // EINVAL: the mask is larger, try again
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

}  // namespace

std::optional<size_t> cpus_from_cgroup2(std::string_view cpu_max) {
  auto parts = split(cpu_max, ' ');
  if (parts.size() < 2) return std::nullopt;
  auto quota = parse_u64(parts[0]);  // "max" fails here: no limit
  auto period = parse_u64(parts[1]);
  if (!quota || !period) return std::nullopt;
  return cpus_from(*quota, *period);
}

std::optional<size_t> cpus_from_cgroup1(std::string_view quota, std::string_view period) {
  auto q = parse_u64(quota);  // "-1" fails here: no limit
  auto p = parse_u64(period);
  if (!q || !p) return std::nullopt;
  return cpus_from(*q, *p);
}

size_t detect_parallelism() {
  size_t n = affinity_cpus();
  // Either bound alone can apply; the result is never below 1.
  if (auto limit = cgroup_limit()) n = std::min(n, *limit);
  return std::max<size_t>(n, 1);
}

}  // namespace detail

namespace {
std::atomic<ThreadPool*> g_pool_override{nullptr};
std::atomic<size_t> g_parallelism_override{0};
}  // namespace

size_t available_parallelism() {
  // A nonzero override wins. Otherwise detection runs once, in the thread-safe initialisation of
  // the function-local static.
  if (size_t o = g_parallelism_override.load(std::memory_order_acquire)) return o;
  static const size_t n = detail::detect_parallelism();
  return n;
}

ScopedGlobalPool::ScopedGlobalPool(ThreadPool& pool, size_t parallelism) {
  // Clamped to 1 because 0 means "no override" to available_parallelism().
  g_parallelism_override.store(std::max<size_t>(parallelism, 1), std::memory_order_release);
  g_pool_override.store(&pool, std::memory_order_release);
}

ScopedGlobalPool::~ScopedGlobalPool() {
  g_pool_override.store(nullptr, std::memory_order_release);
  g_parallelism_override.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// ThreadPool

namespace {
// Each worker sets this on entry to work(); on_worker_thread() compares it with the pool's
// address.
thread_local const ThreadPool* tl_worker_of = nullptr;
}

ThreadPool::ThreadPool(size_t workers) {
  workers = std::max<size_t>(workers, 1);
  workers_.reserve(workers);
  // A joinable std::thread must not be destroyed, so on failure the started workers are stopped
  // and joined before the exception propagates.
  try {
    for (size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this] { work(); });
      pthread_setname_np(workers_.back().native_handle(), "nuvra-worker");
    }
  } catch (...) {
    // Threads could not be started: stop the ones that were.
    {
      std::lock_guard l(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard l(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Workers leave work() only once the queue is empty, so queued tasks still run before the join
  // completes.
  for (auto& t : workers_) t.join();
}

namespace {

// The process-wide pool; never destroyed, since workers may still be busy
// while the process exits.
std::atomic<ThreadPool*> g_pool{nullptr};

// A forked child has none of the parent's worker threads, and the pool's
// lock may have been held by one of them: the child leaves that pool alone
// for good and makes its own on first use.
void forget_pool_after_fork() { g_pool.store(nullptr, std::memory_order_relaxed); }

}  // namespace

ThreadPool& ThreadPool::global() {
  if (ThreadPool* o = g_pool_override.load(std::memory_order_acquire)) return *o;
  if (ThreadPool* p = g_pool.load(std::memory_order_acquire)) return *p;
  // Registered once, by the first call that reaches pool construction.
  static const int registered = pthread_atfork(nullptr, nullptr, &forget_pool_after_fork);
  (void)registered;
  // Throws when no thread can be started; the next call tries again.
  auto fresh = std::make_unique<ThreadPool>(available_parallelism());
  ThreadPool* expected = nullptr;
  // On losing the race, `fresh` goes out of scope and its destructor joins its idle workers.
  if (g_pool.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
  return *expected;  // another caller's pool won; ours is stopped and freed
}

size_t ThreadPool::idle() const {
  std::lock_guard l(m_);
  return idle_;
}

bool ThreadPool::on_worker_thread() const { return tl_worker_of == this; }

size_t ThreadPool::queued() const {
  std::lock_guard l(m_);
  return queue_.size();
}

void ThreadPool::push(std::shared_ptr<detail::TaskBase> task) {
  {
    std::lock_guard l(m_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      cv_.notify_one();
      return;
    }
  }
  // After stopping_ is set, no worker would take the task, so the caller runs it.
  task->run();  // pool is going away: run it here
}

void ThreadPool::work() {
  tl_worker_of = this;
  for (;;) {
    std::shared_ptr<detail::TaskBase> task;
    {
      std::unique_lock l(m_);
      ++idle_;
      // idle_ counts only workers blocked in this wait.
      cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      // Returns only when stopping and drained, which is what lets the destructor run the
      // remaining tasks.
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside m_ so other workers keep taking tasks. If a joiner already claimed the task,
    // run() returns at once; the shared_ptr keeps the state alive until then.
    task->run();
  }
}

}  // namespace platform
