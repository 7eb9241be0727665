// Flush cost on one array file in a local directory (zstd level 3, 8 MiB
// blocks, 4 MiB chunks), driven through tessra's ArrayFile:
//
//  1. Appends: a (steps, 512, 512) float32 array chunked (4, 512, 512); each
//     step writes one (1, 512, 512) plane and flushes. Prints the time per
//     append (write + flush) of the first ten and the last ten, and their
//     ratio (flat is 1.0). Then the same with (1, 64, 64) chunks, 64 per
//     append. After each, reads of the array over its sidecars (one
//     per append) against the same reads after compaction, each on a handle
//     opened afresh: the whole array once (cold block cache), then warm, and
//     one-plane regions; prints each ratio sidecars / compacted (target 1).
//  2. Bulk: a (n, 1024, 1024) float32 array chunked (1, 1024, 1024), written
//     in one call and flushed. Prints write and flush time, then the time to
//     compute the array's statistics again from every stored chunk.
//
// Usage: append_flush_bench [steps, default 200] [bulk MiB, default 1024]
//                           [1 to read after the appends, 0 not to; default 1]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "platform/src/ndarray.hpp"
#include "platform/src/object_store.hpp"
#include "tessra/src/file.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tessra::file::ArrayFile;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

template <class R>
auto must(R r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "append_flush_bench: %s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

// Smooth values with some noise: compressible, but not trivially.
void fill_values(std::vector<float>& v, uint64_t seed) {
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < v.size(); ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    v[i] = std::sin(float(i % 4096) * 0.01f) + float(s % 1024) * 1e-4f;
  }
}

ArrayFile create(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto store = must(platform::object_store::LocalFileSystem::open(dir), "open directory");
  return must(ArrayFile::create(store, "data.tq", tessra::file::ArrayFileConfig{}), "create");
}

double mean(const std::vector<double>& v, size_t from, size_t to) {
  return std::accumulate(v.begin() + long(from), v.begin() + long(to), 0.0) / double(to - from);
}

void appends(const fs::path& dir, uint64_t steps, const std::vector<uint64_t>& chunk) {
  ArrayFile f = create(dir);
  must(f.define_array<float>("field", {"t", "y", "x"}, {steps, 512, 512}, chunk, std::nullopt), "define");
  std::vector<float> plane(512 * 512);
  std::vector<double> per, flushes;
  per.reserve(steps);
  flushes.reserve(steps);
  for (uint64_t t = 0; t < steps; ++t) {
    fill_values(plane, t);
    auto a = Clock::now();
    must(f.write_array<float>("field", {t, 0, 0}, platform::NdView<float>{plane.data(), {1, 512, 512}}), "write");
    auto b = Clock::now();
    must(f.flush(), "flush");
    per.push_back(seconds(a, Clock::now()));
    flushes.push_back(seconds(b, Clock::now()));
  }
  const size_t k = std::min<size_t>(10, per.size());
  const double first = mean(per, 0, k), last = mean(per, per.size() - k, per.size());
  std::printf("appends: %llu steps of 1x512x512 float32 in %llux%llux%llu chunks, write + flush each\n",
              (unsigned long long)steps, (unsigned long long)chunk[0], (unsigned long long)chunk[1],
              (unsigned long long)chunk[2]);
  std::printf("  mean per append        %8.2f ms  (flush %.2f ms)\n", mean(per, 0, per.size()) * 1e3,
              mean(flushes, 0, flushes.size()) * 1e3);
  std::printf("  first %zu per append    %8.2f ms\n", k, first * 1e3);
  std::printf("  last %zu per append     %8.2f ms\n", k, last * 1e3);
  std::printf("  last / first           %8.2f\n", last / first);
}

struct ReadTimes {
  double open = 0, cold = 0, warm = 0, plane = 0;
};

ReadTimes time_reads(const fs::path& dir, uint64_t steps) {
  auto store = must(platform::object_store::LocalFileSystem::open(dir), "open directory");
  ReadTimes t;
  auto a = Clock::now();
  ArrayFile f = must(ArrayFile::open(store, "data.tq", tessra::file::ArrayFileConfig{}), "open");
  auto b = Clock::now();
  must(f.read_array<float>("field", {}, {}), "read");
  auto c = Clock::now();
  t.open = seconds(a, b);
  t.cold = seconds(b, c);
  std::vector<double> warm, plane;
  for (int i = 0; i < 5; ++i) {
    auto w = Clock::now();
    must(f.read_array<float>("field", {}, {}), "read");
    warm.push_back(seconds(w, Clock::now()));
  }
  for (uint64_t s = 0; s < steps; ++s) {
    auto w = Clock::now();
    must(f.read_array<float>("field", {s, 0, 0}, {1, 512, 512}), "read plane");
    plane.push_back(seconds(w, Clock::now()));
  }
  std::sort(warm.begin(), warm.end());
  std::sort(plane.begin(), plane.end());
  t.warm = warm[warm.size() / 2];
  t.plane = plane[plane.size() / 2];
  return t;
}

// Reads over the sidecars the appends left in `dir` against a compacted copy,
// in three interleaved rounds; prints the medians.
void layered_reads(const fs::path& dir, uint64_t steps) {
  const fs::path copy = dir.string() + ".compacted";
  fs::remove_all(copy);
  fs::copy(dir, copy, fs::copy_options::recursive);
  {
    auto store = must(platform::object_store::LocalFileSystem::open(copy), "open directory");
    ArrayFile f = must(ArrayFile::open(store, "data.tq", tessra::file::ArrayFileConfig{}), "open");
    must(f.compact(), "compact");
  }
  std::vector<ReadTimes> layered, compacted;
  for (int round = 0; round < 3; ++round) {
    layered.push_back(time_reads(dir, steps));
    compacted.push_back(time_reads(copy, steps));
  }
  fs::remove_all(copy);
  std::printf("reads: %llu sidecars against the compacted file (medians of 3; sidecars / compacted)\n",
              (unsigned long long)steps);
  auto line = [&](const char* what, double ReadTimes::*field) {
    auto med = [&](const std::vector<ReadTimes>& v) {
      std::vector<double> x;
      for (const auto& t : v) x.push_back(t.*field);
      std::sort(x.begin(), x.end());
      return x[x.size() / 2];
    };
    const double l = med(layered), c = med(compacted);
    std::printf("  %-22s %9.3f ms %9.3f ms   ratio %5.2f\n", what, l * 1e3, c * 1e3, l / c);
  };
  line("open", &ReadTimes::open);
  line("whole read, cold", &ReadTimes::cold);
  line("whole read, warm", &ReadTimes::warm);
  line("one-plane read, median", &ReadTimes::plane);
}

void bulk(const fs::path& dir, uint64_t mib) {
  const uint64_t planes = std::max<uint64_t>(1, mib / 4);
  ArrayFile f = create(dir);
  must(f.define_array<float>("field", {"t", "y", "x"}, {planes, 1024, 1024}, std::vector<uint64_t>{1, 1024, 1024},
                             std::nullopt),
       "define");
  std::vector<float> data(planes * 1024 * 1024);
  fill_values(data, 1);
  auto a = Clock::now();
  must(f.write_array<float>("field", {0, 0, 0}, platform::NdView<float>{data.data(), {planes, 1024, 1024}}),
       "write");
  auto b = Clock::now();
  must(f.flush(), "flush");
  auto c = Clock::now();
  const std::vector<std::string> names{"field"};
  must(f.compute_stats_for(names), "statistics");
  auto d = Clock::now();
  const double bytes = double(data.size() * sizeof(float));
  std::printf("bulk: %llu MiB float32 in 4 MiB chunks\n", (unsigned long long)(planes * 4));
  std::printf("  write                  %8.3f s\n", seconds(a, b));
  std::printf("  flush                  %8.3f s\n", seconds(b, c));
  std::printf("  write + flush          %8.3f s  (%.0f MB/s)\n", seconds(a, c), bytes / seconds(a, c) / 1e6);
  std::printf("  statistics from all chunks %8.3f s\n", seconds(c, d));
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t steps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const bool reads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) != 0 : true;
  const fs::path dir = fs::temp_directory_path() / ("append_flush_bench." + std::to_string(::getpid()));
  if (steps > 0) {
    for (const auto& chunk : {std::vector<uint64_t>{4, 512, 512}, std::vector<uint64_t>{1, 64, 64}}) {
      appends(dir / "appends", steps, chunk);
      if (reads) layered_reads(dir / "appends", steps);
    }
  }
  if (mib > 0) bulk(dir / "bulk", mib);
  fs::remove_all(dir);
  return 0;
}
