// Write-path throughput: float32 chunks encoded, packed and compressed by the
// write buffer (zstd level 3, 8 MiB blocks), committed and uploaded with the
// footer to a local-directory store; against libzstd compressing the same raw
// bytes single-threaded in the same block size.
//
// Usage: write_buffer_bench [size in MiB, default 256] [runs, default 3]
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/src/object_store.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/codec.hpp"
#include "tessra/src/delta.hpp"
#include "tessra/src/delta/allocator.hpp"
#include "tessra/src/footer.hpp"
#include "tessra/src/storage.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace os = platform::object_store;

// One MiB per chunk: 262144 four-byte floats per encode_chunk call.
constexpr size_t kChunkBytes = size_t{1} << 20;
// 8 MiB, used both by the allocator and by the libzstd loop so both compress blocks of the same
// size.
constexpr size_t kBlockSize = 8388608;
constexpr int kLevel = 3;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The store's temporary root, removed on every exit.
std::filesystem::path g_dir;

// Removes the temporary root, once one is set, before exiting with status 1. It uses the
// error_code overload so cleanup cannot throw.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "write_buffer_bench: %s\n", what.c_str());
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
  std::exit(1);
}

// Accepts any result with a boolean test and error().to_string(); a failure ends the process
// through die.
template <class R>
void check(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
}

// Smooth signal plus small noise, deterministic.
std::vector<float> make_data(size_t count) {
  std::vector<float> v(count);
  // The fixed seed makes every run of one build compress identical values, so runs can be compared
  // with each other.
  std::mt19937 rng(20240607);
  std::normal_distribution<float> noise(0.0f, 0.001f);
  for (size_t i = 0; i < count; ++i) {
    const float x = float(i);
    // A slow sine plus a smaller cosine, with noise of standard deviation 0.001, keeps
    // neighbouring values close.
    v[i] = 10.0f * std::sin(x * 1e-4f) + 0.5f * std::cos(x * 3e-3f) + noise(rng);
  }
  return v;
}

// Seconds per phase of one write_once, plus stored block bytes and final object size. compress is
// CPU time summed over threads, so it can exceed the elapsed encode, allocate and commit times.
struct Phases {
  double encode = 0, allocate = 0, compress = 0, commit = 0, footer = 0, upload = 0, total = 0;
  // Inside the upload: handing pieces to the writer, and completing it
  // (waiting for parts, sync, rename).
  double hand_over = 0, complete = 0;
  uint64_t stored = 0, object = 0;
};

// Forwards to a codec and adds up the time spent compressing, summed over the
// threads that compress blocks (CPU time, not elapsed time).
class TimedCodec final : public tessra::codec::CompressionCodec {
 public:
  TimedCodec(tessra::codec::CodecPtr inner, double& seconds) : inner_(std::move(inner)), seconds_(seconds) {}
  std::optional<std::string> id() const override { return inner_->id(); }
  // Several threads may compress at once, so each call's elapsed time is added through atomic_ref.
  // Relaxed order suffices because the sum is read only after write_once returns.
  tessra::error::Result<platform::Bytes> compress(std::span<const uint8_t> raw) const override {
    const auto t0 = Clock::now();
    auto r = inner_->compress(raw);
    const double dt = seconds_since(t0);
    std::atomic_ref<double>(seconds_).fetch_add(dt, std::memory_order_relaxed);
    return r;
  }
  tessra::error::Result<platform::Bytes> decompress(std::span<const uint8_t> stored,
                                                    uint64_t raw_len) const override {
    return inner_->decompress(stored, raw_len);
  }

 private:
  tessra::codec::CodecPtr inner_;
  double& seconds_;
};

// Forwards to a multipart writer and adds up the time of each operation.
class TimedMultipart final : public tessra::storage::MultipartWriter {
 public:
  TimedMultipart(std::unique_ptr<tessra::storage::MultipartWriter> inner, Phases& p)
      : inner_(std::move(inner)), p_(p) {}
  tessra::error::Result<void> write_chunk(std::span<const uint8_t> data) override {
    const auto t0 = Clock::now();
    auto r = inner_->write_chunk(data);
    // hand_over sums the time spent inside write_chunk calls.
    p_.hand_over += seconds_since(t0);
    return r;
  }
  tessra::error::Result<void> complete() override {
    const auto t0 = Clock::now();
    auto r = inner_->complete();
    p_.complete += seconds_since(t0);
    return r;
  }

 private:
  std::unique_ptr<tessra::storage::MultipartWriter> inner_;
  Phases& p_;
};

// Forwards every call to the backend, but wraps multipart writers and times publish_file, so
// either upload path adds its finishing time to complete.
class TimedStorage final : public tessra::storage::Storage {
 public:
  TimedStorage(const tessra::storage::Storage& inner, Phases& p) : inner_(inner), p_(p) {}
  tessra::error::Result<platform::Bytes> read_range(uint64_t start, uint64_t end) const override {
    return inner_.read_range(start, end);
  }
  tessra::error::Result<void> write(platform::Bytes data) const override { return inner_.write(std::move(data)); }
  tessra::error::Result<uint64_t> size() const override { return inner_.size(); }
  tessra::error::Result<std::unique_ptr<tessra::storage::MultipartWriter>> write_multipart() const override {
    TESSRA_TRY(auto w, inner_.write_multipart());
    return std::make_unique<TimedMultipart>(std::move(w), p_);
  }
  std::optional<std::filesystem::path> staging_dir() const override { return inner_.staging_dir(); }
  tessra::error::Result<bool> publish_file(int fd, uint64_t len, bool synced) const override {
    const auto t0 = Clock::now();
    auto r = inner_.publish_file(fd, len, synced);
    p_.complete += seconds_since(t0);
    return r;
  }

 private:
  // Holds only a reference; the TimedStorage built in write_once is a temporary that lasts for the
  // store_blocks_then_bytes call.
  const tessra::storage::Storage& inner_;
  Phases& p_;
};

// One full write: encode, allocate, commit, footer, upload into `dir`.
Phases write_once(const std::vector<float>& data, const std::filesystem::path& dir) {
  Phases p;
  auto store = os::LocalFileSystem::open(dir);
  check(store, "open store");
  auto backend = tessra::storage::ObjectStoreBackend::from_text(*store, "array/delta.tsr");
  check(backend, "backend");

  // Timing starts after the store and backend are opened, so total leaves them out.
  const auto t_start = Clock::now();
  auto alloc = tessra::delta::allocator::DeltaAllocator::create(
      std::make_shared<TimedCodec>(std::make_shared<tessra::codec::ZstdCodec>(kLevel), p.compress),
      kBlockSize, {}, (*backend)->staging_dir().value_or(std::filesystem::path()));
  check(alloc, "create allocator");

  const size_t per_chunk = kChunkBytes / sizeof(float);
  for (size_t i = 0; i < data.size(); i += per_chunk) {
    // The last chunk may be shorter: n is whatever remains of data after offset i.
    const size_t n = std::min(per_chunk, data.size() - i);
    auto t0 = Clock::now();
    auto encoded = tessra::array::ArrayElement<float>::encode_chunk(
        std::span<const float>(data.data() + i, n));
    check(encoded, "encode_chunk");
    auto t1 = Clock::now();
    auto loc = alloc->allocate(*encoded);
    check(loc, "allocate");
    // encode covers only encode_chunk (t0 to t1); allocate runs from t1 to now.
    p.encode += std::chrono::duration<double>(t1 - t0).count();
    p.allocate += seconds_since(t1);
  }

  auto t0 = Clock::now();
  // commit consumes the allocator, so alloc is not used after this line.
  auto committed = std::move(*alloc).commit();
  check(committed, "commit");
  p.commit = seconds_since(t0);

  t0 = Clock::now();
  tessra::footer::Footer footer;
  // The footer carries the committed block table; its serialized bytes are stored after the
  // blocks.
  footer.blocks = committed->blocks;
  auto tail = footer.serialize();
  check(tail, "footer");
  p.footer = seconds_since(t0);

  t0 = Clock::now();
  // The timed wrapper forwards to the backend. The upload phase therefore contains hand_over and
  // complete, and what remains is reading the temporary file.
  auto up = tessra::delta::store_blocks_then_bytes(TimedStorage(**backend, p), committed->file, committed->length, *tail);
  check(up, "upload");
  p.upload = seconds_since(t0);
  // total spans allocator creation through the upload; the checks below are not timed.
  p.total = seconds_since(t_start);

  p.stored = committed->length;
  auto size = (*backend)->size();
  check(size, "size");
  p.object = *size;
  // The object must be exactly the blocks followed by the footer, e.g. 100 block bytes plus 40
  // footer bytes gives 140.
  if (p.object != committed->length + tail->size()) die("object size mismatch");
  // The footer read back from the object names the same blocks.
  auto back = (*backend)->read_range(committed->length, p.object);
  check(back, "read footer");
  auto parsed = tessra::footer::Footer::deserialize(back->span());
  check(parsed, "parse footer");
  if (parsed->blocks != committed->blocks) die("footer block table mismatch");
  return p;
}

// libzstd, single-threaded, same block size; one context and output reused.
double libzstd_once(const uint8_t* raw, size_t len, uint64_t& stored) {
  // ZSTD_compressBound of a full block is the worst-case output, so every block, including a
  // shorter last one, fits in out.
  std::vector<uint8_t> out(ZSTD_compressBound(kBlockSize));
  const auto t0 = Clock::now();
  // Creating the context is timed, as allocator creation is timed in write_once.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  stored = 0;
  for (size_t off = 0; off < len; off += kBlockSize) {
    const size_t n = std::min(kBlockSize, len - off);
    // Returns the compressed size or an error code tested with ZSTD_isError; the sizes add up in
    // stored.
    const size_t r = ZSTD_compressCCtx(cctx, out.data(), out.size(), raw + off, n, kLevel);
    if (ZSTD_isError(r)) die(std::string("ZSTD_compress: ") + ZSTD_getErrorName(r));
    stored += r;
  }
  ZSTD_freeCCtx(cctx);
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 256;
  // runs is clamped to at least 1, and a non-positive size is rejected below.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (mib <= 0) die("size in MiB must be positive");
  // Converts MiB to bytes by a shift: 256 << 20 = 268435456 bytes, i.e. 67108864 floats.
  const size_t bytes = size_t(mib) << 20;
  const std::vector<float> data = make_data(bytes / sizeof(float));
  const auto* raw = reinterpret_cast<const uint8_t*>(data.data());

  std::string tmpl = (std::filesystem::temp_directory_path() / "write_buffer_bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot create a temporary directory");
  const std::filesystem::path dir(tmpl);
  // From here on die also removes this directory.
  g_dir = dir;

  Phases best;
  // Large sentinels make the first run the best so far.
  best.total = 1e30;
  double zstd_best = 1e30;
  uint64_t zstd_stored = 0;
  for (int r = 0; r < runs; ++r) {
    // Every run writes into the same directory and object path.
    const Phases p = write_once(data, dir);
    // best keeps the whole Phases of the fastest write; the fastest libzstd time is chosen
    // independently.
    if (p.total < best.total) best = p;
    zstd_best = std::min(zstd_best, libzstd_once(raw, bytes, zstd_stored));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  // Rates use decimal megabytes, while the argument is in MiB: 256 MiB is about 268.4 MB.
  const double mb = double(bytes) / 1e6;
  std::printf("best of %d runs; phases of the best write (s): encode %.3f, allocate %.3f "
              "and commit %.3f (compressing, CPU time over all threads, %.3f), footer %.4f, upload %.3f (of which hand-over %.3f, "
              "complete or publish %.3f; the rest reads the temporary file); libzstd %.3f\n",
              runs, best.encode, best.allocate, best.commit, best.compress, best.footer, best.upload,
              best.hand_over, best.complete, zstd_best);
  std::printf("sizes: raw %zu, stored blocks %llu (libzstd %llu), object %llu\n", bytes,
              (unsigned long long)best.stored, (unsigned long long)zstd_stored,
              (unsigned long long)best.object);
  // A ratio above 1 means the full write path, upload included, outran single-threaded libzstd.
  const double ours = mb / best.total, ref = mb / zstd_best;
  // The write buffer on its own: encode, allocate and commit, without the upload.
  const double buffer_only = mb / (best.encode + best.allocate + best.commit);
  std::printf("write buffer alone (encode + allocate + commit): %.1f MB/s, ratio %.2f to libzstd\n",
              buffer_only, buffer_only / ref);
  std::printf("write_buffer: %ld MiB in %.2f s, %.1f MB/s; libzstd level %d: %.1f MB/s; ratio %.2f (target >= 1.50)\n",
              mib, best.total, ours, kLevel, ref, ours / ref);
  return 0;
}
