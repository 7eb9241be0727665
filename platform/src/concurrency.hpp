// Blocking concurrency primitives: a fair reader-writer lock, a counting
// semaphore, a run-once cell and the process-wide thread pool.
//
// Engine operations run on the calling thread; parallel work goes to one
// process-wide ThreadPool. A pool task must never block waiting on another
// task of the same pool (join, semaphore, latch, ...): the task it waits for
// may sit in the queue behind it with no free worker left to run it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------
// RwLock: readers and writers are admitted first come, first served. A waiting
// writer holds back every reader that arrives after it; readers queued next to
// each other are admitted together.
class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();
  void unlock();
  bool try_lock();
  void lock_shared();
  void unlock_shared();
  bool try_lock_shared();

  // Number of callers queued for the lock, read without taking it: a
  // long-running reader may poll it to let a queued writer in.
  size_t waiting() const { return waiting_.load(std::memory_order_acquire); }
  // Number of readers holding the lock (for diagnostics and tests).
  uint32_t readers() const;

 private:
  struct Waiter;
  void enqueue_and_wait(std::unique_lock<std::mutex>& l, bool writer);
  void admit();  // caller holds m_

  mutable std::mutex m_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::atomic<size_t> waiting_{0};  // changed under m_
  uint32_t readers_ = 0;
  bool writer_ = false;
};

class ReadGuard {
 public:
  ReadGuard() = default;
  explicit ReadGuard(RwLock& l) : l_(&l) { l.lock_shared(); }
  ReadGuard(RwLock& l, std::adopt_lock_t) : l_(&l) {}
  ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
      release();
      l_ = std::exchange(o.l_, nullptr);
    }
    return *this;
  }
  ~ReadGuard() { release(); }
  void release() {
    if (l_) std::exchange(l_, nullptr)->unlock_shared();
  }
  bool owns_lock() const { return l_ != nullptr; }

 private:
  RwLock* l_ = nullptr;
};

class WriteGuard {
 public:
  WriteGuard() = default;
  explicit WriteGuard(RwLock& l) : l_(&l) { l.lock(); }
  WriteGuard(RwLock& l, std::adopt_lock_t) : l_(&l) {}
  WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& o) noexcept {
    if (this != &o) {
      release();
      l_ = std::exchange(o.l_, nullptr);
    }
    return *this;
  }
  ~WriteGuard() { release(); }
  void release() {
    if (l_) std::exchange(l_, nullptr)->unlock();
  }
  bool owns_lock() const { return l_ != nullptr; }

 private:
  RwLock* l_ = nullptr;
};

// A value that is only reached through the lock: read() gives shared const
// access, write() exclusive mutable access, each for the guard's lifetime.
template <class T>
class RwLocked {
 public:
  template <class U, class Guard>
  class Access {
   public:
    U& operator*() const { return *p_; }
    U* operator->() const { return p_; }
    U* get() const { return p_; }

   private:
    friend class RwLocked;
    Access(Guard g, U* p) : g_(std::move(g)), p_(p) {}
    Guard g_;
    U* p_;
  };
  using ReadAccess = Access<const T, ReadGuard>;
  using WriteAccess = Access<T, WriteGuard>;

  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  ReadAccess read() const { return ReadAccess(ReadGuard(lock_), &value_); }
  WriteAccess write() { return WriteAccess(WriteGuard(lock_), &value_); }
  std::optional<ReadAccess> try_read() const {
    if (!lock_.try_lock_shared()) return std::nullopt;
    return ReadAccess(ReadGuard(lock_, std::adopt_lock), &value_);
  }
  std::optional<WriteAccess> try_write() {
    if (!lock_.try_lock()) return std::nullopt;
    return WriteAccess(WriteGuard(lock_, std::adopt_lock), &value_);
  }
  RwLock& lock() const { return lock_; }

 private:
  mutable RwLock lock_;
  T value_;
};

// ---------------------------------------------------------------------------
// Semaphore: a counting semaphore whose waiters are served in arrival order.
// Once closed, every waiting and later acquire fails; release still works.
class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)), n_(o.n_) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::exchange(o.s_, nullptr);
        n_ = o.n_;
      }
      return *this;
    }
    ~Permit() { reset(); }
    // Gives the permits back.
    void reset() {
      if (s_) std::exchange(s_, nullptr)->release(n_);
    }
    // Keeps the permits consumed for good.
    void forget() { s_ = nullptr; }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class Semaphore;
    Permit(Semaphore* s, size_t n) : s_(s), n_(n) {}
    Semaphore* s_ = nullptr;
    size_t n_ = 0;
  };

  explicit Semaphore(size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Blocks until n permits are granted (true) or the semaphore is closed (false).
  bool acquire(size_t n = 1);
  // Takes n permits only if nobody is queued and they are free now.
  bool try_acquire(size_t n = 1);
  void release(size_t n = 1);
  void close();
  bool is_closed() const;
  size_t available() const;
  size_t waiting() const;

  // RAII forms: an empty Permit means closed (acquire) or not free (try).
  Permit acquire_permit(size_t n = 1) { return acquire(n) ? Permit(this, n) : Permit(); }
  Permit try_acquire_permit(size_t n = 1) { return try_acquire(n) ? Permit(this, n) : Permit(); }

 private:
  struct Waiter;
  void admit();  // caller holds m_

  mutable std::mutex m_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  size_t waiting_ = 0;
  size_t permits_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// OnceCell: set at most once by the first initialiser that succeeds.
// Initialisers run one at a time in arrival order. A failed (or throwing)
// initialiser leaves the cell empty and the next waiter runs its own; its
// error goes only to its own caller. Once set, the value never changes.
// An initialiser must not use the same cell.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or null while the cell is empty. One atomic load.
  const T* get() const { return set_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool initialized() const { return set_.load(std::memory_order_acquire); }

  // f() -> std::expected<T, E>.
  template <class F>
  auto get_or_try_init(F&& f)
      -> std::expected<std::reference_wrapper<const T>, typename std::invoke_result_t<F&>::error_type> {
    if (const T* v = get()) return std::cref(*v);
    Semaphore::Permit permit = turn_.acquire_permit();
    if (!permit) return std::cref(*value_);  // closed: set while we waited
    auto r = std::invoke(f);
    if (!r) return std::unexpected(std::move(r.error()));  // permit goes back
    value_.emplace(std::move(*r));
    set_.store(true, std::memory_order_release);
    permit.forget();
    turn_.close();
    return std::cref(*value_);
  }

 private:
  std::atomic<bool> set_{false};
  std::optional<T> value_;
  Semaphore turn_{1};
};

// ---------------------------------------------------------------------------
// CPUs this process may use: the affinity mask, bounded by a cgroup CPU quota
// (v2 cpu.max, else v1 cfs quota/period, rounded down); at least 1. Computed
// once per process.
size_t available_parallelism();

namespace detail {
size_t detect_parallelism();
// "max 100000" -> none; "250000 100000" -> 2.
std::optional<size_t> cpus_from_cgroup2(std::string_view cpu_max);
// quota "-1" -> none; "150000", "100000" -> 1.
std::optional<size_t> cpus_from_cgroup1(std::string_view quota, std::string_view period);
}  // namespace detail

class ThreadPool;

namespace detail {

struct TaskBase {
  virtual ~TaskBase() = default;
  virtual void run() = 0;
};

template <class T>
class TaskState : public TaskBase {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // Whoever claims the task runs it: a worker, or a worker that joins it.
  bool claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  void finish(std::optional<Stored> v, std::exception_ptr e) {
    std::lock_guard l(m_);
    value_ = std::move(v);
    error_ = std::move(e);
    done_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return done_; });
  }
  bool done() {
    std::lock_guard l(m_);
    return done_;
  }
  Stored take() {
    wait();
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }
  std::stop_source& stop() { return stop_; }

 private:
  std::atomic<bool> claimed_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<Stored> value_;
  std::exception_ptr error_;
  std::stop_source stop_;
};

template <class T, class F>
class Task final : public TaskState<T> {
 public:
  explicit Task(F f) : f_(std::move(f)) {}
  void run() override {
    if (!this->claim()) return;
    std::optional<typename TaskState<T>::Stored> v;
    std::exception_ptr e;
    try {
      if constexpr (std::is_void_v<T>) {
        call();
        v.emplace();
      } else {
        v.emplace(call());
      }
    } catch (...) {
      e = std::current_exception();
    }
    f_.reset();  // drop captures before waking the joiner
    this->finish(std::move(v), std::move(e));
  }

 private:
  decltype(auto) call() {
    if constexpr (std::is_invocable_v<F&, std::stop_token>)
      return std::invoke(*f_, this->stop().get_token());
    else
      return std::invoke(*f_);
  }
  std::optional<F> f_;
};

template <class F>
using TaskResult = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                               std::invoke_result<F&, std::stop_token>,
                                               std::invoke_result<F&>>::type;

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task, which still
// runs. join() may be called once.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  bool valid() const { return st_ != nullptr; }
  bool is_finished() const { return st_->done(); }
  // Asks a task that takes a std::stop_token to stop early.
  void request_stop() { st_->stop().request_stop(); }
  // Waits for the task to finish.
  void wait() const {
    help();
    st_->wait();
  }
  // Waits for the task and returns its result (rethrows what it threw).
  T join() {
    help();
    auto st = std::move(st_);
    if constexpr (std::is_void_v<T>)
      st->take();
    else
      return st->take();
  }

 private:
  friend class ThreadPool;
  JoinHandle(std::shared_ptr<detail::TaskState<T>> st, const ThreadPool* pool)
      : st_(std::move(st)), pool_(pool) {}
  void help() const;

  std::shared_ptr<detail::TaskState<T>> st_;
  const ThreadPool* pool_ = nullptr;
};

// A fixed set of worker threads taking tasks from one FIFO queue.
class ThreadPool {
 public:
  explicit ThreadPool(size_t workers);
  // Runs what is still queued, then joins the workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The process-wide pool with available_parallelism() workers; made on
  // first use and never shut down. A forked child makes a new one on its
  // first use. Throws std::system_error when no thread can be started.
  static ThreadPool& global();

  size_t size() const { return workers_.size(); }
  // Tasks in the queue not yet taken by a worker, counting one that a joiner
  // ran itself until a worker drops it (for diagnostics and tests).
  size_t queued() const;
  // Workers waiting for a task (for tests: a process forked while all are
  // waiting has no worker of this pool inside the allocator or thread setup).
  size_t idle() const;
  // True on one of this pool's worker threads.
  bool on_worker_thread() const;

  // Queues f(), or f(std::stop_token) when f accepts one.
  template <class F>
  auto spawn(F&& f) -> JoinHandle<detail::TaskResult<std::decay_t<F>>> {
    using T = detail::TaskResult<std::decay_t<F>>;
    auto task = std::make_shared<detail::Task<T, std::decay_t<F>>>(std::forward<F>(f));
    push(task);
    return JoinHandle<T>(std::move(task), this);
  }

 private:
  void push(std::shared_ptr<detail::TaskBase> task);
  void work();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<detail::TaskBase>> queue_;
  bool stopping_ = false;
  size_t idle_ = 0;
  std::vector<std::thread> workers_;
};

// For tests: while alive, ThreadPool::global() is `pool` and
// available_parallelism() is `parallelism`. Not nestable.
class ScopedGlobalPool {
 public:
  ScopedGlobalPool(ThreadPool& pool, size_t parallelism);
  ~ScopedGlobalPool();
  ScopedGlobalPool(const ScopedGlobalPool&) = delete;
  ScopedGlobalPool& operator=(const ScopedGlobalPool&) = delete;
};

// Whoever joins a task that no worker has started yet runs it itself, on a
// worker or on any other thread, rather than wait for a worker that may
// never come (all of them may be queued for a lock the joiner holds).
template <class T>
void JoinHandle<T>::help() const {
  if (pool_) st_->run();
}

}  // namespace platform
