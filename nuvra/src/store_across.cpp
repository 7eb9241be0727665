// Reads of one array across many datasets: a list with one entry per dataset,
// or one array stacked along a leading dataset axis.
//
// Every dataset that declares an array keeps it in the one array file of the
// array's name, under the dataset's name. The file is obtained once per call;
// the per-dataset reads run as tasks on the global pool, at most
// available_parallelism() at a time through a semaphore made per call. The
// calling thread takes a permit before each spawn, then collects the results
// in order of completion; the first failure ends the call and asks the tasks
// not started yet to stop. A caller that is itself a pool worker reads
// inline, one dataset after another, so it never waits on pool work.
#include <algorithm>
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

// A region whose end (start + shape) passes 2^64 - 1 on some axis is refused
// rather than read to the end of the axis. A missing record or another
// element type is left to the read, which reports those first.
tessra::error::Result<void> check_region_end(const tessra::file::ArrayFile& file, std::string_view dataset,
                                             tessra::dtype::DType want, const std::vector<uint64_t>& start,
                                             const std::vector<uint64_t>& shape) {
  if (start.empty() && shape.empty()) return {};
  auto rec = file.get_array(dataset);
  if (!rec || (*rec)->dtype != want) return {};
  const auto& extents = (*rec)->layout.shape;
  const size_t n = extents.size();
  for (size_t d = 0; d < n; ++d) {
    const uint64_t s = start.size() == n ? start[d] : 0;
    const uint64_t e = shape.size() == n ? shape[d] : extents[d];
    if (!platform::checked_add<uint64_t>(s, e)) {
      return tessra::error::fail(tessra::error::Error::invalid_footer("offset overflow on axis " + std::to_string(d)));
    }
  }
  return {};
}

// One dataset's region under the file's shared lock, released on return.
template <class T>
ReadResult<T> read_dataset(const array::FileLock& file, const std::string& dataset, std::vector<uint64_t> start,
                           std::vector<uint64_t> shape) {
  auto f = file.read();
  TESSRA_TRY_VOID(check_region_end(*f, dataset, tessra::array::ArrayElement<T>::dtype(), start, shape));
  return f->template read_array<T>(dataset, std::move(start), std::move(shape));
}

// What a read task owns. The semaphore is declared before the permit so that
// it outlives it.
struct ReadTask {
  std::shared_ptr<platform::Semaphore> semaphore;
  platform::Semaphore::Permit permit;
  array::FileLockPtr file;
  std::string dataset;
  std::vector<uint64_t> start;
  std::vector<uint64_t> shape;
};

// The read, then the lock, the permit, the file reference and the name are
// let go in that order. Nothing when asked to stop before it began.
template <class T>
std::optional<ReadResult<T>> read_dataset_task(ReadTask& task, const std::stop_token& stop) {
  if (stop.stop_requested()) return std::nullopt;
  ReadResult<T> r = read_dataset<T>(*task.file, task.dataset, std::move(task.start), std::move(task.shape));
  task.permit.reset();
  task.file.reset();
  std::string().swap(task.dataset);
  return r;
}

// Spawned read tasks whose results are taken in order of completion.
// Dropping the set asks the tasks that have not started to stop; running
// ones finish on their own and their results are dropped.
template <class T>
class ReadSet {
 public:
  ReadSet() : inbox_(std::make_shared<Inbox>()) {}
  ReadSet(const ReadSet&) = delete;
  ReadSet& operator=(const ReadSet&) = delete;
  ~ReadSet() {
    for (auto& h : handles_) h.request_stop();
  }

  void spawn(size_t index, ReadTask task) {
    handles_.push_back(platform::ThreadPool::global().spawn(
        [inbox = inbox_, index, task = std::move(task)](std::stop_token stop) mutable {
          std::optional<ReadResult<T>> r;
          try {
            r = read_dataset_task<T>(task, stop);
          } catch (const std::exception& e) {
            r.emplace(tessra::error::fail(tessra::error::Error::storage(
                "read task " + std::to_string(index) + " failed: " + e.what())));
          } catch (...) {
            r.emplace(tessra::error::fail(
                tessra::error::Error::storage("read task " + std::to_string(index) + " failed")));
          }
          task.permit.reset();
          if (r) inbox->push(index, std::move(*r));
        }));
    ++outstanding_;
  }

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

    void push(size_t index, ReadResult<T> r) {
      {
        std::lock_guard l(m);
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
  std::vector<platform::JoinHandle<void>> handles_;
  size_t outstanding_ = 0;
};

// Reads the datasets at `indices` of `names` and hands each result to
// on_read(i, array), which may fail. From a plain thread the reads run on
// the pool: all are spawned (a permit each) before any result is looked at;
// the first failure in order of completion ends it. On a pool worker they
// run inline in list order.
template <class T, class OnRead>
Result<void> fan_out(const array::FileLockPtr& file, std::span<const std::string> names,
                     const std::vector<size_t>& indices, const std::vector<uint64_t>& start,
                     const std::vector<uint64_t>& shape, OnRead&& on_read) {
  auto& pool = platform::ThreadPool::global();
  if (pool.on_worker_thread()) {
    for (size_t i : indices) {
      ReadResult<T> r = read_dataset<T>(*file, names[i], start, shape);
      if (!r) return fail(Error(std::move(r).error()));
      if (auto w = on_read(i, std::move(*r)); !w) return w;
    }
    return {};
  }

  const size_t permits = std::max<size_t>(platform::available_parallelism(), 1);
  try {
    auto semaphore = std::make_shared<platform::Semaphore>(permits);
    ReadSet<T> set;
    for (size_t i : indices) {
      platform::Semaphore::Permit permit = semaphore->acquire_permit();
      if (!permit) invariant_broken("semaphore never closed");
      set.spawn(i, ReadTask{semaphore, std::move(permit), file, names[i], start, shape});
    }
    while (auto next = set.join_next()) {
      auto& [i, r] = *next;
      if (!r) return fail(Error(std::move(r).error()));
      if (auto w = on_read(i, std::move(*r)); !w) return w;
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

  // Which names declare the array; the codec of the first that does.
  std::vector<size_t> present;
  present.reserve(dataset_names.size());
  std::optional<config::Codec> codec = meta_->with([&](const meta::StoreMeta& m) {
    std::optional<config::Codec> first;
    for (size_t i = 0; i < dataset_names.size(); ++i) {
      const meta::DatasetMeta* ds = m.datasets.find(dataset_names[i]);
      const schema::ArraySchema* a = ds ? ds->arrays.find(array) : nullptr;
      if (!a) continue;
      present.push_back(i);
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
  std::optional<config::Codec> codec = meta_->with([&](const meta::StoreMeta& m) {
    std::optional<config::Codec> first;
    for (const std::string& name : dataset_names) {
      const meta::DatasetMeta* ds = m.datasets.find(name);
      const schema::ArraySchema* a = ds ? ds->arrays.find(array) : nullptr;
      if (!a) {
        missing = name;
        return first;
      }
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
    ReadResult<T> first = read_dataset<T>(**file, dataset_names[0], start, shape);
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

  std::vector<size_t> rest;
  try {
    rest.reserve(n - 1);
  } catch (const std::bad_alloc&) {
    return fail(storage_error("cannot start the per-dataset reads: out of memory"));
  }
  for (size_t i = 1; i < n; ++i) rest.push_back(i);
  auto stored = fan_out<T>(*file, dataset_names, rest, start, shape, [&](size_t i, Shared<T> a) -> Result<void> {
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
