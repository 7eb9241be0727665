// A small object-store client: stores addressed by "/"-separated paths, with
// whole and ranged reads, head, put, buffered multipart upload, delete and two
// listings. Every call is synchronous (blocks the calling thread); failures are
// values. Implementations: a local directory, an in-memory map, a wrapper that
// narrows a store to a key prefix, and a fault-injecting wrapper for tests.
// Network stores plug in by implementing ObjectStore and MultipartUpload.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/src/bytes.hpp"
#include "platform/src/concurrency.hpp"

namespace platform::object_store {

// What a failure means to a caller that acts on it: NotFound tests and
// retries read this, never the text.
enum class ErrorKind : uint8_t {
  NotFound,          // no object at the path
  AlreadyExists,     // a conditional create found an object
  PermissionDenied,  // refused by the store (authentication or authorisation)
  Retryable,         // transient: a timeout, a dropped connection, a busy or failing server
  Invalid,           // a request the store cannot serve: bad path, range or argument
  Other,
};
std::string_view error_kind_name(ErrorKind k);

class ObjectStoreError {
 public:
  enum class Kind : uint8_t {
    NotFound,      // no object at the path
    InvalidPath,   // a path text that cannot name an object
    InvalidRange,  // a byte range outside the object
    Io,            // an operating-system error
    Injected,      // a fault planted by FaultInjectingStore
    Other,
    Network,       // a failed request to a network store
    Conflict,      // a conditional write whose condition did not hold
  };

  static ObjectStoreError not_found(std::string_view path);
  static ObjectStoreError invalid_path(std::string_view path, std::string_view reason);
  static ObjectStoreError invalid_range(std::string text);
  static ObjectStoreError io(std::string_view what, std::string_view path, std::error_code code);
  static ObjectStoreError injected(std::string text);
  static ObjectStoreError other(std::string text);
  // A conditional write refused: the object exists (`wanted_absent`) or is no
  // longer the version the caller named. ErrorKind AlreadyExists.
  static ObjectStoreError conflict(std::string_view path, bool wanted_absent);
  // A failed request of a network store; `text` names the operation and the
  // path (never a credential), `status` is the HTTP status when one came back.
  static ObjectStoreError network(ErrorKind kind, std::string text,
                                  std::optional<int> status = std::nullopt);

  Kind kind() const { return kind_; }
  ErrorKind error_kind() const { return error_kind_; }
  bool is_not_found() const { return error_kind_ == ErrorKind::NotFound; }
  bool is_retryable() const { return error_kind_ == ErrorKind::Retryable; }
  // The HTTP status of a network store's answer, if there was one.
  std::optional<int> http_status() const { return http_status_; }
  // The operating-system error of Io, empty otherwise.
  std::error_code code() const { return code_; }
  // The full display text, e.g. "object not found: a/b".
  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }
  // The same error with its HTTP status recorded.
  ObjectStoreError with_http_status(int status) && {
    http_status_ = status;
    return std::move(*this);
  }

  friend bool operator==(const ObjectStoreError&, const ObjectStoreError&) = default;

 private:
  ObjectStoreError(Kind k, ErrorKind ek, std::string message, std::error_code code = {})
      : kind_(k), error_kind_(ek), message_(std::move(message)), code_(code) {}

  Kind kind_;
  ErrorKind error_kind_;
  std::string message_;
  std::error_code code_;
  std::optional<int> http_status_;
};

template <class T>
using Result = std::expected<T, ObjectStoreError>;

// A validated object path: segments joined by "/". Parsing strips one leading
// and one trailing "/" and refuses empty segments, "." and ".." and NUL bytes,
// so no path can leave the store's root. The empty path is the root (valid as
// a listing prefix, never as an object).
class ObjectPath {
 public:
  ObjectPath() = default;

  static Result<ObjectPath> parse(std::string_view text);

  const std::string& as_string() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::vector<std::string_view> segments() const;
  // The last segment; empty for the root.
  std::string_view filename() const;
  // The path up to (not including) its last segment; the root for one segment.
  ObjectPath parent() const;
  // This path followed by `other`.
  ObjectPath join(const ObjectPath& other) const;
  // True when `prefix` is the root, equal to this path, or a leading run of
  // whole segments of it ("a/b" is a prefix of "a/b/c", not of "a/bc").
  bool starts_with(const ObjectPath& prefix) const;
  // This path without the leading segments `prefix`; nullopt when it does not
  // start with them.
  std::optional<ObjectPath> strip_prefix(const ObjectPath& prefix) const;

  friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
  friend auto operator<=>(const ObjectPath& a, const ObjectPath& b) { return a.text_ <=> b.text_; }

 private:
  explicit ObjectPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct ObjectMeta {
  ObjectPath location;  // relative to the store's root
  uint64_t size = 0;

  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

// What a conditional write requires of the object it would replace.
// A version is the store's own token for one content of an object (an ETag,
// a generation, a local file's identity); empty means unknown.
struct Precondition {
  enum class Kind : uint8_t {
    None,     // write whatever is there
    Absent,   // only if no object is at the path
    Version,  // only if the object is the one of `version` (absent fails too)
  };
  Kind kind = Kind::None;
  std::string version;

  static Precondition none() { return {}; }
  static Precondition absent() { return {Kind::Absent, {}}; }
  static Precondition matches(std::string v) { return {Kind::Version, std::move(v)}; }
  bool is_none() const { return kind == Kind::None; }
};

// A whole object with the version of what was read ("" when the store gives none).
struct VersionedBytes {
  Bytes data;
  std::string version;
};

// An object's metadata with the version it describes ("" when the store
// gives none).
struct VersionedMeta {
  ObjectMeta meta;
  std::string version;
};

struct ListResult {
  std::vector<ObjectPath> common_prefixes;  // sorted, one per deeper level
  std::vector<ObjectMeta> objects;          // sorted by location

  friend bool operator==(const ListResult&, const ListResult&) = default;
};

// One multipart upload of a store, in parts. `put_part` may run on several
// threads at once. The object appears only when `complete` succeeds; an upload
// aborted, or destroyed before completion, leaves no object behind.
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  // Uploads part `index` (from 0), which starts at byte `offset` of the object.
  virtual Result<void> put_part(uint64_t index, uint64_t offset, Bytes data) = 0;
  // Uploads part `index` from `len` bytes of the open file `fd` at
  // `file_offset` (positioned reads; the file position stays). The default
  // reads them into memory and calls put_part; a store that writes files
  // copies them inside the kernel. A file ending early is an Io error.
  virtual Result<void> put_part_from_file(uint64_t index, uint64_t offset, int fd, uint64_t file_offset,
                                          uint64_t len);
  // Joins parts 0 .. part_count - 1 (`total_size` bytes) into the object.
  virtual Result<void> complete(uint64_t part_count, uint64_t total_size) = 0;
  virtual Result<void> abort() = 0;
  // The version of the object a successful complete made; "" when the store
  // gives none, and before completion.
  virtual std::string version() const { return {}; }
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // The whole object.
  virtual Result<Bytes> get(const ObjectPath& path) const = 0;
  // Bytes [start, end). The range must lie inside the object: start > end or
  // end > size gives InvalidRange, never shorter data.
  virtual Result<Bytes> get_range(const ObjectPath& path, uint64_t start, uint64_t end) const = 0;
  // The object's metadata; NotFound when there is none.
  virtual Result<ObjectMeta> head(const ObjectPath& path) const = 0;
  // Writes the whole object, replacing one that exists.
  virtual Result<void> put(const ObjectPath& path, Bytes data) const = 0;
  // Starts a multipart upload; used through BufWriter.
  virtual Result<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) const = 0;
  // Deletes the object; deleting a missing object succeeds.
  virtual Result<void> delete_object(const ObjectPath& path) const = 0;
  // Every object strictly below `prefix` (the root lists all), at any depth,
  // sorted by location.
  virtual Result<std::vector<ObjectMeta>> list(const ObjectPath& prefix) const = 0;
  // The objects directly below `prefix` and the next-level prefixes that
  // hold objects further down.
  virtual Result<ListResult> list_with_delimiter(const ObjectPath& prefix) const = 0;

  // A short name for messages, e.g. "LocalFileSystem(/data)".
  virtual std::string describe() const = 0;

  // ---- conditional writes ----
  // A failed condition is a Conflict error (ErrorKind AlreadyExists) and
  // changes nothing. The defaults check with head and then write: correct
  // for one writer, racy for several. Stores that make check and write one
  // step override them and say so in atomic_conditions().
  virtual bool atomic_conditions() const { return false; }
  // The version of the object now at `path` ("" when the store keeps none);
  // NotFound when there is none.
  virtual Result<std::string> version_of(const ObjectPath& path) const;
  // The whole object and the version of what was read.
  virtual Result<VersionedBytes> get_versioned(const ObjectPath& path) const;
  // Bytes [start, end), as get_range gives them, and the version of the
  // object they were read from, taken from the same answer (an empty range
  // may name none). The default reads with get_range and names no version.
  virtual Result<VersionedBytes> get_range_versioned(const ObjectPath& path, uint64_t start, uint64_t end) const;
  // head and the version of the object it describes, from the same answer.
  // The default asks head and names no version.
  virtual Result<VersionedMeta> head_versioned(const ObjectPath& path) const;
  // put, only when `cond` holds; the new object's version ("" when unknown).
  virtual Result<std::string> put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const;
  // put_multipart whose completion happens only when `cond` holds then.
  virtual Result<std::unique_ptr<MultipartUpload>> put_multipart_if(const ObjectPath& path,
                                                                     const Precondition& cond) const;
  // put_file, only when `cond` holds: the new version when the file became
  // the object, nullopt when it cannot be named so (as put_file's false).
  virtual Result<std::optional<std::string>> put_file_if(const ObjectPath& path, int fd, uint64_t len, bool synced,
                                                         const Precondition& cond) const;

  // A local directory on the file system that holds the object `path`, where
  // a file for put_file may be made; none when the store keeps no local files.
  virtual std::optional<std::filesystem::path> staging_dir(const ObjectPath& path) const {
    (void)path;
    return std::nullopt;
  }
  // Makes the file `fd`, exactly `len` bytes long, the object `path` without
  // copying it: syncs the file (unless `synced`: the caller synced it after
  // its last write) and names it, replacing an existing object.
  // The file must be an unnamed file made in staging_dir(path) and is not to
  // be written afterwards. False, with nothing changed, when the file cannot
  // be named so; the caller then uploads its bytes.
  virtual Result<bool> put_file(const ObjectPath& path, int fd, uint64_t len, bool synced) const {
    (void)path;
    (void)fd;
    (void)len;
    (void)synced;
    return false;
  }

  // Removes what unfinished uploads left directly in the directory `dir`
  // (a process stopped during one): files older than `min_age` that no
  // upload of this process is writing. Returns how many were removed. Stores
  // whose uploads leave nothing behind remove nothing.
  virtual Result<uint64_t> remove_stale_uploads(const ObjectPath& dir, std::chrono::seconds min_age) const {
    (void)dir;
    (void)min_age;
    return 0;
  }
};

// Buffered writer over a multipart upload: gathers bytes into a buffer of
// `capacity` bytes and uploads each full buffer as a part, with at most
// `max_in_flight` part uploads running at once on the process-wide pool. An
// upload that ends before the first buffer filled is sent as one put.
// Destroying a writer that was not completed aborts the upload. The object
// is made only where `condition` holds (put_if / put_multipart_if). One
// owner; calls run one after another.
class BufWriter {
 public:
  static constexpr size_t kDefaultCapacity = 8388608;
  static constexpr size_t kDefaultMaxInFlight = 8;

  // Sends nothing and cannot fail.
  BufWriter(std::shared_ptr<const ObjectStore> store, ObjectPath path,
            size_t capacity = kDefaultCapacity, size_t max_in_flight = kDefaultMaxInFlight,
            Precondition condition = Precondition::none());
  BufWriter(const BufWriter&) = delete;
  BufWriter& operator=(const BufWriter&) = delete;
  ~BufWriter();

  // Takes all of `data`; returns the number of bytes taken.
  Result<size_t> write(std::span<const uint8_t> data);
  // Takes `len` bytes of the open file `fd` from `offset` (positioned reads),
  // as write would take them: the parts are the same. Whole parts go to the
  // upload straight from the file. `fd` must stay open until the writer is
  // completed, aborted or destroyed. A file ending early is an Io error.
  Result<void> write_file(int fd, uint64_t offset, uint64_t len);
  // Uploads what is buffered and makes the object. The writer is spent after.
  Result<void> complete();
  // Drops the upload; nothing appears at the path.
  Result<void> abort();

  const ObjectPath& path() const { return path_; }
  // The version of the object a successful complete made; "" when the store
  // did not name it (an unconditional single put never does) or before.
  const std::string& version() const { return version_; }

 private:
  Result<void> start_part();
  // Starts the multipart upload on first use.
  Result<void> open_upload();
  // Uploads the next part with `put(upload, index, offset)`, on the pool
  // unless only one part may be in flight; waits for the oldest part first
  // when too many are.
  template <class Put>
  Result<void> send_part(uint64_t size, Put put);
  Result<void> wait_oldest();
  Result<void> wait_all();
  void fail(ObjectStoreError e);
  void abandon();

  enum class State : uint8_t { Open, Completed, Aborted, Failed };

  std::shared_ptr<const ObjectStore> store_;
  ObjectPath path_;
  size_t capacity_;
  size_t max_in_flight_;
  Precondition condition_;
  State state_ = State::Open;
  std::optional<ObjectStoreError> error_;
  std::vector<uint8_t> buf_;
  std::shared_ptr<MultipartUpload> upload_;
  uint64_t parts_ = 0;
  uint64_t offset_ = 0;  // bytes handed to parts so far
  std::deque<JoinHandle<Result<void>>> in_flight_;
  std::string version_;
};

// A store rooted at a local directory. Objects are regular files below the
// root; a put or completed upload writes a hidden temporary file in the target
// directory, syncs it and renames it into place. Temporary files are never
// listed, and a path segment with their prefix is refused.
//
// Conditional writes are atomic: a create-only write names its file without
// replacing (a no-replace rename or a hard link), and a write that replaces a
// named version checks and renames while it holds the directory's lock file
// (kLockName, an exclusive flock). A version is the text of the file's
// device, inode, size and modification and change times: every write names a
// new file, so a rewrite never keeps the version.
class LocalFileSystem final : public ObjectStore {
 public:
  // The name prefix of temporary files.
  static constexpr std::string_view kTempPrefix = ".nuvra-tmp.";
  // The lock file of a directory, present only while a conditional write
  // holds it (or after a process died holding it). Under the temporary
  // prefix, so never listed nor named by an object path; never removed as a
  // stale upload.
  static constexpr std::string_view kLockName = ".nuvra-tmp.lock";

  // Resolves `root` to its canonical absolute path. A root that does not
  // exist (NotFound) or is not a directory is an error.
  static Result<std::shared_ptr<LocalFileSystem>> open(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }

  Result<Bytes> get(const ObjectPath& path) const override;
  Result<Bytes> get_range(const ObjectPath& path, uint64_t start, uint64_t end) const override;
  Result<ObjectMeta> head(const ObjectPath& path) const override;
  Result<void> put(const ObjectPath& path, Bytes data) const override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) const override;
  Result<void> delete_object(const ObjectPath& path) const override;
  Result<std::vector<ObjectMeta>> list(const ObjectPath& prefix) const override;
  Result<ListResult> list_with_delimiter(const ObjectPath& prefix) const override;
  std::string describe() const override;
  // Removes temporary files of other processes (or of none left running)
  // older than `min_age`; this process's own are never touched.
  Result<uint64_t> remove_stale_uploads(const ObjectPath& dir, std::chrono::seconds min_age) const override;
  // The directory of the object's file.
  std::optional<std::filesystem::path> staging_dir(const ObjectPath& path) const override;
  // Links the file under a temporary name beside the target, then renames it
  // into place.
  Result<bool> put_file(const ObjectPath& path, int fd, uint64_t len, bool synced) const override;

  bool atomic_conditions() const override { return true; }
  Result<std::string> version_of(const ObjectPath& path) const override;
  // The version of the file that was read, from its open descriptor.
  Result<VersionedBytes> get_versioned(const ObjectPath& path) const override;
  Result<VersionedBytes> get_range_versioned(const ObjectPath& path, uint64_t start, uint64_t end) const override;
  Result<VersionedMeta> head_versioned(const ObjectPath& path) const override;
  Result<std::string> put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart_if(const ObjectPath& path,
                                                             const Precondition& cond) const override;
  // Create-only links the file straight to its name.
  Result<std::optional<std::string>> put_file_if(const ObjectPath& path, int fd, uint64_t len, bool synced,
                                                 const Precondition& cond) const override;

  // The file behind an object path (checks the path names an object).
  Result<std::filesystem::path> file_path(const ObjectPath& path) const;

 private:
  explicit LocalFileSystem(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// A store held in memory: a sorted map from path to bytes.
class InMemory final : public ObjectStore {
 public:
  static std::shared_ptr<InMemory> create() { return std::make_shared<InMemory>(); }

  Result<Bytes> get(const ObjectPath& path) const override;
  Result<Bytes> get_range(const ObjectPath& path, uint64_t start, uint64_t end) const override;
  Result<ObjectMeta> head(const ObjectPath& path) const override;
  Result<void> put(const ObjectPath& path, Bytes data) const override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) const override;
  Result<void> delete_object(const ObjectPath& path) const override;
  Result<std::vector<ObjectMeta>> list(const ObjectPath& prefix) const override;
  Result<ListResult> list_with_delimiter(const ObjectPath& prefix) const override;
  std::string describe() const override { return "InMemory"; }

  // Conditions are checked and writes done under the store's mutex; a
  // version is the number of the write that made the object.
  bool atomic_conditions() const override { return true; }
  Result<std::string> version_of(const ObjectPath& path) const override;
  Result<VersionedBytes> get_versioned(const ObjectPath& path) const override;
  Result<VersionedBytes> get_range_versioned(const ObjectPath& path, uint64_t start, uint64_t end) const override;
  Result<VersionedMeta> head_versioned(const ObjectPath& path) const override;
  Result<std::string> put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart_if(const ObjectPath& path,
                                                             const Precondition& cond) const override;

  struct Object {
    Bytes data;
    uint64_t version = 0;
  };
  struct State {
    std::shared_mutex mu;
    std::map<std::string, Object> objects;
    uint64_t writes = 0;  // the last version given
  };

 private:
  // Shared with the uploads this store starts, which may outlive it.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Narrows a store to the objects below a key prefix: paths given to it are
// relative to the prefix, and listed paths come back relative to it.
class PrefixStore final : public ObjectStore {
 public:
  PrefixStore(std::shared_ptr<const ObjectStore> inner, ObjectPath prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  const ObjectPath& prefix() const { return prefix_; }
  const std::shared_ptr<const ObjectStore>& inner() const { return inner_; }

  Result<Bytes> get(const ObjectPath& path) const override;
  Result<Bytes> get_range(const ObjectPath& path, uint64_t start, uint64_t end) const override;
  Result<ObjectMeta> head(const ObjectPath& path) const override;
  Result<void> put(const ObjectPath& path, Bytes data) const override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) const override;
  Result<void> delete_object(const ObjectPath& path) const override;
  Result<std::vector<ObjectMeta>> list(const ObjectPath& prefix) const override;
  Result<ListResult> list_with_delimiter(const ObjectPath& prefix) const override;
  std::string describe() const override;
  Result<uint64_t> remove_stale_uploads(const ObjectPath& dir, std::chrono::seconds min_age) const override;
  std::optional<std::filesystem::path> staging_dir(const ObjectPath& path) const override;
  Result<bool> put_file(const ObjectPath& path, int fd, uint64_t len, bool synced) const override;

  bool atomic_conditions() const override { return inner_->atomic_conditions(); }
  Result<std::string> version_of(const ObjectPath& path) const override;
  Result<VersionedBytes> get_versioned(const ObjectPath& path) const override;
  Result<VersionedBytes> get_range_versioned(const ObjectPath& path, uint64_t start, uint64_t end) const override;
  Result<VersionedMeta> head_versioned(const ObjectPath& path) const override;
  Result<std::string> put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart_if(const ObjectPath& path,
                                                             const Precondition& cond) const override;
  Result<std::optional<std::string>> put_file_if(const ObjectPath& path, int fd, uint64_t len, bool synced,
                                                 const Precondition& cond) const override;

 private:
  ObjectPath full(const ObjectPath& path) const { return prefix_.join(path); }
  std::shared_ptr<const ObjectStore> inner_;
  ObjectPath prefix_;
};

// The operations that FaultInjectingStore counts, each on its own.
enum class Operation : uint8_t {
  Get,
  GetRange,
  Head,
  Put,
  PutMultipart,  // starting an upload
  PutPart,
  CompleteMultipart,
  AbortMultipart,
  Delete,
  List,
  ListWithDelimiter,
};
inline constexpr size_t kOperationCount = 11;
std::string_view operation_name(Operation op);

// Test wrapper: passes every call through to the inner store, counting the
// calls of each operation (from 1), and fails the chosen call of a chosen
// operation with an Injected error "injected fault: <operation> call <n>"
// without reaching the inner store.
class FaultInjectingStore final : public ObjectStore {
 public:
  explicit FaultInjectingStore(std::shared_ptr<const ObjectStore> inner);

  // Fails call number `nth` (from 1) of `op`; 0 disarms. Calls are counted from
  // construction (see reset_counts).
  void fail_on(Operation op, uint64_t nth);
  // Fails every call of `op` from call `nth` on.
  void fail_from(Operation op, uint64_t nth);
  void clear_faults();
  void reset_counts();
  uint64_t calls(Operation op) const;

  Result<Bytes> get(const ObjectPath& path) const override;
  Result<Bytes> get_range(const ObjectPath& path, uint64_t start, uint64_t end) const override;
  Result<ObjectMeta> head(const ObjectPath& path) const override;
  Result<void> put(const ObjectPath& path, Bytes data) const override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) const override;
  Result<void> delete_object(const ObjectPath& path) const override;
  Result<std::vector<ObjectMeta>> list(const ObjectPath& prefix) const override;
  Result<ListResult> list_with_delimiter(const ObjectPath& prefix) const override;
  std::string describe() const override;
  Result<uint64_t> remove_stale_uploads(const ObjectPath& dir, std::chrono::seconds min_age) const override;
  std::optional<std::filesystem::path> staging_dir(const ObjectPath& path) const override;
  // Counted as a Put.
  Result<bool> put_file(const ObjectPath& path, int fd, uint64_t len, bool synced) const override;

  // Conditional calls count as their plain operations: put_if and
  // put_file_if as Put, put_multipart_if as PutMultipart, version_of and
  // head_versioned as Head, get_versioned as Get, get_range_versioned as
  // GetRange.
  bool atomic_conditions() const override { return inner_->atomic_conditions(); }
  Result<std::string> version_of(const ObjectPath& path) const override;
  Result<VersionedBytes> get_versioned(const ObjectPath& path) const override;
  Result<VersionedBytes> get_range_versioned(const ObjectPath& path, uint64_t start, uint64_t end) const override;
  Result<VersionedMeta> head_versioned(const ObjectPath& path) const override;
  Result<std::string> put_if(const ObjectPath& path, Bytes data, const Precondition& cond) const override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart_if(const ObjectPath& path,
                                                             const Precondition& cond) const override;
  Result<std::optional<std::string>> put_file_if(const ObjectPath& path, int fd, uint64_t len, bool synced,
                                                 const Precondition& cond) const override;

  // Counts a call of `op`; the injected error when it is the chosen one.
  Result<void> check(Operation op) const;

  struct Fault {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> nth{0};
    std::atomic<bool> sticky{false};
  };
  struct Faults {
    Fault ops[kOperationCount];
    Result<void> check(Operation op);
  };

 private:
  std::shared_ptr<const ObjectStore> inner_;
  // Shared with the uploads this store starts, which may outlive it.
  std::shared_ptr<Faults> faults_;
};

}  // namespace platform::object_store
