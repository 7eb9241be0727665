/*
 * Buffers the bytes written for one object and sends them to an ObjectStore. If the whole object
 * fits in one buffer, complete makes a single put or put_if. Once a buffer fills, a multipart
 * upload is opened and each full buffer becomes a numbered part. Parts run on the global thread
 * pool, at most max_in_flight at a time. They run on the calling thread instead when that limit is
 * 1, when the caller is a pool worker, or when no task can be spawned. Any failure sets Failed,
 * joins pending parts and aborts the upload; later calls return the stored error.
 */
#include "platform/src/object_store.hpp"
#include "platform/src/object_store/internal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>

namespace platform::object_store {

using detail::err;
using detail::out_of_memory;

namespace {

// Reads exactly `len` bytes of `fd` at `offset` into `out`; a file ending
// early is an Io error.
Result<void> read_file(int fd, uint64_t offset, uint8_t* out, size_t len, std::string_view what) {
  size_t done = 0;
  while (done < len) {
    // Offsets past the largest off_t are refused before the cast below could wrap.
    if (offset + done > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      return err(ObjectStoreError::io("read", what, std::make_error_code(std::errc::invalid_argument)));
    // Each pread asks for at most 1 GiB and may return fewer bytes, so the loop continues until
    // len bytes are read.
    const size_t want = std::min<size_t>(len - done, size_t{1} << 30);
    ssize_t n = ::pread(fd, out + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(ObjectStoreError::io("read", what, std::error_code(errno, std::generic_category())));
    }
    // A return of 0 means end of file before len bytes arrived.
    if (n == 0) return err(ObjectStoreError::io("read", what, std::make_error_code(std::errc::io_error)));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// ------------------------------------------------------------ MultipartUpload

Result<void> MultipartUpload::put_part_from_file(uint64_t index, uint64_t offset, int fd, uint64_t file_offset,
                                                 uint64_t len) {
  ByteBuffer buf;
  // len is checked against SIZE_MAX before it is narrowed to size_t.
  if (len > SIZE_MAX || !buf.allocate(static_cast<size_t>(len))) return err(out_of_memory("upload part", len));
  if (auto r = read_file(fd, file_offset, buf.data(), static_cast<size_t>(len), "upload source"); !r) return r;
  return put_part(index, offset, std::move(buf).freeze(static_cast<size_t>(len)));
}

// ---------------------------------------------------------------- BufWriter

BufWriter::BufWriter(std::shared_ptr<const ObjectStore> store, ObjectPath path, size_t capacity,
                     size_t max_in_flight, Precondition condition)
    : store_(std::move(store)),
      path_(std::move(path)),
      capacity_(std::max<size_t>(capacity, 1)),
      max_in_flight_(std::max<size_t>(max_in_flight, 1)),
      condition_(std::move(condition)) {}

BufWriter::~BufWriter() {
  // Only an open writer has work to discard; completed, failed and aborted writers have already
  // released theirs.
  if (state_ == State::Open) abandon();
}

void BufWriter::abandon() {
  // Each task holds its own copy of upload_, so every one is joined before the abort to stop parts
  // going out afterwards.
  while (!in_flight_.empty()) {
    (void)in_flight_.front().join();
    in_flight_.pop_front();
  }
  if (upload_) {
    (void)upload_->abort();
    upload_.reset();
  }
  buf_ = {};
}

void BufWriter::fail(ObjectStoreError e) {
  error_ = std::move(e);
  state_ = State::Failed;
  abandon();
}

namespace {
ObjectStoreError finished_error(const std::optional<ObjectStoreError>& e) {
  // A failed writer keeps reporting the error that failed it.
  if (e) return *e;
  return ObjectStoreError::other("multipart upload already finished");
}
}  // namespace

Result<size_t> BufWriter::write(std::span<const uint8_t> data) {
  if (state_ != State::Open) return err(finished_error(error_));
  size_t taken = 0;
  while (taken < data.size()) {
    size_t n = std::min(capacity_ - buf_.size(), data.size() - taken);
    if (buf_.capacity() < buf_.size() + n) {
      // Once a part has gone out the object spans several parts: take a whole
      // part's memory at once instead of regrowing from empty.
      size_t want = upload_ ? capacity_ : std::min(capacity_, std::max(buf_.capacity() * 2, buf_.size() + n));
      try {
        buf_.reserve(want);
      } catch (const std::exception&) {
        fail(out_of_memory("upload buffer", want));
        return err(*error_);
      }
    }
    buf_.insert(buf_.end(), data.data() + taken, data.data() + taken + n);
    taken += n;
    if (buf_.size() == capacity_) {
      auto r = start_part();
      // Every failing path inside start_part has already set Failed, so the error is simply passed
      // up.
      if (!r) return err(r.error());
    }
  }
  return taken;
}

Result<void> BufWriter::open_upload() {
  if (upload_) return {};
  auto u = condition_.is_none() ? store_->put_multipart(path_) : store_->put_multipart_if(path_, condition_);
  if (!u) {
    fail(u.error());
    return err(*error_);
  }
  // A shared_ptr lets queued tasks keep the upload alive while they run.
  upload_ = std::shared_ptr<MultipartUpload>(std::move(*u));
  return {};
}

template <class Put>
Result<void> BufWriter::send_part(uint64_t size, Put put) {
  if (auto r = open_upload(); !r) return r;
  // At the limit, the oldest task is joined first. Its error fails the writer before another part
  // is numbered.
  if (in_flight_.size() >= max_in_flight_) {
    auto r = wait_oldest();
    if (!r) return r;
  }
  // The index and offset are assigned in write order before sending, so parts that finish out of
  // order still land in their places.
  const uint64_t index = parts_++;
  const uint64_t offset = offset_;
  offset_ += size;
  bool queued = false;
  if (max_in_flight_ > 1) {
    try {
      auto& pool = ThreadPool::global();
      // A pool worker uploads here: it never waits for other tasks.
      if (!pool.on_worker_thread()) {
        in_flight_.push_back(pool.spawn([up = upload_, index, offset, put]() -> Result<void> {
          try {
            return put(*up, index, offset);
          } catch (const std::exception& e) {
            // A thrown exception becomes an error, so joining the task always yields a Result.
            return err(ObjectStoreError::other(std::string("part upload failed: ") + e.what()));
          }
        }));
        queued = true;
      }
    } catch (const std::exception&) {
      // No task to be had: upload on this thread.
    }
  }
  // A queued part's failure surfaces later, when the task is joined.
  if (queued) return {};
  auto r = put(*upload_, index, offset);
  if (!r) {
    fail(r.error());
    return err(*error_);
  }
  return {};
}

Result<void> BufWriter::start_part() {
  // The buffer is handed to the part and reset, so the next bytes go into fresh storage.
  Bytes part(std::move(buf_));
  buf_ = {};
  const uint64_t size = part.size();
  return send_part(size, [part = std::move(part)](MultipartUpload& up, uint64_t index, uint64_t offset) {
    return up.put_part(index, offset, part);
  });
}

Result<void> BufWriter::write_file(int fd, uint64_t offset, uint64_t len) {
  if (state_ != State::Open) return err(finished_error(error_));
  while (len > 0) {
    // A full part is read straight from the file inside the upload, without passing through buf_.
    // Example: capacity 8, len 20 and an empty buffer send parts for file bytes [0,8) and [8,16),
    // then buffer the last 4.
    if (buf_.empty() && len >= capacity_) {
      // A whole part: the upload takes it from the file.
      const uint64_t at = offset;
      // The task captures fd, so the file must stay open until complete or abort has joined every
      // part.
      auto r = send_part(capacity_, [fd, at, size = capacity_](MultipartUpload& up, uint64_t index, uint64_t off) {
        return up.put_part_from_file(index, off, fd, at, size);
      });
      if (!r) return r;
      offset += capacity_;
      len -= capacity_;
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(capacity_ - buf_.size(), len));
    const size_t old = buf_.size();
    if (buf_.capacity() < old + n) {
      size_t want = upload_ ? capacity_ : std::min(capacity_, std::max(buf_.capacity() * 2, old + n));
      try {
        buf_.reserve(want);
      } catch (const std::exception&) {
        fail(out_of_memory("upload buffer", want));
        return err(*error_);
      }
    }
    // The buffer is resized before the read so pread writes into buf_'s own storage.
    buf_.resize(old + n);
    if (auto r = read_file(fd, offset, buf_.data() + old, n, "upload source"); !r) {
      fail(r.error());
      return err(*error_);
    }
    offset += n;
    len -= n;
    if (buf_.size() == capacity_) {
      auto r = start_part();
      if (!r) return r;
    }
  }
  return {};
}

Result<void> BufWriter::wait_oldest() {
  auto f = std::move(in_flight_.front());
  in_flight_.pop_front();
  auto r = f.join();
  if (!r) {
    fail(r.error());
    return err(*error_);
  }
  return {};
}

Result<void> BufWriter::wait_all() {
  while (!in_flight_.empty()) {
    auto r = wait_oldest();
    if (!r) return r;
  }
  return {};
}

Result<void> BufWriter::complete() {
  if (state_ != State::Open) return err(finished_error(error_));
  // Without an open upload, no part has been sent, so everything written is still in buf_.
  if (!upload_) {
    // Never filled a buffer: one put of the whole object.
    Bytes data(std::move(buf_));
    buf_ = {};
    Result<void> r;
    if (condition_.is_none()) {
      r = store_->put(path_, std::move(data));
    } else if (auto v = store_->put_if(path_, std::move(data), condition_); !v) {
      r = err(v.error());
    } else {
      version_ = std::move(*v);
    }
    // A failure here needs no abandon: there is no upload and no task to clean up.
    if (!r) {
      error_ = r.error();
      state_ = State::Failed;
      return r;
    }
    state_ = State::Completed;
    return {};
  }
  // The remainder goes out as the last part, which may be shorter than capacity.
  if (!buf_.empty()) {
    auto r = start_part();
    if (!r) return r;
  }
  // Every part must have finished before complete, which counts parts_ and the total offset_.
  auto w = wait_all();
  if (!w) return w;
  auto r = upload_->complete(parts_, offset_);
  if (!r) {
    fail(r.error());
    return err(*error_);
  }
  version_ = upload_->version();
  upload_.reset();
  state_ = State::Completed;
  return {};
}

Result<void> BufWriter::abort() {
  // After a failure, upload_ is already gone, so abort only marks the writer Aborted and returns
  // success. Aborting twice also succeeds.
  if (state_ == State::Completed) return err(finished_error(error_));
  if (state_ == State::Aborted) return {};
  while (!in_flight_.empty()) {
    (void)in_flight_.front().join();
    in_flight_.pop_front();
  }
  Result<void> r;
  if (upload_) {
    // Unlike abandon, the upload's own abort result is returned to the caller.
    r = upload_->abort();
    upload_.reset();
  }
  buf_ = {};
  state_ = State::Aborted;
  return r;
}

}  // namespace platform::object_store
