/*
 * Implements object store backends and a buffered writer that feeds them. ObjectPath::parse
 * normalises slash-separated keys. LocalFileSystem maps keys to files under a canonical root and
 * publishes each write by writing a hidden temporary file, syncing it and renaming it over the
 * target. InMemory keeps objects in a shared map behind a shared mutex. PrefixStore and
 * FaultInjectingStore each wrap another store: the first rewrites paths, the second fails chosen
 * calls. BufWriter gathers bytes into capacity-sized parts and sends full parts through a
 * multipart upload, optionally on async threads; it falls back to a single put when the data never
 * filled a part.
 */
#include "platform/src/object_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <utility>

namespace platform::object_store {

namespace {

// Message form of a path text: control bytes and quotes escaped.
std::string escaped(std::string_view s) {
  // Each escaped byte becomes \xNN with lowercase hex digits, so a tab reads \x09 and a quote
  // \x22; bytes 0x80 and above pass through unchanged.
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::unexpected<ObjectStoreError> err(ObjectStoreError e) { return std::unexpected(std::move(e)); }

ObjectStoreError out_of_memory(std::string_view what, uint64_t n) {
  return ObjectStoreError::other("out of memory: cannot allocate " + std::to_string(n) +
                                 " bytes for " + std::string(what));
}

Result<void> check_range(std::string_view path, uint64_t start, uint64_t end, uint64_t size) {
  // The range is half-open [start, end) inside the object. start == end == size is a valid empty
  // range, while start 5 with end 3 fails.
  if (start > end || end > size) {
    return err(ObjectStoreError::invalid_range(
        "invalid range " + std::to_string(start) + ".." + std::to_string(end) + " for object " +
        std::string(path) + " of " + std::to_string(size) + " bytes"));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- errors

ObjectStoreError ObjectStoreError::not_found(std::string_view path) {
  return ObjectStoreError(Kind::NotFound, "object not found: " + std::string(path));
}

ObjectStoreError ObjectStoreError::invalid_path(std::string_view path, std::string_view reason) {
  return ObjectStoreError(Kind::InvalidPath,
                          "invalid object path \"" + escaped(path) + "\": " + std::string(reason));
}

ObjectStoreError ObjectStoreError::invalid_range(std::string text) {
  return ObjectStoreError(Kind::InvalidRange, std::move(text));
}

ObjectStoreError ObjectStoreError::io(std::string_view what, std::string_view path,
                                      std::error_code code) {
  return ObjectStoreError(
      Kind::Io, "I/O error (" + std::string(what) + " " + std::string(path) + "): " + code.message(),
      code);
}

ObjectStoreError ObjectStoreError::injected(std::string text) {
  return ObjectStoreError(Kind::Injected, std::move(text));
}

ObjectStoreError ObjectStoreError::other(std::string text) {
  return ObjectStoreError(Kind::Other, std::move(text));
}

// ---------------------------------------------------------------- paths

Result<ObjectPath> ObjectPath::parse(std::string_view text) {
  std::string_view t = text;
  // One leading and one trailing slash are dropped, so "/a/b/" parses as "a/b" and "/" as the
  // empty path, but "//a" still fails with an empty segment.
  if (!t.empty() && t.front() == '/') t.remove_prefix(1);
  if (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return ObjectPath();
  size_t pos = 0;
  while (true) {
    size_t slash = t.find('/', pos);
    std::string_view seg = t.substr(pos, slash == std::string_view::npos ? t.npos : slash - pos);
    if (seg.empty()) return err(ObjectStoreError::invalid_path(text, "empty segment"));
    if (seg == "." || seg == "..") {
      return err(ObjectStoreError::invalid_path(
          text, "segment \"" + std::string(seg) + "\" is not allowed"));
    }
    if (seg.find('\0') != std::string_view::npos) {
      return err(ObjectStoreError::invalid_path(text, "NUL byte"));
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // The stored text has no leading or trailing slash and no empty, "." or ".." segment; segments,
  // parent, join and starts_with all rely on this.
  return ObjectPath(std::string(t));
}

std::vector<std::string_view> ObjectPath::segments() const {
  std::vector<std::string_view> out;
  std::string_view t = text_;
  size_t pos = 0;
  // The empty path yields no segments.
  while (!t.empty()) {
    size_t slash = t.find('/', pos);
    out.push_back(t.substr(pos, slash == t.npos ? t.npos : slash - pos));
    if (slash == t.npos) break;
    pos = slash + 1;
  }
  return out;
}

// Returns the text after the last slash, the whole path when it has one segment, or empty text for
// the empty path.
std::string_view ObjectPath::filename() const {
  size_t slash = text_.rfind('/');
  return slash == std::string::npos ? std::string_view(text_) : std::string_view(text_).substr(slash + 1);
}

ObjectPath ObjectPath::parent() const {
  size_t slash = text_.rfind('/');
  // Single-segment and empty paths both have the empty path as parent.
  return slash == std::string::npos ? ObjectPath() : ObjectPath(text_.substr(0, slash));
}

ObjectPath ObjectPath::join(const ObjectPath& other) const {
  // If either side is empty the other is returned unchanged, so no doubled or leading slash can
  // appear.
  if (text_.empty()) return other;
  if (other.text_.empty()) return *this;
  return ObjectPath(text_ + "/" + other.text_);
}

bool ObjectPath::starts_with(const ObjectPath& prefix) const {
  // Matches whole segments: "a/b" starts with "a" and with the empty path, but "a/bc" does not
  // start with "a/b", because the byte after the prefix must be a slash.
  if (prefix.text_.empty() || text_ == prefix.text_) return true;
  return text_.size() > prefix.text_.size() && text_.starts_with(prefix.text_) &&
         text_[prefix.text_.size()] == '/';
}

std::optional<ObjectPath> ObjectPath::strip_prefix(const ObjectPath& prefix) const {
  if (!starts_with(prefix)) return std::nullopt;
  if (prefix.text_.empty()) return *this;
  // Equal paths strip to the empty path; otherwise the prefix and its slash are removed.
  if (text_ == prefix.text_) return ObjectPath();
  return ObjectPath(text_.substr(prefix.text_.size() + 1));
}

// ---------------------------------------------------------------- BufWriter

BufWriter::BufWriter(std::shared_ptr<const ObjectStore> store, ObjectPath path, size_t capacity,
                     size_t max_in_flight)
    : store_(std::move(store)),
      path_(std::move(path)),
      capacity_(std::max<size_t>(capacity, 1)),
      max_in_flight_(std::max<size_t>(max_in_flight, 1)) {}

BufWriter::~BufWriter() {
  // A writer destroyed while still open waits for its in-flight parts and aborts the upload, so no
  // partial object is published.
  if (state_ == State::Open) abandon();
}

void BufWriter::abandon() {
  // Every in-flight future is awaited before the abort, because those tasks still hold the upload
  // and write into it; their results are ignored.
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

// Records the error and makes Failed permanent: every later write and complete returns this error.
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

// Copies data into chunks that fill the buffer exactly to capacity_ and starts a part each time it
// fills. For example, with capacity 8 and 3 bytes buffered, writing 10 bytes sends a part of 8 and
// leaves 5 buffered. A failed part returns the error instead of a count.
Result<size_t> BufWriter::write(std::span<const uint8_t> data) {
  if (state_ != State::Open) return err(finished_error(error_));
  size_t taken = 0;
  while (taken < data.size()) {
    size_t n = std::min(capacity_ - buf_.size(), data.size() - taken);
    if (buf_.capacity() < buf_.size() + n) {
      // Once a part has gone out the object spans several parts: take a whole
      // part's memory at once instead of regrowing from empty.
      size_t want = upload_ ? capacity_ : std::min(capacity_, std::max(buf_.capacity() * 2, buf_.size() + n));
      // A failed reserve becomes an out-of-memory error and fails the writer, instead of an
      // exception escaping.
      try {
        buf_.reserve(want);
      } catch (const std::exception&) {
        fail(out_of_memory("upload buffer", want));
        return err(*error_);
      }
    }
    buf_.insert(buf_.end(), data.data() + taken, data.data() + taken + n);
    taken += n;
    // The buffer only starts a part when exactly full; a partial buffer waits for more writes or
    // for complete.
    if (buf_.size() == capacity_) {
      auto r = start_part();
      if (!r) return err(r.error());
    }
  }
  return taken;
}

// Opens the multipart upload lazily on the first full part and keeps at most max_in_flight_ parts
// outstanding by waiting on the oldest. It then hands the buffer over as the next part, with that
// part's index and byte offset.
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
  // buf_ is moved out and reset so the next write starts a fresh buffer. The index and offset are
  // taken here, so they follow write order even when parts finish out of order.
  Bytes part(std::move(buf_));
  buf_ = {};
  uint64_t index = parts_++;
  uint64_t offset = offset_;
  offset_ += part.size();
  // With max_in_flight_ of 1, every part is sent synchronously on the calling thread.
  if (max_in_flight_ > 1) {
    try {
      // The task captures its own shared_ptr to the upload and the part by value, so it does not
      // touch this writer's members.
      in_flight_.push_back(std::async(std::launch::async, [up = upload_, index, offset, part] {
        return up->put_part(index, offset, part);
      }));
      return {};
    } catch (const std::exception&) {
      // No thread to be had: upload on this one.
    }
  }
  // Reached when parts are synchronous or no thread could be started; a failure here fails the
  // writer at once.
  auto r = upload_->put_part(index, offset, std::move(part));
  if (!r) {
    fail(r.error());
    return err(*error_);
  }
  return {};
}

// Parts are awaited in submission order, and the first failure fails the whole writer.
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

// With no part sent yet, the object goes out as a single put. Otherwise the remaining buffer
// becomes a final, possibly shorter part, all parts are awaited, and the upload completes with the
// part count and total bytes.
Result<void> BufWriter::complete() {
  if (state_ != State::Open) return err(finished_error(error_));
  if (!upload_) {
    // Never filled a buffer: one put of the whole object.
    auto r = store_->put(path_, Bytes(std::move(buf_)));
    buf_ = {};
    if (!r) {
      // The writer is failed directly rather than through fail(), since no upload or in-flight
      // part exists to clean up.
      error_ = r.error();
      state_ = State::Failed;
      return r;
    }
    state_ = State::Completed;
    return {};
  }
  // An empty remainder sends no extra part, so an object that is an exact multiple of capacity_
  // has no empty trailing part.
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
  // abort is allowed while open or after a failure and is a no-op when repeated, but after
  // completion it is an error.
  if (state_ == State::Completed) return err(finished_error(error_));
  if (state_ == State::Aborted) return {};
  // Pending parts finish before the upload's abort, whose result is the one returned.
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

// ---------------------------------------------------------------- local files

namespace {

// Owns one descriptor and is move-only; -1 means none, and both reset and destruction close the
// descriptor.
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
    // Unlike reset, this returns the close error, so publish can treat a failed close as a failed
    // write.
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
    // Transfers at most 2^30 bytes per call. EINTR retries, and a zero-byte read before len is
    // reached means the file is shorter than expected.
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
    size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, 1u << 30));
    ssize_t n = ::pwrite(fd, buf + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero-byte write would loop forever, so it is reported as EIO.
    if (n == 0) return EIO;
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

// ENOTDIR counts as missing: when "a" is a regular file, a path such as "a/b" names no object.
bool is_missing(int e) { return e == ENOENT || e == ENOTDIR; }

// The name start of this process's temporary files: the prefix, the process
// id and a random number of the process (so a reused id does not match).
std::string own_temp_prefix() {
  // The seed is drawn once per process from two random_device values combined into 64 bits.
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  char buf[48];
  // The name is kTempPrefix, the pid, a dot, 16 hex digits of the seed and a dot; temp_name
  // appends a counter.
  std::snprintf(buf, sizeof buf, "%d.%016llx.", static_cast<int>(::getpid()), static_cast<unsigned long long>(seed));
  return std::string(LocalFileSystem::kTempPrefix) + buf;
}

std::string temp_name() {
  // The atomic counter keeps names unique across the threads of this process.
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return own_temp_prefix() + std::to_string(n);
}

// Creates a fresh temporary file beside `target`, making missing parent
// directories. Returns its descriptor and path.
Result<std::pair<Fd, std::filesystem::path>> create_temp(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(ObjectStoreError::io("create directory", dir.native(), ec));
  // O_EXCL never opens an existing file. A name clash retries with the next counter value up to 8
  // times, while EINTR retries without limit.
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path tmp = dir / temp_name();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair<Fd, std::filesystem::path>(Fd(fd), std::move(tmp));
    int e = errno;
    if (e == EINTR || (e == EEXIST && attempt < 8)) continue;
    return err(ObjectStoreError::io("create", tmp.native(), errno_code(e)));
  }
}

// Syncs and closes the temporary file, then renames it over `target`. The
// temporary file is removed on failure.
Result<void> publish(Fd fd, const std::filesystem::path& tmp, const std::filesystem::path& target) {
  // Closes and removes the temporary file and reports the failing step; after a failed rename the
  // reported path is the target, and any old object there stays in place.
  auto undo = [&](std::string_view what, const std::filesystem::path& p, int e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return err(ObjectStoreError::io(what, p.native(), errno_code(e)));
  };
  // Syncing before the rename ensures the contents are on disk before the new name refers to them.
  if (::fsync(fd.get()) != 0) return undo("sync", tmp, errno);
  if (int e = fd.close(); e != 0) return undo("close", tmp, e);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return undo("rename", target, errno);
  // Make the new name durable; best effort, the object is in place already.
  int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// An upload into a hidden temporary file beside the target; parts land at
// their offsets with positioned writes from any thread.
class LocalUpload final : public MultipartUpload {
 public:
  LocalUpload(Fd fd, std::filesystem::path tmp, std::filesystem::path target)
      : fd_(std::move(fd)), tmp_(std::move(tmp)), target_(std::move(target)) {}
  ~LocalUpload() override { discard(); }

  // The index is ignored because the offset alone places the data, so parts may arrive in any
  // order and from several threads at once.
  Result<void> put_part(uint64_t, uint64_t offset, Bytes data) override {
    if (done_.load()) return err(ObjectStoreError::other("multipart upload already finished"));
    if (int e = pwrite_all(fd_.get(), data.data(), data.size(), offset); e != 0) {
      return err(ObjectStoreError::io("write", tmp_.native(), errno_code(e)));
    }
    return {};
  }

  Result<void> complete(uint64_t, uint64_t total_size) override {
    // exchange lets completion happen once, and afterwards neither abort nor the destructor
    // touches the file.
    if (done_.exchange(true)) return err(ObjectStoreError::other("multipart upload already finished"));
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
      int e = errno;
      // discard_now is called directly because done_ is already set, so discard() would do
      // nothing.
      discard_now();
      return err(ObjectStoreError::io("stat", tmp_.native(), errno_code(e)));
    }
    // The staged size must equal total_size: parts of 8 bytes at offsets 0 and 8 with total_size
    // 24 stage 16 bytes and fail.
    if (static_cast<uint64_t>(st.st_size) != total_size) {
      discard_now();
      return err(ObjectStoreError::other("multipart upload of " + target_.native() + ": expected " +
                                         std::to_string(total_size) + " bytes, staged " +
                                         std::to_string(st.st_size)));
    }
    // publish takes over the descriptor and removes the temporary file itself if a step fails.
    return publish(std::move(fd_), tmp_, target_);
  }

  Result<void> abort() override {
    discard();
    return {};
  }

 private:
  void discard() {
    // Cleanup runs at most once across abort, the destructor and concurrent callers. After a
    // successful complete, the temporary file has become the object and must not be unlinked.
    if (!done_.exchange(true)) discard_now();
  }
  void discard_now() {
    fd_.reset();
    ::unlink(tmp_.c_str());
  }

  Fd fd_;
  std::filesystem::path tmp_;
  std::filesystem::path target_;
  // Atomic because put_part may run on other threads while complete or abort is called.
  std::atomic<bool> done_{false};
};

struct OpenedFile {
  Fd fd;
  uint64_t size;
};

// Opens an object's file for reading; directories and other non-files are
// not objects.
Result<OpenedFile> open_object(const std::filesystem::path& fp, const ObjectPath& path) {
  // O_NONBLOCK keeps open from blocking on a FIFO at the path; fstat then rejects every
  // non-regular file as not found.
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
  return OpenedFile{std::move(f), static_cast<uint64_t>(st.st_size)};
}

Result<Bytes> read_at(const OpenedFile& f, const std::filesystem::path& fp, uint64_t start,
                      uint64_t len) {
  ByteBuffer buf;
  // The whole length is allocated up front, and failure is reported as out of memory rather than
  // thrown.
  if (len > SIZE_MAX || !buf.allocate(static_cast<size_t>(len))) {
    return err(out_of_memory("object read", len));
  }
  int e = pread_exact(f.fd.get(), buf.data(), len, start);
  // The file shrank after fstat, so the read came up short; this is reported as an I/O error.
  if (e == -1) {
    return err(ObjectStoreError::io("read", fp.native(),
                                    std::make_error_code(std::errc::io_error)));
  }
  if (e != 0) return err(ObjectStoreError::io("read", fp.native(), errno_code(e)));
  return std::move(buf).freeze(static_cast<size_t>(len));
}

// A name with the temporary prefix is an upload in progress: it is hidden from listings and
// refused as a path segment.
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
  // increment reports errors through ec; the check at the top of the loop and the one after it
  // catch failures mid-listing and on the final step.
  for (; it != end; it.increment(ec)) {
    if (ec) return err(ObjectStoreError::io("list", dir.native(), ec));
    std::string name = it->path().filename().native();
    if (is_temp(name)) continue;
    std::error_code sec;
    auto lst = it->symlink_status(sec);
    if (sec) continue;  // vanished meanwhile
    Result<bool> stop = visit(*it, name, std::filesystem::is_directory(lst));
    // Stops when the visitor fails or asks to stop, and passes that result up.
    if (!stop || *stop) return stop;
  }
  if (ec) return err(ObjectStoreError::io("list", dir.native(), ec));
  return false;
}

// The object an entry named `seg` below `prefix` stands for, if it is a regular file.
std::optional<ObjectMeta> file_object(const std::filesystem::directory_entry& entry, const ObjectPath& prefix,
                                      const ObjectPath& seg) {
  std::error_code sec;
  // status follows symbolic links, so a link to a regular file is listed with its target's size,
  // while dangling links are skipped.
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
    // Names that do not parse as a single segment are skipped instead of failing the listing.
    auto seg = ObjectPath::parse(name);
    if (!seg || seg->empty()) return false;
    // is_dir comes from symlink_status, so a link to a directory is not descended; file_object
    // then skips it because its target is not a regular file.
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
  // Stops at the first regular file found anywhere below. A tree holding only empty directories or
  // temporaries counts as holding nothing.
  return visit_dir(dir, [&](const std::filesystem::directory_entry& entry, const std::string&,
                            bool is_dir) -> Result<bool> {
    if (is_dir) return holds_object(entry.path());
    std::error_code sec;
    auto st = entry.status(sec);
    return !sec && std::filesystem::is_regular_file(st);
  });
}

void sort_objects(std::vector<ObjectMeta>& v) {
  // Sorting by location makes listings independent of directory order.
  std::sort(v.begin(), v.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
}

}  // namespace

// The root is resolved to a canonical path once. A missing root reports not found, and a root that
// is not a directory reports an I/O error with not_a_directory.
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

// Deletes leftover temporary files directly in one directory (not recursively) that are at least
// min_age old. It skips this process's own uploads and returns the number removed; a missing
// directory removes nothing.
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
    // Uploads of this process are running or finish on their own.
    if (!is_temp(name) || name.starts_with(own)) continue;
    struct stat st {};
    // lstat means links are never followed, so only regular temporary files are deleted; entries
    // that vanish or fail to unlink are skipped silently.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > cutoff) continue;  // possibly still being written
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<std::filesystem::path> LocalFileSystem::file_path(const ObjectPath& path) const {
  // Refuses the empty path and any segment with the temporary prefix, so objects never collide
  // with uploads in progress; the other segments are joined onto root_ unchanged.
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
  // Reads the size that fstat reported on the descriptor just opened.
  return read_at(*f, *fp, 0, f->size);
}

Result<Bytes> LocalFileSystem::get_range(const ObjectPath& path, uint64_t start,
                                         uint64_t end) const {
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  auto f = open_object(*fp, path);
  if (!f) return err(f.error());
  // The range is checked against the file's current size, not a cached one.
  if (auto r = check_range(path.as_string(), start, end, f->size); !r) return err(r.error());
  return read_at(*f, *fp, start, end - start);
}

Result<ObjectMeta> LocalFileSystem::head(const ObjectPath& path) const {
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  struct stat st {};
  // stat follows symbolic links; as with open_object, a non-regular file reports not found.
  if (::stat(fp->c_str(), &st) != 0) {
    int e = errno;
    if (is_missing(e)) return err(ObjectStoreError::not_found(path.as_string()));
    return err(ObjectStoreError::io("stat", fp->native(), errno_code(e)));
  }
  if (!S_ISREG(st.st_mode)) return err(ObjectStoreError::not_found(path.as_string()));
  return ObjectMeta{path, static_cast<uint64_t>(st.st_size)};
}

// Writes the whole object at offset 0 of a fresh temporary file and then publishes it, so a reader
// sees either the old object or the new one in full.
Result<void> LocalFileSystem::put(const ObjectPath& path, Bytes data) const {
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
  return publish(std::move(fd), tmp, *fp);
}

Result<std::unique_ptr<MultipartUpload>> LocalFileSystem::put_multipart(const ObjectPath& path) const {
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  // The temporary file is created now, so parent directories exist and parts can be accepted at
  // once.
  auto t = create_temp(*fp);
  if (!t) return err(t.error());
  return std::make_unique<LocalUpload>(std::move(t->first), std::move(t->second), std::move(*fp));
}

Result<void> LocalFileSystem::delete_object(const ObjectPath& path) const {
  auto fp = file_path(path);
  if (!fp) return err(fp.error());
  if (::unlink(fp->c_str()) != 0) {
    int e = errno;
    // Deleting an absent object succeeds.
    if (is_missing(e)) return {};
    return err(ObjectStoreError::io("delete", fp->native(), errno_code(e)));
  }
  return {};
}

Result<std::vector<ObjectMeta>> LocalFileSystem::list(const ObjectPath& prefix) const {
  std::vector<ObjectMeta> out;
  // Lists every object below prefix recursively, sorted; a missing prefix directory gives an empty
  // list.
  auto r = walk(prefix.empty() ? root_ : root_ / prefix.as_string(), prefix, out);
  if (!r) return err(r.error());
  sort_objects(out);
  return out;
}

Result<ListResult> LocalFileSystem::list_with_delimiter(const ObjectPath& prefix) const {
  ListResult out;
  std::filesystem::path dir = prefix.empty() ? root_ : root_ / prefix.as_string();
  // Covers one level only: regular files become objects, and a subdirectory becomes a common
  // prefix only if some object lies below it.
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

// ---------------------------------------------------------------- in memory

namespace {

// Collects parts by index under its own mutex and joins them on complete, taking the store's lock
// only for the final insert.
class MemoryUpload final : public MultipartUpload {
 public:
  MemoryUpload(std::shared_ptr<InMemory::State> state, ObjectPath path)
      : state_(std::move(state)), path_(std::move(path)) {}

  Result<void> put_part(uint64_t index, uint64_t, Bytes data) override {
    std::lock_guard lock(mu_);
    if (done_) return err(ObjectStoreError::other("multipart upload already finished"));
    // A repeated index replaces the earlier part.
    parts_[index] = std::move(data);
    return {};
  }

  Result<void> complete(uint64_t part_count, uint64_t total_size) override {
    std::map<uint64_t, Bytes> parts;
    {
      std::lock_guard lock(mu_);
      if (done_) return err(ObjectStoreError::other("multipart upload already finished"));
      // done_ is set and the parts are taken out under the lock, so a concurrent put_part or a
      // second complete fails while the join runs unlocked.
      done_ = true;
      parts.swap(parts_);
    }
    uint64_t sum = 0;
    uint64_t expect = 0;
    for (auto& [i, b] : parts) {
      if (i != expect++) break;
      sum += b.size();
    }
    // Two parts {0, 1} of 4 bytes each complete with count 2 and total 8; a third part, or a total
    // of 9, fails.
    if (parts.size() != part_count || expect != part_count || sum != total_size) {
      return err(ObjectStoreError::other("multipart upload of " + path_.as_string() +
                                         ": parts missing"));
    }
    ByteBuffer buf;
    if (total_size > SIZE_MAX || !buf.allocate(static_cast<size_t>(total_size))) {
      return err(out_of_memory("multipart upload", total_size));
    }
    size_t at = 0;
    for (auto& [i, b] : parts) {
      // Empty parts are skipped, so memcpy is never handed their data pointer.
      if (!b.empty()) std::memcpy(buf.data() + at, b.data(), b.size());
      at += b.size();
    }
    Bytes whole = std::move(buf).freeze(at);
    // The finished object replaces any existing one in a single step, under the store's exclusive
    // lock.
    std::unique_lock lock(state_->mu);
    state_->objects[path_.as_string()] = std::move(whole);
    return {};
  }

  // Marks the upload done and drops the staged parts; calling it again, or after complete, still
  // succeeds.
  Result<void> abort() override {
    std::lock_guard lock(mu_);
    done_ = true;
    parts_.clear();
    return {};
  }

 private:
  std::shared_ptr<InMemory::State> state_;
  ObjectPath path_;
  std::mutex mu_;
  bool done_ = false;
  std::map<uint64_t, Bytes> parts_;
};

Result<void> require_object_path(const ObjectPath& path) {
  if (path.empty()) return err(ObjectStoreError::invalid_path("", "empty path names no object"));
  return {};
}

}  // namespace

Result<Bytes> InMemory::get(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  // Reads take the shared lock, so concurrent reads do not block one another.
  std::shared_lock lock(state_->mu);
  auto it = state_->objects.find(path.as_string());
  if (it == state_->objects.end()) return err(ObjectStoreError::not_found(path.as_string()));
  return it->second;
}

Result<Bytes> InMemory::get_range(const ObjectPath& path, uint64_t start, uint64_t end) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  std::shared_lock lock(state_->mu);
  auto it = state_->objects.find(path.as_string());
  if (it == state_->objects.end()) return err(ObjectStoreError::not_found(path.as_string()));
  if (auto r = check_range(path.as_string(), start, end, it->second.size()); !r) {
    return err(r.error());
  }
  // Both bounds were checked against the stored size, so the size_t casts cannot truncate.
  return it->second.slice(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

Result<ObjectMeta> InMemory::head(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  std::shared_lock lock(state_->mu);
  auto it = state_->objects.find(path.as_string());
  if (it == state_->objects.end()) return err(ObjectStoreError::not_found(path.as_string()));
  return ObjectMeta{path, it->second.size()};
}

Result<void> InMemory::put(const ObjectPath& path, Bytes data) const {
  if (auto r = require_object_path(path); !r) return r;
  std::unique_lock lock(state_->mu);
  state_->objects[path.as_string()] = std::move(data);
  return {};
}

Result<std::unique_ptr<MultipartUpload>> InMemory::put_multipart(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return std::make_unique<MemoryUpload>(state_, path);
}

Result<void> InMemory::delete_object(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return r;
  std::unique_lock lock(state_->mu);
  state_->objects.erase(path.as_string());
  return {};
}

Result<std::vector<ObjectMeta>> InMemory::list(const ObjectPath& prefix) const {
  std::vector<ObjectMeta> out;
  std::string key = prefix.empty() ? std::string() : prefix.as_string() + "/";
  std::shared_lock lock(state_->mu);
  // Keys are whole path texts in an ordered map, so lower_bound on "prefix/" followed by a
  // starts_with scan visits exactly the keys below the prefix, in key order; the slash keeps "a"
  // from matching "ab/x".
  for (auto it = state_->objects.lower_bound(key);
       it != state_->objects.end() && it->first.starts_with(key); ++it) {
    auto p = ObjectPath::parse(it->first);
    if (p) out.push_back(ObjectMeta{std::move(*p), it->second.size()});
  }
  return out;
}

Result<ListResult> InMemory::list_with_delimiter(const ObjectPath& prefix) const {
  ListResult out;
  std::string key = prefix.empty() ? std::string() : prefix.as_string() + "/";
  std::set<std::string> prefixes;
  std::shared_lock lock(state_->mu);
  for (auto it = state_->objects.lower_bound(key);
       it != state_->objects.end() && it->first.starts_with(key); ++it) {
    std::string_view rest = std::string_view(it->first).substr(key.size());
    // When more segments follow the first one after the prefix, that first segment becomes a
    // common prefix; e.g. keys "p/a/1", "p/a/2" and "p/b" under "p" give prefix "p/a" and object
    // "p/b".
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      auto p = ObjectPath::parse(it->first);
      if (p) out.objects.push_back(ObjectMeta{std::move(*p), it->second.size()});
    } else {
      // The set removes duplicates and returns the prefixes in sorted order.
      prefixes.insert(key + std::string(rest.substr(0, slash)));
    }
  }
  for (const auto& s : prefixes) {
    auto p = ObjectPath::parse(s);
    if (p) out.common_prefixes.push_back(std::move(*p));
  }
  return out;
}

// ---------------------------------------------------------------- prefix

std::string PrefixStore::describe() const {
  return "PrefixStore(" + prefix_.as_string() + ", " + inner_->describe() + ")";
}

Result<Bytes> PrefixStore::get(const ObjectPath& path) const {
  // Empty paths are refused here, before they reach the inner store.
  if (auto r = require_object_path(path); !r) return err(r.error());
  return inner_->get(full(path));
}

Result<Bytes> PrefixStore::get_range(const ObjectPath& path, uint64_t start, uint64_t end) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return inner_->get_range(full(path), start, end);
}

Result<ObjectMeta> PrefixStore::head(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  auto m = inner_->head(full(path));
  if (!m) return m;
  // The location is reported relative to this store, as the caller gave it.
  m->location = path;
  return m;
}

Result<void> PrefixStore::put(const ObjectPath& path, Bytes data) const {
  if (auto r = require_object_path(path); !r) return r;
  return inner_->put(full(path), std::move(data));
}

Result<std::unique_ptr<MultipartUpload>> PrefixStore::put_multipart(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return err(r.error());
  return inner_->put_multipart(full(path));
}

Result<uint64_t> PrefixStore::remove_stale_uploads(const ObjectPath& dir, std::chrono::seconds min_age) const {
  return inner_->remove_stale_uploads(full(dir), min_age);
}

Result<void> PrefixStore::delete_object(const ObjectPath& path) const {
  if (auto r = require_object_path(path); !r) return r;
  return inner_->delete_object(full(path));
}

Result<std::vector<ObjectMeta>> PrefixStore::list(const ObjectPath& prefix) const {
  auto r = inner_->list(full(prefix));
  if (!r) return r;
  std::vector<ObjectMeta> out;
  out.reserve(r->size());
  for (auto& m : *r) {
    // Results are mapped back relative to prefix_; entries outside it, or equal to it, are
    // dropped.
    auto rel = m.location.strip_prefix(prefix_);
    if (rel && !rel->empty()) out.push_back(ObjectMeta{std::move(*rel), m.size});
  }
  return out;
}

Result<ListResult> PrefixStore::list_with_delimiter(const ObjectPath& prefix) const {
  auto r = inner_->list_with_delimiter(full(prefix));
  if (!r) return r;
  ListResult out;
  for (auto& m : r->objects) {
    auto rel = m.location.strip_prefix(prefix_);
    if (rel && !rel->empty()) out.objects.push_back(ObjectMeta{std::move(*rel), m.size});
  }
  for (auto& p : r->common_prefixes) {
    auto rel = p.strip_prefix(prefix_);
    if (rel && !rel->empty()) out.common_prefixes.push_back(std::move(*rel));
  }
  return out;
}

// ---------------------------------------------------------------- faults

std::string_view operation_name(Operation op) {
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
  return "unknown";
}

Result<void> FaultInjectingStore::Faults::check(Operation op) {
  Fault& f = ops[static_cast<size_t>(op)];
  // Counts are per operation and include calls that fail.
  uint64_t n = f.calls.fetch_add(1) + 1;
  uint64_t nth = f.nth.load();
  // nth is 1-based and 0 disables the fault. fail_from(Get, 3) lets calls 1 and 2 pass and fails
  // call 3 and every later one; fail_on fails only call 3.
  if (nth != 0 && (n == nth || (f.sticky.load() && n > nth))) {
    return err(ObjectStoreError::injected("injected fault: " + std::string(operation_name(op)) +
                                          " call " + std::to_string(n)));
  }
  return {};
}

namespace {

// Shares the store's fault table, so part, complete and abort calls are counted and failed under
// their own operations even after the store is gone.
class FaultUpload final : public MultipartUpload {
 public:
  FaultUpload(std::unique_ptr<MultipartUpload> inner,
              std::shared_ptr<FaultInjectingStore::Faults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}

  Result<void> put_part(uint64_t index, uint64_t offset, Bytes data) override {
    if (auto r = faults_->check(Operation::PutPart); !r) return r;
    return inner_->put_part(index, offset, std::move(data));
  }
  Result<void> complete(uint64_t part_count, uint64_t total_size) override {
    if (auto r = faults_->check(Operation::CompleteMultipart); !r) return r;
    return inner_->complete(part_count, total_size);
  }
  Result<void> abort() override {
    if (auto r = faults_->check(Operation::AbortMultipart); !r) return r;
    return inner_->abort();
  }

 private:
  std::unique_ptr<MultipartUpload> inner_;
  std::shared_ptr<FaultInjectingStore::Faults> faults_;
};

}  // namespace

FaultInjectingStore::FaultInjectingStore(std::shared_ptr<const ObjectStore> inner)
    : inner_(std::move(inner)), faults_(std::make_shared<Faults>()) {}

// Counts are not reset here, so an nth at or below calls(op) never fires until reset_counts.
void FaultInjectingStore::fail_on(Operation op, uint64_t nth) {
  Fault& f = faults_->ops[static_cast<size_t>(op)];
  f.sticky.store(false);
  f.nth.store(nth);
}

void FaultInjectingStore::fail_from(Operation op, uint64_t nth) {
  Fault& f = faults_->ops[static_cast<size_t>(op)];
  f.sticky.store(true);
  f.nth.store(nth);
}

// Disarms every fault but keeps the call counts.
void FaultInjectingStore::clear_faults() {
  for (auto& f : faults_->ops) {
    f.nth.store(0);
    f.sticky.store(false);
  }
}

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
  if (auto r = check(Operation::PutMultipart); !r) return err(r.error());
  auto u = inner_->put_multipart(path);
  if (!u) return u;
  // The upload is wrapped only when the inner put_multipart succeeded.
  return std::make_unique<FaultUpload>(std::move(*u), faults_);
}

Result<uint64_t> FaultInjectingStore::remove_stale_uploads(const ObjectPath& dir, std::chrono::seconds min_age) const {
  // This call passes straight through without a fault check or a count.
  return inner_->remove_stale_uploads(dir, min_age);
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
