/*
 * Wraps another store for tests: each operation bumps a per-operation call counter and can be made
 * to fail on a chosen call before being forwarded to the inner store. Counters and triggers live
 * in a shared Faults object of atomics, so they can be set from one thread while others make
 * calls. Multipart uploads opened through the wrapper are wrapped in FaultUpload, which shares the
 * same Faults, so their part, complete and abort calls are counted too. Calls the inner store
 * makes to itself do not pass through the wrapper and are not counted.
 */
#include "platform/src/object_store.hpp"
#include "platform/src/object_store/internal.hpp"

namespace platform::object_store {

using detail::err;

// ---------------------------------------------------------------- faults

std::string_view operation_name(Operation op) {
  // The name each operation carries in injected-fault messages.
  switch (op) {
    case Operation::Get: return "get";
    case Operation::GetRange: return "get_range";
    case Operation::Head: return "head";
    case Operation::Put: return "put";
    case Operation::PutMultipart: return "put_multipart";
    case Operation::PutPart: return "put_part";
    case Operation::CompleteMultipart: return "complete_multipart";
    case Operation::AbortMultipart: return "abort_multipart";
    case Operation::Delete: return "delete";
    case Operation::List: return "list";
    case Operation::ListWithDelimiter: return "list_with_delimiter";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

// Every call is counted, including ones that fail. With nth 0 nothing fails; with nth 3, fail_on
// makes only the third call fail, while fail_from (sticky) makes the third and every later call
// fail.
Result<void> FaultInjectingStore::Faults::check(Operation op) {
  Fault& f = ops[static_cast<size_t>(op)];
  // fetch_add returns the count before this call, so the first call is numbered 1.
  uint64_t n = f.calls.fetch_add(1) + 1;
  uint64_t nth = f.nth.load();
  if (nth != 0 && (n == nth || (f.sticky.load() && n > nth))) {
    return err(ObjectStoreError::injected("injected fault: " + std::string(operation_name(op)) +
                                          " call " + std::to_string(n)));
  }
  return {};
}

namespace {

// Forwards to the wrapped upload after charging each call to PutPart, CompleteMultipart or
// AbortMultipart. It holds the Faults through a shared_ptr, so counting goes on even if the store
// that made it is gone.
class FaultUpload final : public MultipartUpload {
 public:
  FaultUpload(std::unique_ptr<MultipartUpload> inner,
              std::shared_ptr<FaultInjectingStore::Faults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}

  Result<void> put_part(uint64_t index, uint64_t offset, Bytes data) override {
    // Both ways of sending a part count as the same PutPart operation.
    if (auto r = faults_->check(Operation::PutPart); !r) return r;
    return inner_->put_part(index, offset, std::move(data));
  }
  Result<void> put_part_from_file(uint64_t index, uint64_t offset, int fd, uint64_t file_offset,
                                  uint64_t len) override {
    if (auto r = faults_->check(Operation::PutPart); !r) return r;
    return inner_->put_part_from_file(index, offset, fd, file_offset, len);
  }
  Result<void> complete(uint64_t part_count, uint64_t total_size) override {
    if (auto r = faults_->check(Operation::CompleteMultipart); !r) return r;
    return inner_->complete(part_count, total_size);
  }
  Result<void> abort() override {
    if (auto r = faults_->check(Operation::AbortMultipart); !r) return r;
    return inner_->abort();
  }
  // Reading the version is neither counted nor faulted.
  std::string version() const override { return inner_->version(); }

 private:
  std::unique_ptr<MultipartUpload> inner_;
  std::shared_ptr<FaultInjectingStore::Faults> faults_;
};

}  // namespace

FaultInjectingStore::FaultInjectingStore(std::shared_ptr<const ObjectStore> inner)
    : inner_(std::move(inner)), faults_(std::make_shared<Faults>()) {}

void FaultInjectingStore::fail_on(Operation op, uint64_t nth) {
  Fault& f = faults_->ops[static_cast<size_t>(op)];
  // sticky is stored before nth, and check reads nth before sticky, so a call that sees the new
  // nth also sees the matching sticky flag.
  f.sticky.store(false);
  f.nth.store(nth);
}

void FaultInjectingStore::fail_from(Operation op, uint64_t nth) {
  Fault& f = faults_->ops[static_cast<size_t>(op)];
  f.sticky.store(true);
  f.nth.store(nth);
}

// Triggers are cleared but the call counts are kept; reset_counts clears those.
void FaultInjectingStore::clear_faults() {
  for (auto& f : faults_->ops) {
    f.nth.store(0);
    f.sticky.store(false);
  }
}

// Counts restart while triggers stay, so a trigger for call n then fires on the n-th call after
// this reset.
void FaultInjectingStore::reset_counts() {
  for (auto& f : faults_->ops) f.calls.store(0);
}

uint64_t FaultInjectingStore::calls(Operation op) const {
  return faults_->ops[static_cast<size_t>(op)].calls.load();
}

Result<void> FaultInjectingStore::check(Operation op) const { return faults_->check(op); }

std::string FaultInjectingStore::describe() const {
  return "FaultInjectingStore(" + inner_->describe() + ")";
}

// Cleanup of stale uploads and the staging-directory lookup pass straight through, neither counted
// nor faulted.
Result<uint64_t> FaultInjectingStore::remove_stale_uploads(const ObjectPath& dir, std::chrono::seconds min_age) const {
  return inner_->remove_stale_uploads(dir, min_age);
}

std::optional<std::filesystem::path> FaultInjectingStore::staging_dir(const ObjectPath& path) const {
  return inner_->staging_dir(path);
}

// A file upload, like put_if and put_file_if, counts as a Put.
Result<bool> FaultInjectingStore::put_file(const ObjectPath& path, int fd, uint64_t len, bool synced) const {
  if (auto r = check(Operation::Put); !r) return err(r.error());
  return inner_->put_file(path, fd, len, synced);
}

// Asking for a version counts as a Head.
Result<std::string> FaultInjectingStore::version_of(const ObjectPath& path) const {
  if (auto r = check(Operation::Head); !r) return err(r.error());
  return inner_->version_of(path);
}

Result<VersionedBytes> FaultInjectingStore::get_versioned(const ObjectPath& path) const {
  if (auto r = check(Operation::Get); !r) return err(r.error());
  return inner_->get_versioned(path);
}

Result<VersionedBytes> FaultInjectingStore::get_range_versioned(const ObjectPath& path, uint64_t start,
                                                                uint64_t end) const {
  if (auto r = check(Operation::GetRange); !r) return err(r.error());
  return inner_->get_range_versioned(path, start, end);
}

Result<VersionedMeta> FaultInjectingStore::head_versioned(const ObjectPath& path) const {
  if (auto r = check(Operation::Head); !r) return err(r.error());
  return inner_->head_versioned(path);
}

Result<std::string> FaultInjectingStore::put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const {
  if (auto r = check(Operation::Put); !r) return err(r.error());
  return inner_->put_if(path, std::move(data), cond);
}

Result<std::unique_ptr<MultipartUpload>> FaultInjectingStore::put_multipart_if(const ObjectPath& path,
                                                                               const Precondition& cond) const {
  // Only the opening of the upload counts as PutMultipart; its parts are counted by FaultUpload.
  if (auto r = check(Operation::PutMultipart); !r) return err(r.error());
  auto u = inner_->put_multipart_if(path, cond);
  // A failed open is returned as it is, with nothing to wrap.
  if (!u) return u;
  return std::make_unique<FaultUpload>(std::move(*u), faults_);
}

Result<std::optional<std::string>> FaultInjectingStore::put_file_if(const ObjectPath& path, int fd, uint64_t len,
                                                                    bool synced, const Precondition& cond) const {
  if (auto r = check(Operation::Put); !r) return err(r.error());
  return inner_->put_file_if(path, fd, len, synced, cond);
}

Result<Bytes> FaultInjectingStore::get(const ObjectPath& path) const {
  if (auto r = check(Operation::Get); !r) return err(r.error());
  return inner_->get(path);
}

Result<Bytes> FaultInjectingStore::get_range(const ObjectPath& path, uint64_t start,
                                             uint64_t end) const {
  if (auto r = check(Operation::GetRange); !r) return err(r.error());
  return inner_->get_range(path, start, end);
}

Result<ObjectMeta> FaultInjectingStore::head(const ObjectPath& path) const {
  if (auto r = check(Operation::Head); !r) return err(r.error());
  return inner_->head(path);
}

Result<void> FaultInjectingStore::put(const ObjectPath& path, Bytes data) const {
  if (auto r = check(Operation::Put); !r) return r;
  return inner_->put(path, std::move(data));
}

Result<std::unique_ptr<MultipartUpload>> FaultInjectingStore::put_multipart(
    const ObjectPath& path) const {
  // Goes through put_multipart_if, so the open is counted once and the upload is wrapped; the
  // inner store receives put_multipart_if with no condition, not put_multipart.
  return put_multipart_if(path, Precondition::none());
}

Result<void> FaultInjectingStore::delete_object(const ObjectPath& path) const {
  if (auto r = check(Operation::Delete); !r) return r;
  return inner_->delete_object(path);
}

Result<std::vector<ObjectMeta>> FaultInjectingStore::list(const ObjectPath& prefix) const {
  if (auto r = check(Operation::List); !r) return err(r.error());
  return inner_->list(prefix);
}

Result<ListResult> FaultInjectingStore::list_with_delimiter(const ObjectPath& prefix) const {
  if (auto r = check(Operation::ListWithDelimiter); !r) return err(r.error());
  return inner_->list_with_delimiter(prefix);
}

}  // namespace platform::object_store
