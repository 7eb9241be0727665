// Reads of one array across many datasets: a list with one entry per dataset,
// or one array stacked along a leading dataset axis.
//
// Every dataset that declares an array keeps it in the one array file of the
// array's name, under the dataset's name. The file is obtained once per call;
// the per-dataset reads run on the global pool in tasks of a few consecutive
// datasets each (about three tasks per permit), at most
// available_parallelism() tasks at a time through a semaphore made per call.
// A task reads its datasets one after another, so no more reads run at once
// than there are permits; it keeps the file's shared lock from one dataset to
// the next and lets it go in between whenever a writer queues for it. Tasks
// start one from each of `permits` runs of the list in turn, so the reads
// running at once load different blocks side by side. When the datasets add
// up to more than half the block cache, each task keeps the block it decoded
// last outside the cache for its next dataset, as one large read would.
// The calling thread takes a permit before each spawn and spawns no more once
// a task has failed; a task hands each result to the call's sink itself (its
// own list entry or stacked row) and reports once, when it is done or at its
// first failure. The first failure reported ends the call, the other tasks
// stop between datasets (a running read between chunks), and the call returns
// once none of them runs. A caller that is itself a pool worker reads inline,
// one dataset after another, so it never waits on pool work.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "nuvra/src/record_check.hpp"
#include "nuvra/src/store.hpp"
#include "platform/src/checked.hpp"
#include "platform/src/concurrency.hpp"
#include "platform/src/text.hpp"
#include "platform/src/tracing.hpp"
#include "tessra/src/timestamp.hpp"

namespace nuvra::store {

using error::Error;
using platform::debug_list;
using error::fail;
using platform::tracing::Level;

namespace {

template <class T>
using Shared = platform::SharedNdArray<T>;
template <class T>
using ReadResult = tessra::error::Result<Shared<T>>;

[[noreturn]] void invariant_broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

Error storage_error(std::string text) { return Error(tessra::error::Error::storage(std::move(text))); }

// What a read checks the file's records against: the handle's metadata,
// its store and the array's name.
struct Declared {
  const dataset::SharedMeta& meta;
  const platform::object_store::ObjectStore& store;
  std::string_view array;
};

// One dataset's region of a file the caller holds shared. The file's record
// must be the one the dataset's schema declares before anything is allocated.
template <class T>
ReadResult<T> read_held(const tessra::file::ArrayFile& f, const Declared& declared, const std::string& dataset,
                        const schema::ArraySchema& schema, std::vector<uint64_t> start, std::vector<uint64_t> shape,
                        std::stop_token stop = {}, tessra::file::BlockHold* hold = nullptr) {
  TESSRA_TRY_VOID(
      record_check::record_declared(f, dataset, declared.array, schema, declared.meta, declared.store));
  return f.template read_array<T>(dataset, std::move(start), std::move(shape), std::move(stop), hold);
}

// One dataset's region under the file's shared lock, released on return.
template <class T>
ReadResult<T> read_dataset(const array::FileLock& file, const Declared& declared, const std::string& dataset,
                           const schema::ArraySchema& schema, std::vector<uint64_t> start,
                           std::vector<uint64_t> shape, tessra::file::BlockHold* hold = nullptr) {
  auto f = file.read();
  return read_held<T>(*f, declared, dataset, schema, std::move(start), std::move(shape), {}, hold);
}

// A dataset to read: its position in the list and its schema.
struct Wanted {
  size_t index;
  schema::ArraySchema schema;
};

// Tasks per permit: enough for the tasks to even out when some datasets
// take longer, few enough that a small read does not pay for a task.
constexpr size_t kTasksPerPermit = 3;

// Datasets per task for `count` datasets and `permits` permits: one each as
// long as that leaves no more than kTasksPerPermit tasks per permit.
size_t datasets_per_task(size_t count, size_t permits) {
  const size_t tasks = permits * kTasksPerPermit;
  return std::max<size_t>(1, count / tasks + (count % tasks != 0));
}

// The first dataset of each task, in the order the tasks are started: the
// tasks are cut into `permits` runs of neighbours and started one from each
// run in turn, so the reads running at once lie far apart in the list and
// load different blocks side by side instead of waiting for one.
std::vector<size_t> task_order(size_t count, size_t per_task, size_t permits) {
  const size_t tasks = count / per_task + (count % per_task != 0);
  const size_t runs = std::max<size_t>(1, std::min(permits, tasks));
  const size_t per_run = tasks / runs + (tasks % runs != 0);
  std::vector<size_t> order;
  order.reserve(tasks);
  for (size_t k = 0; k < per_run; ++k) {
    for (size_t r = 0; r < runs; ++r) {
      const size_t t = r * per_run + k;
      if (t < tasks) order.push_back(t * per_task);
    }
  }
  return order;
}

// Takes a read's result: stores it as list entry or stacked row `index`.
// Called from the tasks, at most once per index, never twice at once for one
// index.
template <class T>
using Sink = std::function<Result<void>(size_t index, Shared<T> array)>;

// What the tasks of one call read. It is borrowed by the tasks: the read set
// that runs them waits for every task before the call returns.
template <class T>
struct Reads {
  const array::FileLock& file;
  const Declared& declared;
  std::span<const std::string> names;
  const std::vector<Wanted>& wanted;
  const std::vector<uint64_t>& start;
  const std::vector<uint64_t>& shape;
  const Sink<T>& sink;
  // Blocks decoded outside the block cache, one held per task.
  bool hold_blocks;
};

// Spawned read tasks, each reporting once (done, or its first failure);
// reports are taken in order of arrival. A task reports, then lets go of its
// permit, so a failure is seen by whoever takes the next permit. Dropping
// the set asks every task to stop (one not started returns at once, a
// running one stops before its next dataset and its read before the next
// chunk) and waits until none of them runs any more.
template <class T>
class ReadSet {
 public:
  explicit ReadSet(const Reads<T>& reads) : reads_(reads), inbox_(std::make_shared<Inbox>()) {}
  ReadSet(const ReadSet&) = delete;
  ReadSet& operator=(const ReadSet&) = delete;
  ~ReadSet() {
    stop_.request_stop();
    for (auto& h : handles_) h.wait();
  }

  // A task reading wanted[begin, end) in order.
  void spawn(size_t begin, size_t end, std::shared_ptr<platform::Semaphore> semaphore,
             platform::Semaphore::Permit permit) {
    handles_.reserve(handles_.size() + 1);
    handles_.push_back(platform::ThreadPool::global().spawn(
        [this, inbox = inbox_, begin, end, stop = stop_.get_token(),
         held = Held{std::move(semaphore), std::move(permit)}]() mutable {
          inbox->push(run(*inbox, begin, end, stop));
          held.permit.reset();
        }));
    ++outstanding_;
  }

  // True once a task has reported a failure.
  bool failed() const { return inbox_->failed.load(std::memory_order_acquire); }

  // The next report; nothing once every task has reported.
  std::optional<Result<void>> join_next() {
    if (outstanding_ == 0) return std::nullopt;
    --outstanding_;
    return inbox_->pop();
  }

 private:
  struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Result<void>> done;
    std::atomic<bool> failed{false};

    void push(Result<void> r) {
      {
        std::lock_guard l(m);
        if (!r) failed.store(true, std::memory_order_release);
        done.push_back(std::move(r));
      }
      cv.notify_one();
    }
    Result<void> pop() {
      std::unique_lock l(m);
      cv.wait(l, [&] { return !done.empty(); });
      Result<void> front = std::move(done.front());
      done.pop_front();
      return front;
    }
  };

  // A task's permit; the semaphore is declared first so that it outlives it.
  struct Held {
    std::shared_ptr<platform::Semaphore> semaphore;
    platform::Semaphore::Permit permit;
  };

  static Error stopped() { return storage_error("read stopped"); }

  // Reads the task's datasets until the first failure, here or (between
  // datasets) in another task. The file's shared lock is kept from one
  // dataset to the next, and let go in between once someone (a writer, or
  // readers queued behind one) waits for it.
  Result<void> run(const Inbox& inbox, size_t begin, size_t end, const std::stop_token& stop) {
    size_t at = begin;
    try {
      HoldLease hold(*this);
      std::optional<array::FileLock::ReadAccess> f;
      for (; at < end; ++at) {
        if (stop.stop_requested() || inbox.failed.load(std::memory_order_relaxed)) return fail(stopped());
        if (f && reads_.file.lock().waiting() != 0) f.reset();
        if (!f) f.emplace(reads_.file.read());
        const Wanted& w = reads_.wanted[at];
        ReadResult<T> r =
            read_held<T>(**f, reads_.declared, reads_.names[w.index], w.schema, reads_.start, reads_.shape, stop, hold.get());
        if (!r) return fail(Error(std::move(r).error()));
        if (auto ok = reads_.sink(w.index, std::move(*r)); !ok) return ok;
      }
      return {};
    } catch (const std::exception& e) {
      return fail(storage_error("read task " + std::to_string(reads_.wanted[at].index) + " failed: " + e.what()));
    } catch (...) {
      return fail(storage_error("read task " + std::to_string(reads_.wanted[at].index) + " failed"));
    }
  }

  // A task's block hold, taken from those finished tasks left (so that their
  // buffers serve again) and given back when the task ends.
  class HoldLease {
   public:
    explicit HoldLease(ReadSet& set) : set_(set) {
      if (!set.reads_.hold_blocks) return;
      std::lock_guard l(set.holds_mu_);
      if (!set.holds_.empty()) {
        hold_ = std::move(set.holds_.back());
        set.holds_.pop_back();
      }
      if (!hold_) hold_ = std::make_unique<tessra::file::BlockHold>();
    }
    ~HoldLease() {
      if (!hold_) return;
      std::lock_guard l(set_.holds_mu_);
      try {
        set_.holds_.push_back(std::move(hold_));
      } catch (const std::bad_alloc&) {
      }
    }
    HoldLease(const HoldLease&) = delete;
    HoldLease& operator=(const HoldLease&) = delete;
    tessra::file::BlockHold* get() const { return hold_.get(); }

   private:
    ReadSet& set_;
    std::unique_ptr<tessra::file::BlockHold> hold_;
  };

  const Reads<T>& reads_;
  std::mutex holds_mu_;
  std::vector<std::unique_ptr<tessra::file::BlockHold>> holds_;
  std::shared_ptr<Inbox> inbox_;
  std::stop_source stop_;
  std::vector<platform::JoinHandle<void>> handles_;
  size_t outstanding_ = 0;
};

// Whether the reads of a call hold their blocks outside the block cache:
// when their results add up to more than half of it (they would evict what
// they put in before reading it again), or when there is no cache.
template <class T>
bool holds_blocks(const array::FileLock& file, const std::vector<Wanted>& wanted,
                  const std::vector<uint64_t>& shape) {
  std::shared_ptr<tessra::delta::cache::DeltaCache> cache = file.read()->cache();
  if (!cache) return true;
  uint64_t bytes = 0;
  for (const Wanted& w : wanted) {
    uint64_t cells = sizeof(T);
    for (uint64_t e : shape.empty() ? w.schema.shape : shape) {
      cells = platform::checked_mul<uint64_t>(cells, e).value_or(UINT64_MAX);
    }
    bytes = platform::checked_add<uint64_t>(bytes, cells).value_or(UINT64_MAX);
  }
  return bytes > cache->block_cache().capacity() / 2;
}

// Reads the `wanted` datasets of `names` and hands each result to
// sink(i, array), which may fail and must take distinct indices from several
// threads at once. From a plain thread the reads run on the pool, in tasks of
// consecutive datasets, a permit each; dispatch stops at the first failure
// reported, and the first failure in order of arrival ends it. It returns
// only once none of its tasks runs any more. On a pool worker the reads run
// inline in list order. With `hold_blocks` each task holds its blocks.
template <class T>
Result<void> fan_out(const array::FileLockPtr& file, const Declared& declared, std::span<const std::string> names,
                     const std::vector<Wanted>& wanted, const std::vector<uint64_t>& start,
                     const std::vector<uint64_t>& shape, bool hold_blocks, const Sink<T>& sink) {
  auto& pool = platform::ThreadPool::global();
  if (pool.on_worker_thread()) {
    for (const Wanted& w : wanted) {
      ReadResult<T> r = read_dataset<T>(*file, declared, names[w.index], w.schema, start, shape);
      if (!r) return fail(Error(std::move(r).error()));
      if (auto ok = sink(w.index, std::move(*r)); !ok) return ok;
    }
    return {};
  }

  const size_t permits = std::max<size_t>(platform::available_parallelism(), 1);
  const size_t per_task = datasets_per_task(wanted.size(), permits);
  try {
    auto semaphore = std::make_shared<platform::Semaphore>(permits);
    const Reads<T> reads{*file, declared, names, wanted, start, shape, sink, hold_blocks};
    ReadSet<T> set(reads);
    for (size_t begin : task_order(wanted.size(), per_task, permits)) {
      platform::Semaphore::Permit permit = semaphore->acquire_permit();
      if (!permit) invariant_broken("semaphore never closed");
      if (set.failed()) break;
      set.spawn(begin, std::min(wanted.size(), begin + per_task), semaphore, std::move(permit));
    }
    while (auto next = set.join_next()) {
      if (!*next) return std::move(*next);
    }
  } catch (const std::bad_alloc&) {
    return fail(storage_error("cannot start the per-dataset reads: out of memory"));
  }
  return {};
}

// Copies one dataset's result into row `row` of the stacked buffer. The
// result must have the row shape exactly; anything else is refused before a
// byte is copied.
template <class T>
Result<void> write_row(std::vector<T>& out, size_t row, size_t len, const std::vector<uint64_t>& row_shape,
                       const platform::NdArray<T>& a, std::string_view dataset) {
  if (a.shape() != row_shape || a.data().size() != len) {
    return fail(storage_error("stacked output shape mismatch: dataset " + platform::debug_quote(dataset) +
                              " (row " + std::to_string(row) + ") has shape " + debug_list(a.shape()) +
                              ", the row shape is " + debug_list(row_shape)));
  }
  if (len == 0) return {};
  T* dst = out.data() + row * len;
  if constexpr (std::is_trivially_copyable_v<T>) {
    std::memcpy(dst, a.data().data(), len * sizeof(T));
  } else {
    std::copy(a.data().begin(), a.data().end(), dst);
  }
  return {};
}

}  // namespace

// ------------------------------------------------------------ list form ----

template <tessra::array::TypedElement T>
Result<std::vector<std::optional<platform::SharedNdArray<T>>>> Nuvra::read_array_across(
    std::string_view array, std::span<const std::string> dataset_names, std::vector<uint64_t> start,
    std::vector<uint64_t> shape) const {
  auto span = NUVRA_SPAN(Level::Info, "nuvra::store", "read_array_across", {"start", debug_list(start)},
                         {"shape", debug_list(shape)}, {"array", array},
                         {"n", uint64_t{dataset_names.size()}});
  auto entered = span.enter();

  // Which names declare the array, with their schemas; the codec of the
  // first that does.
  std::vector<Wanted> present;
  present.reserve(dataset_names.size());
  std::optional<config::Codec> codec = meta_->with([&](const meta::StoreMeta& m) {
    std::optional<config::Codec> first;
    for (size_t i = 0; i < dataset_names.size(); ++i) {
      const meta::DatasetMeta* ds = m.datasets.find(dataset_names[i]);
      const schema::ArraySchema* a = ds ? ds->arrays.find(array) : nullptr;
      if (!a) continue;
      present.push_back(Wanted{i, a->clone()});
      if (!first) first = a->codec;
    }
    return first;
  });
  if (!codec) return fail(Error::array_not_found(std::string(array)));

  auto handle = cache_->get_or_insert(store_, array, *codec);
  Result<array::FileLockPtr> file = handle->get_existing();
  if (!file) return fail(std::move(file).error());
  const Declared declared{*meta_, *store_, array};

  std::vector<std::optional<Shared<T>>> results(dataset_names.size());
  const bool hold_blocks = holds_blocks<T>(**file, present, shape);
  const Sink<T> sink = [&](size_t i, Shared<T> a) -> Result<void> {
    results[i] = std::move(a);
    return {};
  };
  auto stored = fan_out<T>(*file, declared, dataset_names, present, start, shape, hold_blocks, sink);
  if (!stored) return fail(std::move(stored).error());
  return results;
}

// --------------------------------------------------------- stacked form ----

template <tessra::array::TypedElement T>
Result<platform::NdArray<T>> Nuvra::read_array_across_stacked(std::string_view array,
                                                              std::span<const std::string> dataset_names,
                                                              std::vector<uint64_t> start,
                                                              std::vector<uint64_t> shape) const {
  auto span = NUVRA_SPAN(Level::Info, "nuvra::store", "read_array_across_stacked", {"start", debug_list(start)},
                         {"shape", debug_list(shape)}, {"array", array},
                         {"n", uint64_t{dataset_names.size()}});
  auto entered = span.enter();

  const size_t n = dataset_names.size();
  if (n == 0) return fail(Error::array_not_found(std::string(array)));

  // Every name must declare the array; the first name's codec is kept.
  std::optional<std::string> missing;
  std::vector<Wanted> wanted;
  wanted.reserve(n);
  std::optional<config::Codec> codec = meta_->with([&](const meta::StoreMeta& m) {
    std::optional<config::Codec> first;
    for (size_t i = 0; i < n; ++i) {
      const meta::DatasetMeta* ds = m.datasets.find(dataset_names[i]);
      const schema::ArraySchema* a = ds ? ds->arrays.find(array) : nullptr;
      if (!a) {
        missing = dataset_names[i];
        return first;
      }
      wanted.push_back(Wanted{i, a->clone()});
      if (!first) first = a->codec;
    }
    return first;
  });
  if (missing) return fail(Error::array_not_found(std::string(array) + " (in dataset " + *missing + ")"));
  if (!codec) invariant_broken("non-empty dataset_names, all schemas present");

  auto handle = cache_->get_or_insert(store_, array, *codec);
  Result<array::FileLockPtr> file = handle->get_existing();
  if (!file) return fail(std::move(file).error());
  const Declared declared{*meta_, *store_, array};

  const bool hold_blocks = holds_blocks<T>(**file, wanted, shape);
  // Dataset 0 alone, on this thread: its shape is the row shape.
  std::vector<uint64_t> row_shape;
  size_t len = 0;
  std::vector<T> out;
  {
    tessra::file::BlockHold hold;
    ReadResult<T> first =
        read_dataset<T>(**file, declared, dataset_names[0], wanted[0].schema, start, shape, hold_blocks ? &hold : nullptr);
    if (!first) return fail(Error(std::move(first).error()));
    const platform::NdArray<T>& a = **first;
    row_shape = a.shape();
    len = a.data().size();
    auto total = platform::checked_mul<uint64_t>(n, len);
    if (!total || *total > out.max_size()) {
      return fail(storage_error("stacked output too large: " + std::to_string(n) + " rows of " +
                                std::to_string(len) + " cells"));
    }
    try {
      out.resize(static_cast<size_t>(*total));
    } catch (const std::exception&) {  // bad_alloc, length_error
      return fail(storage_error("stacked output too large to allocate: " + std::to_string(*total) + " cells"));
    }
    if (auto w = write_row(out, 0, len, row_shape, a, dataset_names[0]); !w) return fail(std::move(w).error());
  }

  wanted.erase(wanted.begin());
  const Sink<T> sink = [&](size_t i, Shared<T> a) -> Result<void> {
    return write_row(out, i, len, row_shape, *a, dataset_names[i]);
  };
  auto stored = fan_out<T>(*file, declared, dataset_names, wanted, start, shape, hold_blocks, sink);
  if (!stored) return fail(std::move(stored).error());

  std::vector<uint64_t> stacked_shape;
  stacked_shape.reserve(row_shape.size() + 1);
  stacked_shape.push_back(n);
  stacked_shape.insert(stacked_shape.end(), row_shape.begin(), row_shape.end());
  auto stacked = platform::NdArray<T>::from_vec(std::move(stacked_shape), std::move(out));
  if (!stacked) return fail(storage_error("stacked output shape mismatch: " + stacked.error()));
  return std::move(*stacked);
}

#define NUVRA_ACROSS_INSTANTIATE(T)                                                                          \
  template Result<std::vector<std::optional<platform::SharedNdArray<T>>>> Nuvra::read_array_across<T>(       \
      std::string_view, std::span<const std::string>, std::vector<uint64_t>, std::vector<uint64_t>) const;   \
  template Result<platform::NdArray<T>> Nuvra::read_array_across_stacked<T>(                                 \
      std::string_view, std::span<const std::string>, std::vector<uint64_t>, std::vector<uint64_t>) const;
TESSRA_FOR_EACH_TYPED_ELEMENT(NUVRA_ACROSS_INSTANTIATE)
#undef NUVRA_ACROSS_INSTANTIATE

}  // namespace nuvra::store
