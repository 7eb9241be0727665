// Debugging aid: a store that appends one line per call to a journal file
// (monotonic time, pid, call, path, outcome), forwarding every call,
// the optional local-file ones included, so that it changes no code path.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/src/object_store.hpp"

namespace nuvra::journal {

namespace os = platform::object_store;

// A process-wide descriptor, -1 until something stores an open file through the returned
// reference. While it is negative, note writes nothing.
inline int& journal_fd() {
  static int fd = -1;
  return fd;
}

// Each line holds monotonic seconds and nanoseconds, the process id and the text. %09ld pads the
// nanoseconds, so 3 s and 5 ns print as "3.000000005".
inline void note(const std::string& text) {
  if (journal_fd() < 0) return;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  char head[64];
  std::snprintf(head, sizeof head, "%lld.%09ld %d ", static_cast<long long>(ts.tv_sec), ts.tv_nsec, ::getpid());
  // The line goes out in one write call and its result is discarded, so a journal that cannot be
  // written never changes the outcome of the call being journaled.
  std::string line = head + text + "\n";
  (void)!::write(journal_fd(), line.data(), line.size());
}

// Keeps the last 40 characters. A 50-character version loses its first 10; shorter ones pass
// unchanged.
inline std::string short_version(const std::string& v) {
  // inode and times are what tell versions apart
  return v.size() > 40 ? v.substr(v.size() - 40) : v;
}

// Renders a precondition for the journal line. A version condition shows the shortened version
// after "v=".
inline std::string cond_text(const os::Precondition& c) {
  switch (c.kind) {
    case os::Precondition::Kind::None: return "none";
    case os::Precondition::Kind::Absent: return "absent";
    case os::Precondition::Kind::Version: return "v=" + short_version(c.version);
  }
  // Reached only for a kind value outside the three cases.
  return "?";
}

// Works for any result that converts to bool and whose error has to_string, which covers every
// Result type used below.
template <class R>
std::string outcome(const R& r) {
  if (r) return "ok";
  return "ERR " + r.error().to_string();
}

// Journals an upload only at completion, with path, condition and the version read afterwards.
// Parts, abort and version() pass through without a line.
class JournalUpload final : public os::MultipartUpload {
 public:
  JournalUpload(std::unique_ptr<os::MultipartUpload> inner, std::string path, std::string cond)
      : inner_(std::move(inner)), path_(std::move(path)), cond_(std::move(cond)) {}
  os::Result<void> put_part(uint64_t index, uint64_t offset, platform::Bytes data) override {
    return inner_->put_part(index, offset, std::move(data));
  }
  os::Result<void> put_part_from_file(uint64_t index, uint64_t offset, int fd, uint64_t file_offset,
                                      uint64_t len) override {
    return inner_->put_part_from_file(index, offset, fd, file_offset, len);
  }
  os::Result<void> complete(uint64_t part_count, uint64_t total_size) override {
    auto r = inner_->complete(part_count, total_size);
    // version() is read after complete, so the line shows what the inner upload reports once
    // completed.
    note("complete " + path_ + " " + cond_ + " -> " + outcome(r) + " " + short_version(inner_->version()));
    return r;
  }
  os::Result<void> abort() override { return inner_->abort(); }
  std::string version() const override { return inner_->version(); }

 private:
  std::unique_ptr<os::MultipartUpload> inner_;
  std::string path_, cond_;
};

// Forwards each call to inner_ and returns its result unchanged. Most calls add one line after the
// inner call returns, with the operation, the path and the outcome.
class JournalStore final : public os::ObjectStore {
 public:
  explicit JournalStore(std::shared_ptr<const os::ObjectStore> inner) : inner_(std::move(inner)) {}

  os::Result<platform::Bytes> get(const os::ObjectPath& p) const override {
    auto r = inner_->get(p);
    note("get " + p.as_string() + " -> " + outcome(r));
    return r;
  }
  os::Result<platform::Bytes> get_range(const os::ObjectPath& p, uint64_t s, uint64_t e) const override {
    auto r = inner_->get_range(p, s, e);
    note("get_range " + p.as_string() + " -> " + outcome(r));
    return r;
  }
  os::Result<os::ObjectMeta> head(const os::ObjectPath& p) const override {
    auto r = inner_->head(p);
    note("head " + p.as_string() + " -> " + outcome(r));
    return r;
  }
  os::Result<void> put(const os::ObjectPath& p, platform::Bytes data) const override {
    auto r = inner_->put(p, std::move(data));
    note("put " + p.as_string() + " -> " + outcome(r));
    return r;
  }
  // No line is written at creation. A failure is returned without one, and a success is wrapped so
  // that its completion is journaled with condition "none".
  os::Result<std::unique_ptr<os::MultipartUpload>> put_multipart(const os::ObjectPath& p) const override {
    auto r = inner_->put_multipart(p);
    if (!r) return r;
    return std::unique_ptr<os::MultipartUpload>(std::make_unique<JournalUpload>(std::move(*r), p.as_string(), "none"));
  }
  os::Result<void> delete_object(const os::ObjectPath& p) const override {
    auto r = inner_->delete_object(p);
    note("delete " + p.as_string() + " -> " + outcome(r));
    return r;
  }
  os::Result<std::vector<os::ObjectMeta>> list(const os::ObjectPath& p) const override {
    auto r = inner_->list(p);
    // The listed paths are appended only on success, each after a space.
    std::string names;
    if (r) {
      for (const auto& o : *r) names += " " + o.location.as_string();
    }
    note("list " + p.as_string() + " -> " + outcome(r) + names);
    return r;
  }
  os::Result<os::ListResult> list_with_delimiter(const os::ObjectPath& p) const override {
    auto r = inner_->list_with_delimiter(p);
    std::string names;
    if (r) {
      for (const auto& o : r->objects) names += " " + o.location.as_string();
      // Common prefixes get a trailing "/" so they can be told apart from objects in the line.
      for (const auto& d : r->common_prefixes) names += " " + d.as_string() + "/";
    }
    note("listd " + p.as_string() + " -> " + outcome(r) + names);
    return r;
  }
  // describe, atomic_conditions, staging_dir and remove_stale_uploads are forwarded without a
  // journal line.
  std::string describe() const override { return inner_->describe(); }
  bool atomic_conditions() const override { return inner_->atomic_conditions(); }
  os::Result<std::string> version_of(const os::ObjectPath& p) const override {
    auto r = inner_->version_of(p);
    note("version_of " + p.as_string() + " -> " + outcome(r) + (r ? " " + short_version(*r) : ""));
    return r;
  }
  os::Result<os::VersionedBytes> get_versioned(const os::ObjectPath& p) const override {
    auto r = inner_->get_versioned(p);
    note("get_versioned " + p.as_string() + " -> " + outcome(r) + (r ? " " + short_version(r->version) : ""));
    return r;
  }
  os::Result<os::VersionedBytes> get_range_versioned(const os::ObjectPath& p, uint64_t s, uint64_t e) const override {
    auto r = inner_->get_range_versioned(p, s, e);
    // The range bounds are printed as start-end, so reads of different parts of one object can be
    // told apart.
    note("get_range_versioned " + p.as_string() + " " + std::to_string(s) + "-" + std::to_string(e) + " -> " +
         outcome(r) + (r ? " " + short_version(r->version) : ""));
    return r;
  }
  os::Result<os::VersionedMeta> head_versioned(const os::ObjectPath& p) const override {
    auto r = inner_->head_versioned(p);
    note("head_versioned " + p.as_string() + " -> " + outcome(r) + (r ? " " + short_version(r->version) : ""));
    return r;
  }
  os::Result<std::string> put_if(const os::ObjectPath& p, platform::Bytes data,
                                 const os::Precondition& c) const override {
    auto r = inner_->put_if(p, std::move(data), c);
    note("put_if " + p.as_string() + " " + cond_text(c) + " -> " + outcome(r) + (r ? " " + short_version(*r) : ""));
    return r;
  }
  os::Result<std::unique_ptr<os::MultipartUpload>> put_multipart_if(const os::ObjectPath& p,
                                                                    const os::Precondition& c) const override {
    auto r = inner_->put_multipart_if(p, c);
    if (!r) return r;
    return std::unique_ptr<os::MultipartUpload>(
        std::make_unique<JournalUpload>(std::move(*r), p.as_string(), cond_text(c)));
  }
  os::Result<std::optional<std::string>> put_file_if(const os::ObjectPath& p, int fd, uint64_t len, bool synced,
                                                     const os::Precondition& c) const override {
    auto r = inner_->put_file_if(p, fd, len, synced, c);
    // The version is optional even on success, so it is appended only when the inner store
    // returned one.
    note("put_file_if " + p.as_string() + " " + cond_text(c) + " -> " + outcome(r) +
         (r && *r ? " " + short_version(**r) : ""));
    return r;
  }
  std::optional<std::filesystem::path> staging_dir(const os::ObjectPath& p) const override {
    return inner_->staging_dir(p);
  }
  os::Result<bool> put_file(const os::ObjectPath& p, int fd, uint64_t len, bool synced) const override {
    auto r = inner_->put_file(p, fd, len, synced);
    note("put_file " + p.as_string() + " -> " + outcome(r));
    return r;
  }
  os::Result<uint64_t> remove_stale_uploads(const os::ObjectPath& dir, std::chrono::seconds min_age) const override {
    return inner_->remove_stale_uploads(dir, min_age);
  }

 private:
  std::shared_ptr<const os::ObjectStore> inner_;
};

}  // namespace nuvra::journal
