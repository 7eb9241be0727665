#include "platform/src/object_store.hpp"
#include "platform/src/object_store/internal.hpp"

#include <algorithm>

namespace platform::object_store {

using detail::err;
using detail::out_of_memory;

// ---------------------------------------------------------------- BufWriter

BufWriter::BufWriter(std::shared_ptr<const ObjectStore> store, ObjectPath path, size_t capacity,
                     size_t max_in_flight)
    : store_(std::move(store)),
      path_(std::move(path)),
      capacity_(std::max<size_t>(capacity, 1)),
      max_in_flight_(std::max<size_t>(max_in_flight, 1)) {}

BufWriter::~BufWriter() {
  if (state_ == State::Open) abandon();
}

void BufWriter::abandon() {
  while (!in_flight_.empty()) {
    in_flight_.front().wait();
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
      if (!r) return err(r.error());
    }
  }
  return taken;
}

Result<void> BufWriter::start_part() {
  if (!upload_) {
    auto u = store_->put_multipart(path_);
    if (!u) {
      fail(u.error());
      return err(*error_);
    }
    upload_ = std::shared_ptr<MultipartUpload>(std::move(*u));
  }
  if (in_flight_.size() >= max_in_flight_) {
    auto r = wait_oldest();
    if (!r) return r;
  }
  Bytes part(std::move(buf_));
  buf_ = {};
  uint64_t index = parts_++;
  uint64_t offset = offset_;
  offset_ += part.size();
  if (max_in_flight_ > 1) {
    try {
      in_flight_.push_back(std::async(std::launch::async, [up = upload_, index, offset, part] {
        return up->put_part(index, offset, part);
      }));
      return {};
    } catch (const std::exception&) {
      // No thread to be had: upload on this one.
    }
  }
  auto r = upload_->put_part(index, offset, std::move(part));
  if (!r) {
    fail(r.error());
    return err(*error_);
  }
  return {};
}

Result<void> BufWriter::wait_oldest() {
  auto f = std::move(in_flight_.front());
  in_flight_.pop_front();
  auto r = f.get();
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
  if (!upload_) {
    // Never filled a buffer: one put of the whole object.
    auto r = store_->put(path_, Bytes(std::move(buf_)));
    buf_ = {};
    if (!r) {
      error_ = r.error();
      state_ = State::Failed;
      return r;
    }
    state_ = State::Completed;
    return {};
  }
  if (!buf_.empty()) {
    auto r = start_part();
    if (!r) return r;
  }
  auto w = wait_all();
  if (!w) return w;
  auto r = upload_->complete(parts_, offset_);
  if (!r) {
    fail(r.error());
    return err(*error_);
  }
  upload_.reset();
  state_ = State::Completed;
  return {};
}

Result<void> BufWriter::abort() {
  if (state_ == State::Completed) return err(finished_error(error_));
  if (state_ == State::Aborted) return {};
  while (!in_flight_.empty()) {
    in_flight_.front().wait();
    in_flight_.pop_front();
  }
  Result<void> r;
  if (upload_) {
    r = upload_->abort();
    upload_.reset();
  }
  buf_ = {};
  state_ = State::Aborted;
  return r;
}

}  // namespace platform::object_store
