// Reads of one array across many datasets: a list with one entry per dataset,
// or one array stacked along a leading dataset axis.
//
// Every dataset that declares an array keeps it in the one array file of the
// array's name, under the dataset's name. The file is obtained once per call;
// the per-dataset reads run as tasks on the global pool, at most
// available_parallelism() at a time through a semaphore made per call, in an
// order that keeps the reads in flight on distinct stretches of the file. The
// calling thread takes a permit before each spawn and spawns no more once a
// task has failed, then collects the results in order of completion; the
// first failure ends the call, the other reads stop between chunks, and the
// call returns once none of them runs. A caller that is itself a pool worker
// reads inline, one dataset after another, so it never waits on pool work.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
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

// One dataset's region under the file's shared lock, released on return. The
// file's record must match the dataset's schema before anything is allocated.
template <class T>
ReadResult<T> read_dataset(const array::FileLock& file, const std::string& dataset,
                           const schema::ArraySchema& schema, std::vector<uint64_t> start,
                           std::vector<uint64_t> shape, std::stop_token stop = {}) {
  auto f = file.read();
  TESSRA_TRY_VOID(record_check::record_matches(*f, dataset, schema));
  return f->template read_array<T>(dataset, std::move(start), std::move(shape), std::move(stop));
}

// What a read task owns. The semaphore is declared before the permit so that
// it outlives it.
struct ReadTask {
  std::shared_ptr<platform::Semaphore> semaphore;
  platform::Semaphore::Permit permit;
  array::FileLockPtr file;
  std::string dataset;
  schema::ArraySchema schema;
  std::vector<uint64_t> start;
  std::vector<uint64_t> shape;
};

// Spawned read tasks whose results are taken in order of completion. Every
// task hands in a result, then lets go of its permit, so a failure is seen by
// whoever takes the next permit. Dropping the set asks every task to stop
// (one not started returns at once, a running read stops before its next
// chunk) and waits until none of them runs any more.
template <class T>
class ReadSet {
 public:
  ReadSet() : inbox_(std::make_shared<Inbox>()) {}
  ReadSet(const ReadSet&) = delete;
  ReadSet& operator=(const ReadSet&) = delete;
  ~ReadSet() {
    stop_.request_stop();
    for (auto& h : handles_) h.wait();
  }

  void spawn(size_t index, ReadTask task) {
    handles_.reserve(handles_.size() + 1);
    handles_.push_back(platform::ThreadPool::global().spawn(
        [inbox = inbox_, index, stop = stop_.get_token(), task = std::move(task)]() mutable {
          ReadResult<T> r = tessra::error::fail(tessra::error::Error::storage("read stopped"));
          try {
            if (!stop.stop_requested()) {
              r = read_dataset<T>(*task.file, task.dataset, task.schema, std::move(task.start),
                                  std::move(task.shape), stop);
            }
          } catch (const std::exception& e) {
            r = tessra::error::fail(tessra::error::Error::storage("read task " + std::to_string(index) +
                                                                  " failed: " + e.what()));
          } catch (...) {
            r = tessra::error::fail(
                tessra::error::Error::storage("read task " + std::to_string(index) + " failed"));
          }
          inbox->push(index, std::move(r));
          task.permit.reset();
        }));
    ++outstanding_;
  }

  // True once a task has handed in a failure.
  bool failed() const { return inbox_->failed.load(std::memory_order_acquire); }

  // The next finished (index, result); nothing once every task was taken.
  std::optional<std::pair<size_t, ReadResult<T>>> join_next() {
    if (outstanding_ == 0) return std::nullopt;
    --outstanding_;
    return inbox_->pop();
  }

 private:
  struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<size_t, ReadResult<T>>> done;
    std::atomic<bool> failed{false};

    void push(size_t index, ReadResult<T> r) {
      {
        std::lock_guard l(m);
        if (!r) failed.store(true, std::memory_order_release);
        done.emplace_back(index, std::move(r));
      }
      cv.notify_one();
    }
    std::pair<size_t, ReadResult<T>> pop() {
      std::unique_lock l(m);
      cv.wait(l, [&] { return !done.empty(); });
      auto front = std::move(done.front());
      done.pop_front();
      return front;
    }
  };

  std::shared_ptr<Inbox> inbox_;
  std::stop_source stop_;
  std::vector<platform::JoinHandle<void>> handles_;
  size_t outstanding_ = 0;
};

// A dataset to read: its position in the list and its schema.
struct Wanted {
  size_t index;
  schema::ArraySchema schema;
};

// The order in which `n` reads are dispatched with `runs` permits. Datasets
// written one after another lie side by side in the file, so neighbours in
// the list share a block and a slab, and reads of neighbours in flight at
// once would all wait for the one load of it. The list is cut into `runs`
// runs of consecutive entries, dispatched in turn, one entry of each run at a
// time: the reads in flight meet distinct loads, and each run still walks
// its own stretch of the file in order.
std::vector<size_t> dispatch_order(size_t n, size_t runs) {
  runs = std::clamp<size_t>(runs, 1, std::max<size_t>(n, 1));
  const size_t len = (n + runs - 1) / runs;
  std::vector<size_t> order;
  order.reserve(n);
  for (size_t j = 0; j < len; ++j) {
    for (size_t r = 0; r < runs; ++r) {
      if (r * len + j < n) order.push_back(r * len + j);
    }
  }
  return order;
}

// Reads the `wanted` datasets of `names` and hands each result to
// on_read(i, array), which may fail. From a plain thread the reads run on
// the pool, a permit each, in dispatch_order; dispatch stops at the first
// failure handed in, results are taken in order of completion and the first
// failure ends it.
// It returns only once none of its tasks runs any more. On a pool worker
// the reads run inline in list order.
template <class T, class OnRead>
Result<void> fan_out(const array::FileLockPtr& file, std::span<const std::string> names,
                     const std::vector<Wanted>& wanted, const std::vector<uint64_t>& start,
                     const std::vector<uint64_t>& shape, OnRead&& on_read) {
  auto& pool = platform::ThreadPool::global();
  if (pool.on_worker_thread()) {
    for (const Wanted& w : wanted) {
      ReadResult<T> r = read_dataset<T>(*file, names[w.index], w.schema, start, shape);
      if (!r) return fail(Error(std::move(r).error()));
      if (auto ok = on_read(w.index, std::move(*r)); !ok) return ok;
    }
    return {};
  }

  const size_t permits = std::max<size_t>(platform::available_parallelism(), 1);
  try {
    auto semaphore = std::make_shared<platform::Semaphore>(permits);
    ReadSet<T> set;
    for (size_t k : dispatch_order(wanted.size(), permits)) {
      const Wanted& w = wanted[k];
      platform::Semaphore::Permit permit = semaphore->acquire_permit();
      if (!permit) invariant_broken("semaphore never closed");
      if (set.failed()) break;
      set.spawn(w.index, ReadTask{semaphore, std::move(permit), file, names[w.index], w.schema, start, shape});
    }
    while (auto next = set.join_next()) {
      auto& [i, r] = *next;
      if (!r) return fail(Error(std::move(r).error()));
      if (auto ok = on_read(i, std::move(*r)); !ok) return ok;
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
  Result<array::FileLockPtr> file = handle->get();
  if (!file) return fail(std::move(file).error());

  std::vector<std::optional<Shared<T>>> results(dataset_names.size());
  auto stored = fan_out<T>(*file, dataset_names, present, start, shape, [&](size_t i, Shared<T> a) -> Result<void> {
    results[i] = std::move(a);
    return {};
  });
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
  Result<array::FileLockPtr> file = handle->get();
  if (!file) return fail(std::move(file).error());

  // Dataset 0 alone, on this thread: its shape is the row shape.
  std::vector<uint64_t> row_shape;
  size_t len = 0;
  std::vector<T> out;
  {
    ReadResult<T> first = read_dataset<T>(**file, dataset_names[0], wanted[0].schema, start, shape);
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
  auto stored = fan_out<T>(*file, dataset_names, wanted, start, shape, [&](size_t i, Shared<T> a) -> Result<void> {
    return write_row(out, i, len, row_shape, *a, dataset_names[i]);
  });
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
