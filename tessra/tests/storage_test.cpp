/*
 * Tests tessra's storage layer: `ObjectStoreBackend`, which turns object-store client errors into
 * storage errors, rejects short or out-of-range reads, and pins its reads to the object version it
 * first sees; and `delta::write_file_then_bytes`, which streams a file descriptor's bytes and then
 * a tail through a `MultipartWriter`. The backend tests wrap an in-memory or local-filesystem
 * store in forwarding stores that inject faults, trim reads or drop versions. The pinning tests
 * run once per store kind through a parameterized suite. `RecordingStorage` captures every chunk a
 * writer receives, so split sizes and completion can be checked without a real store.
 */
#include "platform/testing/temp_dir.hpp"
#include "tessra/src/storage.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "platform/testing/forwarding_store.hpp"
#include "tessra/src/delta.hpp"

namespace os = platform::object_store;
namespace fs = std::filesystem;
using platform::Bytes;
using tessra::error::Error;
using tessra::storage::MultipartWriter;
using tessra::storage::ObjectStoreBackend;
using tessra::storage::Storage;

namespace {

// Parses a path literal and unwraps the result without a check, so it is only given paths the
// tests expect to parse.
os::ObjectPath P(std::string_view s) { return *os::ObjectPath::parse(s); }

// Views the string's bytes as `uint8_t` without copying; the span is only valid while the string
// lives.
std::span<const uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using platform::testing::TempDir;

// Walks `dir` recursively and reports whether any file name starts with the local store's temp
// prefix, so a test can confirm that a failed write left no staging file behind.
bool has_temp_files(const fs::path& dir) {
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().native().starts_with(os::LocalFileSystem::kTempPrefix)) return true;
  }
  return false;
}

// An anonymous file holding `data`; closed at the end of the test.
class TempFile {
 public:
  // `mkstemp` fills in the `XXXXXX` inside `tmpl`, so it needs a mutable buffer. Unlinking at once
  // leaves the file reachable only through `fd_`. The loop resends after partial writes; a zero or
  // negative return fails the expectation and stops.
  explicit TempFile(const std::vector<uint8_t>& data) {
    std::string tmpl = (fs::temp_directory_path() / "storage-test-file-XXXXXX").native();
    fd_ = ::mkstemp(tmpl.data());
    EXPECT_GE(fd_, 0);
    ::unlink(tmpl.c_str());
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      EXPECT_GT(n, 0);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ~TempFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Gives the same bytes for the same seed, keeping the low 8 bits of each 32-bit draw.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// ---------------------------------------------------------------- backend

class BackendTest : public ::testing::Test {
 protected:
  std::shared_ptr<os::InMemory> mem = os::InMemory::create();
  std::shared_ptr<os::FaultInjectingStore> faulty = std::make_shared<os::FaultInjectingStore>(mem);
  // The backend writes through `faulty`, which forwards to `mem`; tests read `mem` directly to see
  // what actually landed.
  ObjectStoreBackend backend{faulty, P("arr/data.tq")};
};

TEST_F(BackendTest, WriteSizeReadRange) {
  ASSERT_TRUE(backend.write(Bytes::copy_from("0123456789")).has_value());
  EXPECT_EQ(backend.size().value(), 10u);
  // Ranges are half-open: 3..7 yields bytes 3, 4, 5 and 6. An empty range at the very end (10..10)
  // is allowed.
  EXPECT_EQ(backend.read_range(3, 7)->view(), "3456");
  EXPECT_EQ(backend.read_range(10, 10)->size(), 0u);
  // A write replaces the whole object, so the size drops from 10 to 2.
  ASSERT_TRUE(backend.write(Bytes::copy_from("ab")).has_value());
  EXPECT_EQ(backend.size().value(), 2u);
}

TEST_F(BackendTest, ClientErrorsBecomeStorageErrors) {
  // Nothing has been written yet, so the client's not-found comes back as a Storage-kind error
  // that names the path.
  auto size = backend.size();
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().kind(), Error::Kind::Storage);
  EXPECT_EQ(size.error().to_string(), "storage error: object not found: arr/data.tq");

  ASSERT_TRUE(backend.write(Bytes::copy_from("0123")).has_value());
  faulty->fail_on(os::Operation::GetRange, 1);
  auto r = backend.read_range(0, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "storage error: injected fault: get_range call 1");

  // A range beyond the object is an error, never short data.
  auto beyond = backend.read_range(2, 9);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(beyond.error().to_string().starts_with("storage error: ")) << beyond.error().to_string();

  // Put calls are counted across the test: the write at the start was put call 1, so this write is
  // call 2. The failed put leaves the 4-byte object in place.
  faulty->fail_on(os::Operation::Put, 2);
  auto w = backend.write(Bytes::copy_from("x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().to_string(), "storage error: injected fault: put call 2");
  EXPECT_EQ(backend.size().value(), 4u);
}

// A client that answers ranged reads with one byte less than asked.
class ShortReads final : public platform::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Drops the last byte of any non-empty answer; errors and empty answers pass through unchanged.
  os::Result<Bytes> get_range(const os::ObjectPath& p, uint64_t s, uint64_t e) const override {
    auto r = inner().get_range(p, s, e);
    if (r && !r->empty()) return r->slice(0, r->size() - 1);
    return r;
  }
  std::string describe() const override { return "ShortReads"; }
};

TEST(BackendShortRead, ShortAnswerIsAnError) {
  auto mem = os::InMemory::create();
  ObjectStoreBackend backend(std::make_shared<ShortReads>(mem), P("x"));
  ASSERT_TRUE(backend.write(Bytes::copy_from("0123456789")).has_value());
  // Asking for 2..6 gets 3 bytes back instead of 4, which must surface as a short-read error
  // rather than as data.
  auto r = backend.read_range(2, 6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Storage);
  EXPECT_TRUE(r.error().to_string().starts_with("storage error: short read")) << r.error().to_string();
}

// A store whose reads name no version: its ranged reads and heads answer
// through get_range and head, which do not pass the version on.
class Unversioned final : public platform::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  os::Result<Bytes> get_range(const os::ObjectPath& p, uint64_t s, uint64_t e) const override {
    return inner().get_range(p, s, e);
  }
  os::Result<os::ObjectMeta> head(const os::ObjectPath& p) const override { return inner().head(p); }
  std::string describe() const override { return "Unversioned"; }
};

// `name` labels the test instance; `local` selects a `LocalFileSystem` rooted at the fixture's
// temp dir instead of an in-memory store.
struct PinRow {
  const char* name;
  bool local;
};

class BackendPin : public ::testing::TestWithParam<PinRow> {
 protected:
  void SetUp() override {
    if (GetParam().local) {
      // `dir` is a member, so its directory already exists when `SetUp` runs.
      store = os::LocalFileSystem::open(dir.path()).value();
    } else {
      store = os::InMemory::create();
    }
  }
  // Checks for the conflict error that a pinned backend reports; the text tells the caller to
  // reopen the store. Because of ASSERT_FALSE, a successful read ends the helper before `error()`
  // is touched.
  static void expect_replaced(const tessra::error::Result<Bytes>& r) {
    ASSERT_FALSE(r.has_value()) << "read " << r->view();
    EXPECT_TRUE(r.error().is_conflict()) << r.error().to_string();
    EXPECT_EQ(r.error().text(),
              "obj was compacted or replaced by another handle since this handle opened it; reopen the store");
  }
  TempDir dir;
  std::shared_ptr<os::ObjectStore> store;
};

TEST_P(BackendPin, ReadsHoldToTheVersionFirstSeen) {
  ObjectStoreBackend mine(store, P("obj"));
  // No version is pinned until the backend first talks to the store; here the first `size()` call
  // pins `v1`.
  EXPECT_EQ(mine.pinned_version(), std::nullopt);
  ASSERT_TRUE(mine.write(Bytes::copy_from("0123456789")).has_value());
  ObjectStoreBackend reader(store, P("obj"));
  EXPECT_EQ(reader.size().value(), 10u);
  const std::string v1 = store->version_of(P("obj")).value();
  EXPECT_EQ(reader.pinned_version(), v1);
  EXPECT_EQ(reader.read_range(2, 6).value().view(), "2345");

  // Another writer replaces it with bytes of the same length.
  ASSERT_TRUE(store->put(P("obj"), Bytes::copy_from("abcdefghij")).has_value());
  expect_replaced(reader.read_range(2, 6));
  auto size = reader.size();
  ASSERT_FALSE(size.has_value());
  EXPECT_TRUE(size.error().is_conflict()) << size.error().to_string();
  EXPECT_EQ(reader.pinned_version(), v1);
  // Gone altogether: the same error, not "object not found".
  ASSERT_TRUE(store->delete_object(P("obj")).has_value());
  expect_replaced(reader.read_range(0, 1));

  // A backend that never saw the object reports it missing.
  ObjectStoreBackend fresh(store, P("obj"));
  // A backend created after the delete has no pin, so it reports plain not-found, without the
  // conflict flag.
  auto missing = fresh.read_range(0, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().is_conflict());
  EXPECT_EQ(missing.error().to_string(), "storage error: object not found: obj");
}

// Replaced by a shorter object: a range the pinned version held, past the
// new end, is the same conflict, not a range error; an unpinned backend
// still reports the range.
TEST_P(BackendPin, RangePastTheEndOfAShorterReplacementIsReplaced) {
  // The reader pins the 10-byte version on its first read at 205.
  ASSERT_TRUE(store->put(P("obj"), Bytes::copy_from("0123456789")).has_value());
  ObjectStoreBackend reader(store, P("obj"));
  EXPECT_EQ(reader.read_range(0, 2).value().view(), "01");
  ASSERT_TRUE(store->put(P("obj"), Bytes::copy_from("abc")).has_value());
  // 4..8 lies inside the pinned 10 bytes but past the new 3-byte end; the pin check takes priority
  // over the range check.
  expect_replaced(reader.read_range(4, 8));

  ObjectStoreBackend fresh(store, P("obj"));
  auto r = fresh.read_range(4, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().is_conflict());
  EXPECT_EQ(r.error().to_string(), "storage error: invalid range 4..8 for object obj of 3 bytes");
}

TEST_P(BackendPin, OwnWritesRepin) {
  // With an absent-precondition backend, the write goes through `put_if`, and the version it
  // returns becomes the pin.
  ObjectStoreBackend conditional(store, P("obj"), os::Precondition::absent());
  ASSERT_TRUE(conditional.write(Bytes::copy_from("first")).has_value());
  EXPECT_EQ(conditional.pinned_version(), store->version_of(P("obj")).value()) << "put_if names the version";
  EXPECT_EQ(conditional.read_range(0, 5).value().view(), "first");

  ObjectStoreBackend backend(store, P("obj"));
  EXPECT_EQ(backend.read_range(0, 5).value().view(), "first");
  // Each of this backend's own writes, plain or multipart, moves its pin to the new version, so
  // its later reads succeed.
  ASSERT_TRUE(backend.write(Bytes::copy_from("second")).has_value());
  EXPECT_EQ(backend.read_range(0, 6).value().view(), "second");
  EXPECT_EQ(backend.pinned_version(), store->version_of(P("obj")).value());

  // Past one buffer: a multipart upload.
  std::string big(os::BufWriter::kDefaultCapacity + 10, 'm');
  auto w = backend.write_multipart();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->write_chunk(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(big.data()), big.size()))
                  .has_value());
  ASSERT_TRUE((*w)->complete().has_value());
  EXPECT_EQ(backend.read_range(0, 3).value().view(), "mmm");
  EXPECT_EQ(backend.pinned_version(), store->version_of(P("obj")).value());
  // `conditional` is still pinned to the version holding "first", which the later writes replaced.
  EXPECT_EQ(conditional.read_range(0, 1).error().is_conflict(), true);
}

TEST_P(BackendPin, StoreWithoutVersionsIsNeverHeld) {
  auto plain = std::make_shared<Unversioned>(store);
  ObjectStoreBackend backend(plain, P("obj"));
  ASSERT_TRUE(backend.write(Bytes::copy_from("0123")).has_value());
  EXPECT_EQ(backend.read_range(0, 4).value().view(), "0123");
  // Against a store that reports no version, the pin is an empty string rather than nullopt. An
  // outside replacement is then read without any conflict.
  EXPECT_EQ(backend.pinned_version(), "");
  ASSERT_TRUE(store->put(P("obj"), Bytes::copy_from("abcd")).has_value());
  EXPECT_EQ(backend.read_range(0, 4).value().view(), "abcd");
}

// Instance names come from `PinRow::name`, for example `Stores/BackendPin.OwnWritesRepin/Local`.
INSTANTIATE_TEST_SUITE_P(Stores, BackendPin, ::testing::Values(PinRow{"InMemory", false}, PinRow{"Local", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BackendPath, FromText) {
  auto mem = os::InMemory::create();
  auto ok = ObjectStoreBackend::from_text(mem, "temperature/data.3.tq");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->path().as_string(), "temperature/data.3.tq");
  // A path that climbs out with `..` is refused at construction and reported as a Storage error.
  auto bad = ObjectStoreBackend::from_text(mem, "../data.tq");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Storage);
}

TEST_F(BackendTest, MultipartWriter) {
  auto w = backend.write_multipart();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->write_chunk(S("hello ")).has_value());
  ASSERT_TRUE((*w)->write_chunk({}).has_value());
  ASSERT_TRUE((*w)->write_chunk(S("world")).has_value());
  // Chunks stay invisible until `complete`: the object does not exist yet.
  EXPECT_TRUE(backend.size().error().to_string().ends_with("not found: arr/data.tq"));
  ASSERT_TRUE((*w)->complete().has_value());
  EXPECT_EQ(mem->get(P("arr/data.tq"))->view(), "hello world");
  // Spent: empty data still succeeds at once, anything else fails.
  EXPECT_TRUE((*w)->write_chunk({}).has_value());
  EXPECT_EQ((*w)->write_chunk(S("x")).error().kind(), Error::Kind::Storage);
  EXPECT_EQ((*w)->complete().error().kind(), Error::Kind::Storage);
}

TEST_F(BackendTest, MultipartCompleteFailureLeavesObjectAlone) {
  ASSERT_TRUE(backend.write(Bytes::copy_from("old")).has_value());
  // The earlier write was put call 1. The error text shows this small upload finishes through put
  // call 2, so the fault fires inside `complete`.
  faulty->fail_on(os::Operation::Put, 2);
  auto w = *backend.write_multipart();
  ASSERT_TRUE(w->write_chunk(S("new")).has_value());
  auto r = w->complete();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "storage error: injected fault: put call 2");
  EXPECT_EQ(mem->get(P("arr/data.tq"))->view(), "old");
  // Released whatever the outcome.
  EXPECT_FALSE(w->complete().has_value());
}

// ---------------------------------------------------------------- delta upload

// Records each piece handed to a writer and whether it was completed.
struct Recording {
  std::vector<std::vector<uint8_t>> chunks;
  bool completed = false;
  // The initial -1 never equals a chunk count, so no call fails unless a test sets it.
  int fail_chunk = -1;  // index of the write_chunk call that fails
};

class RecordingWriter final : public MultipartWriter {
 public:
  explicit RecordingWriter(Recording* rec) : rec_(rec) {}
  tessra::error::Result<void> write_chunk(std::span<const uint8_t> data) override {
    // The check runs before recording, so the failing chunk is not stored, and the index counts
    // the chunks accepted so far.
    if (static_cast<int>(rec_->chunks.size()) == rec_->fail_chunk) {
      return tessra::error::fail(Error::storage("planted"));
    }
    rec_->chunks.emplace_back(data.begin(), data.end());
    return {};
  }
  tessra::error::Result<void> complete() override {
    rec_->completed = true;
    return {};
  }

 private:
  Recording* rec_;
};

class RecordingStorage final : public Storage {
 public:
  // `mutable` because `write_multipart` is const yet hands its writer a pointer to `rec`. The
  // writer keeps that raw pointer, so this storage must outlive it.
  mutable Recording rec;
  // The other operations return errors, so a call to any of them would show up as a failure in the
  // delta tests.
  tessra::error::Result<Bytes> read_range(uint64_t, uint64_t) const override {
    return tessra::error::fail(Error::storage("unused"));
  }
  tessra::error::Result<void> write(Bytes) const override {
    return tessra::error::fail(Error::storage("unused"));
  }
  tessra::error::Result<uint64_t> size() const override {
    return tessra::error::fail(Error::storage("unused"));
  }
  tessra::error::Result<std::unique_ptr<MultipartWriter>> write_multipart() const override {
    return std::make_unique<RecordingWriter>(&rec);
  }
};

// 2^20 bytes.
constexpr size_t MiB = 1048576;

std::vector<size_t> sizes(const Recording& rec) {
  std::vector<size_t> out;
  for (const auto& c : rec.chunks) out.push_back(c.size());
  return out;
}

TEST(WriteFileThenBytes, SplitsIntoMebibytePiecesThenTail) {
  auto data = random_bytes(5 * MiB / 2, 1);
  TempFile file(data);
  RecordingStorage st;
  std::string tail = "footer+trailer";
  ASSERT_TRUE(tessra::delta::write_file_then_bytes(st, file.fd(), data.size(), S(tail)).has_value());
  // 2.5 MiB splits into MiB, MiB and MiB/2, followed by the 14-byte tail as a separate chunk; the
  // tail is never merged into the last file piece.
  EXPECT_EQ(sizes(st.rec), (std::vector<size_t>{MiB, MiB, MiB / 2, tail.size()}));
  EXPECT_TRUE(st.rec.completed);
  std::vector<uint8_t> joined;
  // Joins every chunk except the last, which is the tail, so the result can be compared with the
  // file contents.
  for (size_t i = 0; i + 1 < st.rec.chunks.size(); ++i) {
    joined.insert(joined.end(), st.rec.chunks[i].begin(), st.rec.chunks[i].end());
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(std::string(st.rec.chunks.back().begin(), st.rec.chunks.back().end()), tail);
}

TEST(WriteFileThenBytes, EdgeLengthsAndTails) {
  auto data = random_bytes(3 * MiB, 2);
  TempFile file(data);
  {
    // Length 0 reads nothing: only the tail is sent.
    RecordingStorage st;
    ASSERT_TRUE(tessra::delta::write_file_then_bytes(st, file.fd(), 0, S("T")).has_value());
    EXPECT_EQ(sizes(st.rec), (std::vector<size_t>{1}));
    EXPECT_TRUE(st.rec.completed);
  }
  {
    // An empty tail is not sent; only `len` bytes of a longer file are read.
    RecordingStorage st;
    // `len` is MiB+5 out of a 3 MiB file. The second piece must be the bytes at offset MiB, which
    // shows the file pieces are read in order.
    ASSERT_TRUE(tessra::delta::write_file_then_bytes(st, file.fd(), MiB + 5, {}).has_value());
    EXPECT_EQ(sizes(st.rec), (std::vector<size_t>{MiB, 5}));
    EXPECT_TRUE(std::equal(st.rec.chunks[1].begin(), st.rec.chunks[1].end(), data.begin() + MiB));
    EXPECT_TRUE(st.rec.completed);
  }
  {
    // Nothing at all: an empty object.
    RecordingStorage st;
    ASSERT_TRUE(tessra::delta::write_file_then_bytes(st, file.fd(), 0, {}).has_value());
    EXPECT_TRUE(st.rec.chunks.empty());
    EXPECT_TRUE(st.rec.completed);
  }
}

TEST(WriteFileThenBytes, WriterFailureIsReturnedUnchanged) {
  auto data = random_bytes(2 * MiB, 3);
  TempFile file(data);
  RecordingStorage st;
  // The first MiB chunk is accepted and the second one fails. The error reaches the caller
  // unchanged, and `complete` is never called.
  st.rec.fail_chunk = 1;
  auto r = tessra::delta::write_file_then_bytes(st, file.fd(), data.size(), S("tail"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::storage("planted"));
  EXPECT_FALSE(st.rec.completed);
}

TEST(WriteFileThenBytes, ShortFileIsEarlyEof) {
  auto data = random_bytes(MiB + 100, 4);
  TempFile file(data);
  RecordingStorage st;
  // Asking for 2 MiB from a file of MiB+100 bytes runs out of data, which is reported as an Io
  // error, and the upload is not completed.
  auto r = tessra::delta::write_file_then_bytes(st, file.fd(), 2 * MiB, S("tail"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "I/O error: early eof");
  EXPECT_FALSE(st.rec.completed);
}

TEST(WriteFileThenBytes, BadDescriptorIsIo) {
  RecordingStorage st;
  // An invalid descriptor becomes an Io-kind error, not a Storage-kind one.
  auto r = tessra::delta::write_file_then_bytes(st, -1, 10, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_FALSE(st.rec.completed);
}

TEST(WriteFileThenBytes, LocalStoreRoundTripAndNoObjectOnFailure) {
  TempDir dir;
  auto store = *os::LocalFileSystem::open(dir.path());
  ObjectStoreBackend backend(store, P("arr/data.1.tq"));
  auto data = random_bytes(5 * MiB / 2, 5);
  TempFile file(data);

  // A short file creates no object.
  auto r = tessra::delta::write_file_then_bytes(backend, file.fd(), data.size() + 1, S("tail"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "I/O error: early eof");
  EXPECT_TRUE(store->head(P("arr/data.1.tq")).error().is_not_found());
  EXPECT_FALSE(has_temp_files(dir.path()));

  ASSERT_TRUE(tessra::delta::write_file_then_bytes(backend, file.fd(), data.size(), S("tail")).has_value());
  auto got = store->get(P("arr/data.1.tq"));
  ASSERT_TRUE(got.has_value());
  // The stored object is the file bytes followed directly by the 4-byte tail.
  ASSERT_EQ(got->size(), data.size() + 4);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got->begin()));
  EXPECT_EQ(got->view().substr(data.size()), "tail");

  // A failed replacement keeps the object that was there.
  auto faulty = std::make_shared<os::FaultInjectingStore>(store);
  // The 9 MiB upload fails at the first `CompleteMultipart`, so the object still has the size from
  // the earlier round trip and no staging file remains.
  faulty->fail_on(os::Operation::CompleteMultipart, 1);
  ObjectStoreBackend failing(faulty, P("arr/data.1.tq"));
  auto big = random_bytes(9 * MiB, 6);
  TempFile bigfile(big);
  auto f = tessra::delta::write_file_then_bytes(failing, bigfile.fd(), big.size(), S("x"));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().to_string(), "storage error: injected fault: complete_multipart call 1");
  EXPECT_EQ(store->head(P("arr/data.1.tq"))->size, data.size() + 4);
  EXPECT_FALSE(has_temp_files(dir.path()));
}

}  // namespace
