// Flush cost of many small deltas and read throughput before and after
// compaction, on a local-directory store.
//
// A (200, 512, 512) float32 array chunked (16, 512, 512) (16 MiB chunks, zstd
// level 3, 8 MiB blocks). Each of 200 steps writes one (1, 512, 512) plane the
// way a partial-chunk write does (read the chunk, patch the plane, write the
// whole chunk) and flushes, so every flush commits one 16 MiB chunk as a new
// delta sidecar and recomputes the array's statistics. Then the whole array
// is read through a fresh store handle (cold, then warm), the store is
// compacted, and the reads are repeated.
//
// Usage: store_flush_bench [steps, default 200]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "nuvra/src/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using nuvra::config::Codec;
using nuvra::config::MetaFormat;
using nuvra::store::Nuvra;

constexpr uint64_t kPlane = 512;
constexpr uint64_t kChunkSteps = 16;
// Inside the array file opened by file_of, the array is addressed by kDataset: define_array,
// read_chunk, write_chunk_raw and read_array all pass this name, while kArray is only the key
// under which the store caches the file.
constexpr char kDataset[] = "run";
constexpr char kArray[] = "field";

// Wall-clock seconds from a to b on the steady clock.
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_flush_bench: %s\n", what.c_str());
  std::exit(1);
}

// Dies on an error result, formatting it with fmt() when the error type has one and with
// to_string() otherwise, so one helper serves both error kinds. For a non-void result it moves the
// value out.
template <class R>
auto must(R r, const char* what) {
  if (!r) {
    if constexpr (requires { r.error().fmt(); })
      die(std::string(what) + ": " + r.error().fmt());
    else
      die(std::string(what) + ": " + r.error().to_string());
  }
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

// Looks up or inserts the cache entry for array file kArray of this store with the zstd codec,
// then waits on it. The returned lock hands out read() and write() access to that file.
nuvra::array::FileLockPtr file_of(const Nuvra& s) {
  return must(s.cache()->get_or_insert(s.store(), kArray, Codec::Zstd)->get(), "open array file");
}

// A smooth field quantised to quarters: compressible like real model output.
float cell(uint64_t step, uint64_t i, uint64_t j) {
  // The step term shifts each plane by 0.5 per step, so planes differ and the spot check can tell
  // them apart. Quarter rounding: v = 1.3 gives round(5.2) / 4 = 1.25.
  const double v = std::sin(double(i) * 0.02) * std::cos(double(j) * 0.03) * 100.0 + double(step) * 0.5;
  return static_cast<float>(std::round(v * 4.0) / 4.0);
}

struct ReadResult {
  double cold_s;
  double warm_s;
};

// Opens its own handle, so the first timed read finds none of this handle's cached blocks. Cold is
// that first read; warm is the best of the three reads after it.
ReadResult read_all(const fs::path& dir, uint64_t steps) {
  Nuvra s = must(Nuvra::open_path(dir), "reopen");
  auto lock = file_of(s);
  auto timed = [&] {
    auto t0 = Clock::now();
    auto arr = must(lock->read()->read_array<float>(kDataset, {}, {}), "read_array");
    auto t1 = Clock::now();
    // Spot check: the last plane written.
    const uint64_t last = steps - 1;
    const float* p = arr->data().data();
    // Element (last, 7, 9) in row-major order: last*512*512 + 7*512 + 9. With 200 steps, last is
    // 199.
    if (p[last * kPlane * kPlane + 7 * kPlane + 9] != cell(last, 7, 9)) die("wrong value read back");
    return seconds(t0, t1);
  };
  double cold = timed();
  double warm = 1e30;
  for (int i = 0; i < 3; ++i) warm = std::min(warm, timed());
  return {cold, warm};
}

// Sums the sizes of the regular files under dir, recursing into subdirectories, and stores their
// count in *files when files is not null.
uint64_t dir_bytes(const fs::path& dir, size_t* files) {
  uint64_t total = 0;
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      total += e.file_size();
      ++n;
    }
  }
  if (files) *files = n;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t steps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  if (steps == 0 || steps > 100000) die("steps must be 1..100000");

  std::string tmpl = (fs::temp_directory_path() / "store-flush-bench-XXXXXX").native();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path dir = tmpl;

  {
    Nuvra s = must(Nuvra::create_path(dir, Codec::Zstd, MetaFormat::Json, Codec::Uncompressed), "create");
    must(s.create_dataset(kDataset), "create_dataset");
    const std::vector<uint64_t> shape{steps, kPlane, kPlane};
    const std::vector<uint64_t> chunk{kChunkSteps, kPlane, kPlane};
    // The schema is recorded in the store's metadata here and defined in the array file on the
    // next line; both happen before the first flush.
    s.meta()->with([&](nuvra::meta::StoreMeta& m) {
      m.datasets.find(kDataset)->arrays.insert_or_assign(
          kArray, nuvra::schema::ArraySchema{tessra::dtype::Tag::Float32, shape, chunk, {"t", "y", "x"}, Codec::Zstd});
    });
    auto lock = file_of(s);
    must(lock->write()->define_array<float>(kDataset, {"t", "y", "x"}, shape, chunk, std::nullopt), "define");
    must(s.flush(), "first flush");

    std::vector<double> write_s, flush_s;
    std::vector<uint8_t> bytes;
    for (uint64_t t = 0; t < steps; ++t) {
      // Sixteen steps share one chunk: step 37 goes to chunk 2, plane 37 % 16 = 5.
      const uint32_t c = static_cast<uint32_t>(t / kChunkSteps);
      const std::vector<uint32_t> coords{c, 0, 0};
      auto t0 = Clock::now();
      {
        auto file = lock->write();
        std::vector<float> vals = must(file->read_chunk<float>(kDataset, coords), "read_chunk");
        const uint64_t plane = t % kChunkSteps;
        float* dst = vals.data() + plane * kPlane * kPlane;
        for (uint64_t i = 0; i < kPlane; ++i)
          for (uint64_t j = 0; j < kPlane; ++j) dst[i * kPlane + j] = cell(t, i, j);
        // The whole 16 MiB chunk is written back, not just the patched plane, so every flush
        // commits a full chunk.
        bytes.resize(vals.size() * sizeof(float));
        std::memcpy(bytes.data(), vals.data(), bytes.size());
        must(file->write_chunk_raw(kDataset, coords, bytes), "write_chunk_raw");
      }
      auto t1 = Clock::now();
      must(s.flush(), "flush");
      auto t2 = Clock::now();
      write_s.push_back(seconds(t0, t1));
      flush_s.push_back(seconds(t1, t2));
    }
    // The percentiles come from a sorted copy, so flush_s stays in step order for the
    // first-10/last-10 means. With 200 steps, the median is index 100 and p90 is index 180.
    std::vector<double> sorted = flush_s;
    std::sort(sorted.begin(), sorted.end());
    double total = 0;
    for (double f : flush_s) total += f;
    double wtotal = 0;
    for (double w : write_s) wtotal += w;
    std::printf("steps: %llu, chunk 16 MiB, zstd level 3\n", static_cast<unsigned long long>(steps));
    std::printf("patch+write per step: mean %.1f ms\n", wtotal / double(steps) * 1e3);
    std::printf("flush per step: mean %.1f ms, median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                total / double(steps) * 1e3, sorted[sorted.size() / 2] * 1e3, sorted[sorted.size() * 9 / 10] * 1e3,
                sorted.back() * 1e3);
    // Comparing the first and last ten flushes shows whether flush cost grows as deltas pile up. n
    // is capped at the step count, so runs with fewer than ten steps still work.
    std::printf("flush first 10 steps mean %.1f ms, last 10 steps mean %.1f ms\n",
                [&] { double a = 0; size_t n = std::min<size_t>(10, flush_s.size()); for (size_t i = 0; i < n; ++i) a += flush_s[i]; return a / double(n) * 1e3; }(),
                [&] { double a = 0; size_t n = std::min<size_t>(10, flush_s.size()); for (size_t i = flush_s.size() - n; i < flush_s.size(); ++i) a += flush_s[i]; return a / double(n) * 1e3; }());
  }

  // Logical size of the array: one MiB per step, so 200 MiB for 200 steps.
  const double mib = double(steps * kPlane * kPlane * sizeof(float)) / 1048576.0;
  size_t files = 0;
  // Objects and bytes are counted before any read, on what the flush loop left on disk.
  uint64_t stored = dir_bytes(dir, &files);
  ReadResult before = read_all(dir, steps);
  std::printf("before compaction: %zu objects, %.1f MiB stored\n", files, double(stored) / 1048576.0);
  std::printf("  read %.0f MiB: cold %.3f s (%.0f MiB/s), warm %.3f s (%.0f MiB/s)\n", mib, before.cold_s,
              mib / before.cold_s, before.warm_s, mib / before.warm_s);

  {
    // Compaction runs on its own handle, and the scope closes it before storage is counted and
    // read again.
    Nuvra s = must(Nuvra::open_path(dir), "reopen for compaction");
    auto t0 = Clock::now();
    must(s.compact(), "compact");
    std::printf("compaction: %.3f s\n", seconds(t0, Clock::now()));
  }
  stored = dir_bytes(dir, &files);
  ReadResult after = read_all(dir, steps);
  std::printf("after compaction: %zu objects, %.1f MiB stored\n", files, double(stored) / 1048576.0);
  std::printf("  read %.0f MiB: cold %.3f s (%.0f MiB/s), warm %.3f s (%.0f MiB/s)\n", mib, after.cold_s,
              mib / after.cold_s, after.warm_s, mib / after.warm_s);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
