#include "platform/src/object_store.hpp"
#include "platform/src/object_store/internal.hpp"
#include "platform/src/pages.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <random>
#include <utility>

namespace platform::object_store {

using detail::check_range;
using detail::err;
using detail::out_of_memory;

// ---------------------------------------------------------------- local files

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close error.
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

// Reads exactly len bytes at offset; 0 on success, an errno value, or -1 when
// the file ended first.
int pread_exact(int fd, uint8_t* buf, uint64_t len, uint64_t offset) {
  uint64_t done = 0;
  while (done < len) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, 1u << 30));
    ssize_t n = ::pread(fd, buf + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

int pwrite_all(int fd, const uint8_t* buf, uint64_t len, uint64_t offset) {
  uint64_t done = 0;
  while (done < len) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, platform::kMaxFileWrite));
    ssize_t n = ::pwrite(fd, buf + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

bool is_missing(int e) { return e == ENOENT || e == ENOTDIR; }

// The name start of this process's temporary files: the prefix, the process
// id and a random number of the process (so a reused id does not match).
std::string own_temp_prefix() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d.%016llx.", static_cast<int>(::getpid()), static_cast<unsigned long long>(seed));
  return std::string(LocalFileSystem::kTempPrefix) + buf;
}

std::string temp_name() {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return own_temp_prefix() + std::to_string(n);
}

// Syncs the directory `dir` (the names in it); 0 or an errno value. A file
// system that cannot sync directories (EINVAL) counts as done.
int sync_dir(const std::filesystem::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  int e = ::fsync(dfd) == 0 ? 0 : errno;
  ::close(dfd);
  return e == EINVAL ? 0 : e;
}

// Creates a fresh temporary file beside `target`, making missing parent
// directories, each made durable in its parent. Returns its descriptor and path.
Result<std::pair<Fd, std::filesystem::path>> create_temp(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  std::vector<std::filesystem::path> made;  // innermost first
  for (std::filesystem::path d = dir; !d.empty() && d != d.parent_path(); d = d.parent_path()) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0 || errno != ENOENT) break;
    made.push_back(d);
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(ObjectStoreError::io("create directory", dir.native(), ec));
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (int e = sync_dir(it->parent_path()); e != 0) {
      return err(ObjectStoreError::io("sync", it->parent_path().native(), errno_code(e)));
    }
  }
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path tmp = dir / temp_name();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair<Fd, std::filesystem::path>(Fd(fd), std::move(tmp));
    int e = errno;
    if (e == EINTR || (e == EEXIST && attempt < 8)) continue;
    return err(ObjectStoreError::io("create", tmp.native(), errno_code(e)));
  }
}

static_assert(LocalFileSystem::kLockName.starts_with(LocalFileSystem::kTempPrefix));

// The version of the file `st` describes. Every write names a new file, so a
// rewrite changes the inode; the times tell apart a new file that got the
// inode of a removed one.
// Formatted by hand ("%llx:%llx:%llx:%lld.%09ld:%lld.%09ld"): every ranged
// read names it.
std::string version_text(const struct stat& st) {
  const long nsec[2] = {static_cast<long>(st.st_mtim.tv_nsec), static_cast<long>(st.st_ctim.tv_nsec)};
  const long long sec[2] = {static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_ctim.tv_sec)};
  char buf[128];
  if (nsec[0] < 0 || nsec[0] >= 1000000000 || nsec[1] < 0 || nsec[1] >= 1000000000) {
    std::snprintf(buf, sizeof buf, "%llx:%llx:%llx:%lld.%09ld:%lld.%09ld", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size), sec[0],
                  nsec[0], sec[1], nsec[1]);
    return buf;
  }
  char* p = buf;
  char* const end = buf + sizeof buf;
  for (unsigned long long v : {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                               static_cast<unsigned long long>(st.st_size)}) {
    p = std::to_chars(p, end, v, 16).ptr;
    *p++ = ':';
  }
  for (int i = 0; i < 2; ++i) {
    p = std::to_chars(p, end, sec[i]).ptr;
    *p++ = '.';
    long n = nsec[i];
    for (int d = 8; d >= 0; --d, n /= 10) p[d] = static_cast<char>('0' + n % 10);
    p += 9;
    if (i == 0) *p++ = ':';
  }
  return std::string(buf, p);
}

// The version of the object file `fp`; nullopt when no object is there.
Result<std::optional<std::string>> current_version(const std::filesystem::path& fp) {
  struct stat st {};
  if (::stat(fp.c_str(), &st) != 0) {
    const int e = errno;
    if (is_missing(e)) return std::optional<std::string>();
    return err(ObjectStoreError::io("stat", fp.native(), errno_code(e)));
  }
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  return std::optional<std::string>(version_text(st));
}

// The lock file of one directory, held exclusively (flock) from take() until
// destruction, which removes the file and then unlocks it. A taker that
// locked a file already removed by the holder before it tries again with the
// one now in place. The lock goes with the open file description, so two
// descriptors of one process exclude each other too, and a process that dies
// releases it (leaving the file for the next taker to reuse).
class DirLock {
 public:
  static Result<DirLock> take(const std::filesystem::path& dir) {
    const std::filesystem::path p = dir / LocalFileSystem::kLockName;
    for (;;) {
      Fd fd(::open(p.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (fd.get() < 0) {
        if (errno == EINTR) continue;
        return err(ObjectStoreError::io("create lock", p.native(), errno_code(errno)));
      }
      while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return err(ObjectStoreError::io("lock", p.native(), errno_code(errno)));
      }
      struct stat held {}, named {};
      if (::fstat(fd.get(), &held) != 0) return err(ObjectStoreError::io("stat", p.native(), errno_code(errno)));
      if (::lstat(p.c_str(), &named) != 0) {
        if (errno == ENOENT) continue;
        return err(ObjectStoreError::io("stat", p.native(), errno_code(errno)));
      }
      if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return DirLock(std::move(fd), p);
    }
  }

  DirLock(DirLock&&) noexcept = default;
  DirLock& operator=(DirLock&&) = delete;
  ~DirLock() {
    if (fd_.get() < 0) return;
    ::unlink(path_.c_str());
    fd_.reset();
  }

 private:
  DirLock(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::filesystem::path path_;
};

bool rename_unsupported(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == ENOTSUP; }

// Gives the file `tmp` the name `target` as `cond` allows: None replaces an
// existing object; Absent never replaces (a no-replace rename, else a hard
// link); Version replaces only the version named, checking and renaming under
// the directory's lock. A failed condition is a Conflict. `tmp` is gone
// afterwards, also on failure.
Result<void> name_file(const std::filesystem::path& tmp, const std::filesystem::path& target, const ObjectPath& path,
                       const Precondition& cond) {
  auto fail = [&](ObjectStoreError e) {
    ::unlink(tmp.c_str());
    return err(std::move(e));
  };
  auto failed = [&](std::string_view what, const std::filesystem::path& p, int e) {
    return fail(ObjectStoreError::io(what, p.native(), errno_code(e)));
  };
  switch (cond.kind) {
    case Precondition::Kind::None:
      if (::rename(tmp.c_str(), target.c_str()) != 0) return failed("rename", target, errno);
      return {};
    case Precondition::Kind::Absent: {
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
      int e = errno;
      if (rename_unsupported(e)) {
        // A file system without no-replace renames: a second name, then the first goes.
        if (::link(tmp.c_str(), target.c_str()) == 0) {
          ::unlink(tmp.c_str());
          return {};
        }
        e = errno;
      }
      if (e == EEXIST) return fail(ObjectStoreError::conflict(path.as_string(), true));
      return failed("rename", target, e);
    }
    case Precondition::Kind::Version: {
      auto lock = DirLock::take(target.parent_path());
      if (!lock) return fail(lock.error());
      auto now = current_version(target);
      if (!now) return fail(now.error());
      if (auto holds = detail::condition_holds(*now, cond, path.as_string()); !holds) return fail(holds.error());
      if (::rename(tmp.c_str(), target.c_str()) != 0) return failed("rename", target, errno);
      return {};
    }
  }
  return fail(ObjectStoreError::other("unknown precondition"));
}

// Syncs the temporary file and names it `target` as `cond` allows, then
// closes it and syncs the directory. The temporary file is removed on
// failure. Returns the version of the new object.
Result<std::string> publish(Fd fd, const std::filesystem::path& tmp, const std::filesystem::path& target,
                            const ObjectPath& path, const Precondition& cond) {
  if (::fsync(fd.get()) != 0) {
    const int e = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return err(ObjectStoreError::io("sync", tmp.native(), errno_code(e)));
  }
  if (auto n = name_file(tmp, target, path, cond); !n) return err(n.error());
  // From here on the object is in place: the version is its file's after naming.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(ObjectStoreError::io("stat", target.native(), errno_code(errno)));
  if (int e = fd.close(); e != 0) return err(ObjectStoreError::io("close", target.native(), errno_code(e)));
  // Not durable until its name is.
  if (int e = sync_dir(target.parent_path()); e != 0) {
    return err(ObjectStoreError::io("sync", target.parent_path().native(), errno_code(e)));
  }
  return version_text(st);
}

// An upload into a hidden temporary file beside the target; parts land at
// their offsets with positioned writes from any thread. Completion names the
// file only when the upload's condition holds then.
class LocalUpload final : public MultipartUpload {
 public:
  LocalUpload(Fd fd, std::filesystem::path tmp, std::filesystem::path target, ObjectPath path, Precondition cond)
      : fd_(std::move(fd)),
        tmp_(std::move(tmp)),
        target_(std::move(target)),
        path_(std::move(path)),
        cond_(std::move(cond)) {}
  ~LocalUpload() override { discard(); }

  Result<void> put_part(uint64_t, uint64_t offset, Bytes data) override {
    if (done_.load()) return err(ObjectStoreError::other("multipart upload already finished"));
    if (int e = pwrite_all(fd_.get(), data.data(), data.size(), offset); e != 0) {
      return err(ObjectStoreError::io("write", tmp_.native(), errno_code(e)));
    }
    return {};
  }

  // Copies inside the kernel; where it cannot (another file system, a
  // source that is no regular file), through memory.
  Result<void> put_part_from_file(uint64_t index, uint64_t offset, int fd, uint64_t file_offset,
                                  uint64_t len) override {
    if (done_.load()) return err(ObjectStoreError::other("multipart upload already finished"));
    constexpr uint64_t kMaxOff = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (file_offset > kMaxOff || len > kMaxOff - file_offset || offset > kMaxOff || len > kMaxOff - offset) {
      return err(ObjectStoreError::io("copy", tmp_.native(), errno_code(EFBIG)));
    }
    off_t in = static_cast<off_t>(file_offset);
    off_t out = static_cast<off_t>(offset);
    uint64_t left = len;
    while (left > 0) {
      ssize_t n = ::copy_file_range(fd, &in, fd_.get(), &out, static_cast<size_t>(std::min<uint64_t>(left, 1u << 30)), 0);
      if (n < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == ENOTSUP) {
          return MultipartUpload::put_part_from_file(index, static_cast<uint64_t>(out), fd, static_cast<uint64_t>(in),
                                                     left);
        }
        return err(ObjectStoreError::io("copy", tmp_.native(), errno_code(e)));
      }
      // The source ended early.
      if (n == 0) return err(ObjectStoreError::io("read", "upload source", errno_code(EIO)));
      left -= static_cast<uint64_t>(n);
    }
    return {};
  }

  Result<void> complete(uint64_t, uint64_t total_size) override {
    if (done_.exchange(true)) return err(ObjectStoreError::other("multipart upload already finished"));
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
      int e = errno;
      discard_now();
      return err(ObjectStoreError::io("stat", tmp_.native(), errno_code(e)));
    }
    if (static_cast<uint64_t>(st.st_size) != total_size) {
      discard_now();
      return err(ObjectStoreError::other("multipart upload of " + target_.native() + ": expected " +
                                         std::to_string(total_size) + " bytes, staged " +
                                         std::to_string(st.st_size)));
    }
    auto r = publish(std::move(fd_), tmp_, target_, path_, cond_);
    if (!r) return err(r.error());
    version_ = std::move(*r);
    return {};
  }

  std::string version() const override { return version_; }

  Result<void> abort() override {
    discard();
    return {};
  }

 private:
  void discard() {
    if (!done_.exchange(true)) discard_now();
  }
  void discard_now() {
    fd_.reset();
    ::unlink(tmp_.c_str());
  }

  Fd fd_;
  std::filesystem::path tmp_;
  std::filesystem::path target_;
  ObjectPath path_;
  Precondition cond_;
  std::atomic<bool> done_{false};
  std::string version_;  // once completed
};

struct OpenedFile {
  Fd fd;
  uint64_t size;
  struct stat st;  // version_text(st) is the version read
};

// Opens an object's file for reading; directories and other non-files are
// not objects.
Result<OpenedFile> open_object(const std::filesystem::path& fp, const ObjectPath& path) {
  int fd = ::open(fp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (is_missing(e)) return err(ObjectStoreError::not_found(path.as_string()));
    return err(ObjectStoreError::io("open", fp.native(), errno_code(e)));
  }
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(ObjectStoreError::io("stat", fp.native(), errno_code(errno)));
  if (!S_ISREG(st.st_mode)) return err(ObjectStoreError::not_found(path.as_string()));
  return OpenedFile{std::move(f), static_cast<uint64_t>(st.st_size), st};
}

Result<Bytes> read_at(const OpenedFile& f, const std::filesystem::path& fp, uint64_t start,
                      uint64_t len) {
  ByteBuffer buf;
  if (len > SIZE_MAX || !buf.allocate(static_cast<size_t>(len))) {
    return err(out_of_memory("object read", len));
  }
  int e = pread_exact(f.fd.get(), buf.data(), len, start);
  if (e == -1) {
    return err(ObjectStoreError::io("read", fp.native(),
                                    std::make_error_code(std::errc::io_error)));
  }
  if (e != 0) return err(ObjectStoreError::io("read", fp.native(), errno_code(e)));
  return std::move(buf).freeze(static_cast<size_t>(len));
}

// The bytes [start, end) of the object whose file is `fp`, and the stat of
// the file they were read from (its version).
struct RangeRead {
  Bytes bytes;
  struct stat st;
};

Result<RangeRead> read_range(const std::filesystem::path& fp, const ObjectPath& path, uint64_t start,
                             uint64_t end) {
  auto f = open_object(fp, path);
  if (!f) return err(f.error());
  if (auto r = check_range(path.as_string(), start, end, f->size); !r) return err(r.error());
  auto b = read_at(*f, fp, start, end - start);
  if (!b) return err(b.error());
  return RangeRead{std::move(*b), f->st};
}

bool is_temp(std::string_view name) { return name.starts_with(LocalFileSystem::kTempPrefix); }

// Calls `visit(entry, name, is_dir)` for each entry of `dir` but temporaries
// and entries gone meanwhile; `is_dir` does not follow links. A missing `dir`
// has no entries. `visit` returns true to stop; the result tells whether it did.
template <class Visit>
Result<bool> visit_dir(const std::filesystem::path& dir, Visit&& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) {
    if (is_missing(ec.value())) return false;
    return err(ObjectStoreError::io("list", dir.native(), ec));
  }
  for (; it != end; it.increment(ec)) {
    if (ec) return err(ObjectStoreError::io("list", dir.native(), ec));
    std::string name = it->path().filename().native();
    if (is_temp(name)) continue;
    std::error_code sec;
    auto lst = it->symlink_status(sec);
    if (sec) continue;  // vanished meanwhile
    Result<bool> stop = visit(*it, name, std::filesystem::is_directory(lst));
    if (!stop || *stop) return stop;
  }
  if (ec) return err(ObjectStoreError::io("list", dir.native(), ec));
  return false;
}

// The object an entry named `seg` below `prefix` stands for, if it is a regular file.
std::optional<ObjectMeta> file_object(const std::filesystem::directory_entry& entry, const ObjectPath& prefix,
                                      const ObjectPath& seg) {
  std::error_code sec;
  auto st = entry.status(sec);
  if (sec || !std::filesystem::is_regular_file(st)) return std::nullopt;
  uint64_t size = std::filesystem::file_size(entry.path(), sec);
  if (sec) return std::nullopt;
  return ObjectMeta{prefix.join(seg), size};
}

// Walks `dir` (the directory of `prefix`), adding every object below it.
Result<void> walk(const std::filesystem::path& dir, const ObjectPath& prefix,
                  std::vector<ObjectMeta>& out) {
  auto r = visit_dir(dir, [&](const std::filesystem::directory_entry& entry, const std::string& name,
                              bool is_dir) -> Result<bool> {
    auto seg = ObjectPath::parse(name);
    if (!seg || seg->empty()) return false;
    if (is_dir) {
      if (auto w = walk(entry.path(), prefix.join(*seg), out); !w) return err(w.error());
    } else if (auto o = file_object(entry, prefix, *seg)) {
      out.push_back(std::move(*o));
    }
    return false;
  });
  if (!r) return err(r.error());
  return {};
}

// True when some object lies below `dir`.
Result<bool> holds_object(const std::filesystem::path& dir) {
  return visit_dir(dir, [&](const std::filesystem::directory_entry& entry, const std::string&,
                            bool is_dir) -> Result<bool> {
    if (is_dir) return holds_object(entry.path());
    std::error_code sec;
    auto st = entry.status(sec);
    return !sec && std::filesystem::is_regular_file(st);
  });
}

void sort_objects(std::vector<ObjectMeta>& v) {
  std::sort(v.begin(), v.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
}

}  // namespace

Result<std::shared_ptr<LocalFileSystem>> LocalFileSystem::open(const std::filesystem::path& root) {
  std::error_code ec;
  auto canon = std::filesystem::canonical(root, ec);
  if (ec) {
    if (is_missing(ec.value())) return err(ObjectStoreError::not_found(root.native()));
    return err(ObjectStoreError::io("resolve", root.native(), ec));
  }
  if (!std::filesystem::is_directory(canon, ec)) {
    return err(ObjectStoreError::io("open store root", canon.native(),
                                    std::make_error_code(std::errc::not_a_directory)));
  }
  return std::shared_ptr<LocalFileSystem>(new LocalFileSystem(std::move(canon)));
}

std::string LocalFileSystem::describe() const { return "LocalFileSystem(" + root_.native() + ")"; }

Result<uint64_t> LocalFileSystem::remove_stale_uploads(const ObjectPath& dir, std::chrono::seconds min_age) const {
  const std::filesystem::path where = dir.empty() ? root_ : root_ / dir.as_string();
  const std::string own = own_temp_prefix();
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  std::error_code ec;
  std::filesystem::directory_iterator it(where, ec), end;
  if (ec) {
    if (is_missing(ec.value())) return 0;
    return err(ObjectStoreError::io("list", where.native(), ec));
  }
  uint64_t removed = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return err(ObjectStoreError::io("list", where.native(), ec));
    const std::string name = it->path().filename().native();
    // Uploads of this process are running or finish on their own. The lock
    // file is no upload: removing it under a holder would let a second one in.
    if (!is_temp(name) || name.starts_with(own) || name == kLockName) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > cutoff) continue;  // possibly still being written
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<std::filesystem::path> LocalFileSystem::file_path(const ObjectPath& path) const {
  if (path.empty()) return err(ObjectStoreError::invalid_path("", "empty path names no object"));
  for (auto seg : path.segments()) {
    if (is_temp(seg)) return err(ObjectStoreError::invalid_path(path.as_string(), "reserved name"));
  }
  return root_ / path.as_string();
}

Result<Bytes> LocalFileSystem::get(const ObjectPath& path) const {
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  auto f = open_object(*fp, path);
  if (!f) return err(f.error());
  return read_at(*f, *fp, 0, f->size);
}

Result<Bytes> LocalFileSystem::get_range(const ObjectPath& path, uint64_t start,
                                         uint64_t end) const {
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  auto r = read_range(*fp, path, start, end);
  if (!r) return err(r.error());
  return std::move(r->bytes);
}

Result<ObjectMeta> LocalFileSystem::head(const ObjectPath& path) const {
  auto r = head_versioned(path);
  if (!r) return err(r.error());
  return std::move(r->meta);
}

Result<void> LocalFileSystem::put(const ObjectPath& path, Bytes data) const {
  auto r = put_if(path, std::move(data), Precondition::none());
  if (!r) return err(r.error());
  return {};
}

Result<std::string> LocalFileSystem::put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const {
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  auto t = create_temp(*fp);
  if (!t) return err(t.error());
  auto& [fd, tmp] = *t;
  if (int e = pwrite_all(fd.get(), data.data(), data.size(), 0); e != 0) {
    fd.reset();
    ::unlink(tmp.c_str());
    return err(ObjectStoreError::io("write", tmp.native(), errno_code(e)));
  }
  return publish(std::move(fd), tmp, *fp, path, cond);
}

Result<std::string> LocalFileSystem::version_of(const ObjectPath& path) const {
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  auto v = current_version(*fp);
  if (!v) return err(v.error());
  if (!*v) return err(ObjectStoreError::not_found(path.as_string()));
  return std::move(**v);
}

Result<VersionedBytes> LocalFileSystem::get_versioned(const ObjectPath& path) const {
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  auto f = open_object(*fp, path);
  if (!f) return err(f.error());
  auto b = read_at(*f, *fp, 0, f->size);
  if (!b) return err(b.error());
  return VersionedBytes{std::move(*b), version_text(f->st)};
}

Result<VersionedBytes> LocalFileSystem::get_range_versioned(const ObjectPath& path, uint64_t start,
                                                            uint64_t end) const {
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  auto r = read_range(*fp, path, start, end);
  if (!r) return err(r.error());
  // The version of the file read, from the fstat that opening it made.
  return VersionedBytes{std::move(r->bytes), version_text(r->st)};
}

Result<VersionedMeta> LocalFileSystem::head_versioned(const ObjectPath& path) const {
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  struct stat st {};
  if (::stat(fp->c_str(), &st) != 0) {
    int e = errno;
    if (is_missing(e)) return err(ObjectStoreError::not_found(path.as_string()));
    return err(ObjectStoreError::io("stat", fp->native(), errno_code(e)));
  }
  if (!S_ISREG(st.st_mode)) return err(ObjectStoreError::not_found(path.as_string()));
  return VersionedMeta{ObjectMeta{path, static_cast<uint64_t>(st.st_size)}, version_text(st)};
}

std::optional<std::filesystem::path> LocalFileSystem::staging_dir(const ObjectPath& path) const {
  auto fp = file_path(path);
  if (!fp) return std::nullopt;
  return fp->parent_path();
}

Result<bool> LocalFileSystem::put_file(const ObjectPath& path, int fd, uint64_t len, bool synced) const {
  auto r = put_file_if(path, fd, len, synced, Precondition::none());
  if (!r) return err(r.error());
  return r->has_value();
}

Result<std::optional<std::string>> LocalFileSystem::put_file_if(const ObjectPath& path, int fd, uint64_t len,
                                                                bool synced, const Precondition& cond) const {
  using Named = std::optional<std::string>;
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(ObjectStoreError::io("stat", "staged file", errno_code(errno)));
  // Only an unnamed regular file of the right length can become the object.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 0 || static_cast<uint64_t>(st.st_size) != len) return Named();
  if (!synced && ::fsync(fd) != 0) return err(ObjectStoreError::io("sync", "staged file", errno_code(errno)));
  const std::filesystem::path dir = fp->parent_path();
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // Another file system, a file made without O_TMPFILE, no /proc: upload instead.
  auto cannot_link = [](int e) {
    return e == EXDEV || e == ENOENT || e == EPERM || e == EACCES || e == EOPNOTSUPP || e == EMLINK || e == ENOTDIR;
  };
  if (cond.kind == Precondition::Kind::Absent) {
    // A link never replaces: the file gets its name or nothing changes.
    for (;;) {
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, fp->c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EEXIST) return err(ObjectStoreError::conflict(path.as_string(), true));
      if (cannot_link(e)) return Named();
      return err(ObjectStoreError::io("link", fp->native(), errno_code(e)));
    }
  } else {
    std::filesystem::path tmp;
    for (int attempt = 0;; ++attempt) {
      tmp = dir / temp_name();
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      const int e = errno;
      if (e == EINTR || (e == EEXIST && attempt < 8)) continue;
      if (cannot_link(e)) return Named();
      return err(ObjectStoreError::io("link", tmp.native(), errno_code(e)));
    }
    if (auto n = name_file(tmp, *fp, path, cond); !n) return err(n.error());
  }
  // The object is in place: its version is the file's after naming.
  if (::fstat(fd, &st) != 0) return err(ObjectStoreError::io("stat", fp->native(), errno_code(errno)));
  // Not durable until its name is.
  if (int e = sync_dir(dir); e != 0) return err(ObjectStoreError::io("sync", dir.native(), errno_code(e)));
  return Named(version_text(st));
}

Result<std::unique_ptr<MultipartUpload>> LocalFileSystem::put_multipart(const ObjectPath& path) const {
  return put_multipart_if(path, Precondition::none());
}

Result<std::unique_ptr<MultipartUpload>> LocalFileSystem::put_multipart_if(const ObjectPath& path,
                                                                           const Precondition& cond) const {
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  auto t = create_temp(*fp);
  if (!t) return err(t.error());
  return std::make_unique<LocalUpload>(std::move(t->first), std::move(t->second), std::move(*fp), path, cond);
}

Result<void> LocalFileSystem::delete_object(const ObjectPath& path) const {
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  if (::unlink(fp->c_str()) != 0) {
    int e = errno;
    if (is_missing(e)) return {};
    return err(ObjectStoreError::io("delete", fp->native(), errno_code(e)));
  }
  return {};
}

Result<std::vector<ObjectMeta>> LocalFileSystem::list(const ObjectPath& prefix) const {
  std::vector<ObjectMeta> out;
  auto r = walk(prefix.empty() ? root_ : root_ / prefix.as_string(), prefix, out);
  if (!r) return err(r.error());
  sort_objects(out);
  return out;
}

Result<ListResult> LocalFileSystem::list_with_delimiter(const ObjectPath& prefix) const {
  ListResult out;
  std::filesystem::path dir = prefix.empty() ? root_ : root_ / prefix.as_string();
  auto r = visit_dir(dir, [&](const std::filesystem::directory_entry& entry, const std::string& name,
                              bool is_dir) -> Result<bool> {
    auto seg = ObjectPath::parse(name);
    if (!seg || seg->empty()) return false;
    if (is_dir) {
      auto h = holds_object(entry.path());
      if (!h) return h;
      if (*h) out.common_prefixes.push_back(prefix.join(*seg));
    } else if (auto o = file_object(entry, prefix, *seg)) {
      out.objects.push_back(std::move(*o));
    }
    return false;
  });
  if (!r) return err(r.error());
  sort_objects(out.objects);
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  return out;
}

}  // namespace platform::object_store
