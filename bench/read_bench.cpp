// Read-path throughput and latency of ArrayFile::read_array on a
// local-directory store.
//
// 1. Whole-array read of a float32 array (4 MiB chunks, zstd level 3, 8 MiB
//    blocks) reopened from storage: one cold read (blocks fetched and
//    decompressed into the block cache), then warm reads served by the cache.
//    References: single-threaded ZSTD_decompress of the same stored blocks,
//    the same on every core, and memcpy of the same number of bytes. The
//    peak resident set of one read above the resident set before it, less
//    the result, is printed beside (VmHWM, reset through /proc/self/clear_refs).
// 2. Warm one-chunk region reads on arrays with 10^2, 10^4 and 10^5 recorded
//    chunks (chunk {1,16} of an {N,16} float32 array), committed in three
//    layers with a quarter of the chunks left pending; the median time per
//    read must not grow with N.
// 3. Warm one-chunk reads from a pending delta whose first block is already
//    compressed in the write buffer, against a chunk of its open block.
//
// Usage: read_bench [whole-array size in MiB, default 256; 1024 for 1 GiB] [largest chunk count, default 100000]
#include <stdlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/peak_memory.hpp"
#include "platform/src/object_store.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/codec.hpp"
#include "tessra/src/file.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace os = platform::object_store;
using tessra::file::ArrayFile;
using tessra::file::ArrayFileConfig;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kPlane = 1024 * 1024;  // elements of one {1024, 1024} plane
constexpr uint64_t kChunkPlanes = 1;      // 4 MiB float32 chunks
constexpr const char* kName = "field";

fs::path g_tmp;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void remove_tmp() {
  if (g_tmp.empty()) return;
  std::error_code ec;
  fs::remove_all(g_tmp, ec);
  g_tmp.clear();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "read_bench: %s\n", what.c_str());
  remove_tmp();
  std::exit(1);
}

template <class R>
void check(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
}

double mbps(uint64_t bytes, double secs) { return double(bytes) / double(kMiB) / secs; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// A fresh local-directory store under the system's temporary directory.
std::shared_ptr<const os::ObjectStore> make_store(const char* sub) {
  const fs::path dir = g_tmp / sub;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) die("create " + dir.string() + ": " + ec.message());
  auto store = os::LocalFileSystem::open(dir);
  if (!store) die("open store: " + store.error().to_string());
  return *store;
}

// Smooth field plus small noise, deterministic: separable sines per axis and
// an xorshift noise of amplitude 1e-3.
std::vector<float> make_field(uint64_t planes) {
  std::vector<float> a(planes), b(1024), c(1024);
  for (uint64_t z = 0; z < planes; ++z) a[z] = 5.0f * std::sin(float(z) * 0.05f);
  for (int y = 0; y < 1024; ++y) b[y] = 3.0f * std::cos(float(y) * 0.01f);
  for (int x = 0; x < 1024; ++x) c[x] = 2.0f * std::sin(float(x) * 0.007f) + 10.0f;
  std::vector<float> v(planes * kPlane);
  uint64_t s = 0x9E3779B97F4A7C15ull;
  size_t i = 0;
  for (uint64_t z = 0; z < planes; ++z) {
    for (int y = 0; y < 1024; ++y) {
      const float zy = a[z] + b[y];
      for (int x = 0; x < 1024; ++x) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        const float noise = (float(s >> 40) / float(1u << 24) - 0.5f) * 1e-3f;
        v[i++] = zy + c[x] + noise;
      }
    }
  }
  return v;
}

// ---- 1. whole-array read ----

void whole_array(uint64_t mib) {
  const uint64_t planes = std::max<uint64_t>(kChunkPlanes, mib / (4 * kChunkPlanes) * kChunkPlanes);
  const uint64_t elems = planes * kPlane;
  const uint64_t raw_bytes = elems * sizeof(float);
  auto store = make_store("whole");
  const std::string path = "field.tq";

  std::printf("== whole-array read: float32 {%llu, 1024, 1024} = %llu MiB, chunk {%llu, 1024, 1024}, zstd level 3\n",
              (unsigned long long)planes, (unsigned long long)(raw_bytes / kMiB), (unsigned long long)kChunkPlanes);
  const std::vector<float> data = make_field(planes);

  {
    auto f = ArrayFile::create(store, path, ArrayFileConfig{});
    check(f, "create");
    check(f->define_array<float>(kName, {"z", "y", "x"}, {planes, 1024, 1024},
                                 std::vector<uint64_t>{kChunkPlanes, 1024, 1024}, std::nullopt),
          "define_array");
    const auto t0 = Clock::now();
    for (uint64_t c = 0; c < planes / kChunkPlanes; ++c) {
      std::span<const float> chunk(data.data() + c * kChunkPlanes * kPlane, kChunkPlanes * kPlane);
      auto bytes = tessra::array::ArrayElement<float>::encode_chunk(chunk);
      check(bytes, "encode_chunk");
      check(f->write_chunk_raw(kName, {uint32_t(c), 0, 0}, *bytes), "write_chunk_raw");
    }
    check(f->flush(), "flush");
    std::printf("write+flush                 %8.1f MB/s  (%.3f s)\n", mbps(raw_bytes, seconds_since(t0)),
                seconds_since(t0));
  }

  auto f = ArrayFile::open(store, path, ArrayFileConfig{});
  check(f, "open");

  // The stored blocks as the read path sees them.
  std::vector<std::pair<platform::Bytes, uint64_t>> stored;  // (stored bytes, raw length)
  uint64_t stored_total = 0, raw_total = 0;
  const auto tr = Clock::now();
  for (const auto& layer : f->layers()) {
    for (const auto& b : layer.footer().blocks) {
      if (b.codec != std::optional<std::string>("zstd")) die("block without zstd codec");
      auto bytes = layer.storage()->read_range(b.offset, b.offset + b.stored_len);
      check(bytes, "read_range");
      stored.emplace_back(std::move(*bytes), b.raw_len);
      stored_total += b.stored_len;
      raw_total += b.raw_len;
    }
  }
  const double fetch_s = seconds_since(tr);
  std::printf("stored blocks               %zu blocks, %.1f MiB stored of %.1f MiB raw (ratio %.2f)\n",
              stored.size(), double(stored_total) / double(kMiB), double(raw_total) / double(kMiB),
              double(raw_total) / double(stored_total));

  // Cold read: every block fetched and decompressed (and cached, when the
  // cache holds them); its peak memory is measured.
  const bool reset = bench::reset_peak();
  const uint64_t rss_before = bench::status_kib("VmRSS");
  const auto tc = Clock::now();
  auto cold = f->read_array<float>(kName, {}, {});
  const double cold_s = seconds_since(tc);
  check(cold, "cold read_array");
  const double peak_extra_mib =
      reset ? (double(bench::status_kib("VmHWM")) - double(rss_before)) / 1024.0 - double(raw_bytes) / double(kMiB) : -1;
  if ((*cold)->data().size() != elems ||
      std::memcmp((*cold)->data().data(), data.data(), raw_bytes) != 0) {
    die("whole-array read returned other values than were written");
  }
  cold->reset();
  auto& bc = f->cache()->block_cache();
  std::printf("block cache after cold read %zu entries, %.1f MiB of %.1f MiB\n", bc.entry_count(),
              double(bc.weighted_size()) / double(kMiB), double(bc.capacity()) / double(kMiB));

  // Warm reads.
  constexpr int kWarm = 5;
  std::vector<double> warm;
  for (int i = 0; i < kWarm; ++i) {
    const auto t0 = Clock::now();
    auto r = f->read_array<float>(kName, {}, {});
    warm.push_back(seconds_since(t0));
    check(r, "warm read_array");
    if ((*r)->data().size() != elems) die("warm read of the wrong size");
  }
  const double warm_s = median(warm);

  // libzstd: single-threaded decompression of the same stored blocks.
  std::vector<uint8_t> dst(raw_total / std::max<size_t>(stored.size(), 1) + kMiB);
  for (const auto& [_, raw] : stored) dst.resize(std::max<size_t>(dst.size(), raw));
  std::memset(dst.data(), 0, dst.size());
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  double zstd_s = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = Clock::now();
    for (const auto& [bytes, raw] : stored) {
      const size_t n = ZSTD_decompressDCtx(dctx, dst.data(), dst.size(), bytes.data(), bytes.size());
      if (ZSTD_isError(n) || n != raw) die("ZSTD_decompress failed");
    }
    zstd_s = std::min(zstd_s, seconds_since(t0));
  }
  // The same on every core: each thread takes the next block into a buffer of its own.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  double zstd_all_s = 1e30;
  for (int run = 0; run < 3; ++run) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < cores; ++t) {
      threads.emplace_back([&] {
        ZSTD_DCtx* ctx = ZSTD_createDCtx();
        std::vector<uint8_t> out(dst.size());
        for (size_t b; (b = next.fetch_add(1)) < stored.size();) {
          const auto& [bytes, raw] = stored[b];
          const size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), bytes.data(), bytes.size());
          if (ZSTD_isError(n) || n != raw) failed = true;
        }
        ZSTD_freeDCtx(ctx);
      });
    }
    for (auto& t : threads) t.join();
    if (failed) die("ZSTD_decompress failed");
    zstd_all_s = std::min(zstd_all_s, seconds_since(t0));
  }
  // The same into a fresh buffer per block, kept until the end as a block
  // cache keeps them: what a cold read cannot avoid besides the fetch.
  double zstd_fresh_s = 0;
  {
    std::vector<std::unique_ptr<uint8_t[]>> kept;
    const auto t0 = Clock::now();
    for (const auto& [bytes, raw] : stored) {
      kept.emplace_back(new uint8_t[raw]);
      const size_t n = ZSTD_decompressDCtx(dctx, kept.back().get(), raw, bytes.data(), bytes.size());
      if (ZSTD_isError(n) || n != raw) die("ZSTD_decompress failed");
    }
    zstd_fresh_s = seconds_since(t0);
  }
  ZSTD_freeDCtx(dctx);

  // memcpy of the same number of bytes into a touched buffer.
  std::vector<float> copy(elems, 0.0f);
  double memcpy_s = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = Clock::now();
    std::memcpy(copy.data(), data.data(), raw_bytes);
    memcpy_s = std::min(memcpy_s, seconds_since(t0));
  }
  if (copy[elems / 2] != data[elems / 2]) die("memcpy check");

  const double cold_mb = mbps(raw_bytes, cold_s), warm_mb = mbps(raw_bytes, warm_s);
  const double zstd_mb = mbps(raw_total, zstd_s), memcpy_mb = mbps(raw_bytes, memcpy_s);
  std::printf("storage fetch of blocks     %8.1f MB/s  (%.3f s, stored bytes, page cache warm)\n",
              mbps(stored_total, fetch_s), fetch_s);
  std::printf("cold read                   %8.1f MB/s  (%.3f s)\n", cold_mb, cold_s);
  std::printf("warm read (median of %d)     %8.1f MB/s  (%.3f s)\n", kWarm, warm_mb, warm_s);
  std::printf("libzstd decompress (1 thr)  %8.1f MB/s  (%.3f s)\n", zstd_mb, zstd_s);
  const double zstd_all_mb = mbps(raw_total, zstd_all_s);
  std::printf("libzstd decompress (%2u thr) %8.1f MB/s  (%.3f s)\n", cores, zstd_all_mb, zstd_all_s);
  std::printf("libzstd into fresh buffers  %8.1f MB/s  (%.3f s)\n", mbps(raw_total, zstd_fresh_s), zstd_fresh_s);
  std::printf("memcpy                      %8.1f MB/s  (%.3f s)\n", memcpy_mb, memcpy_s);
  std::printf("SUMMARY whole-array: warm/zstd %.2f (target >= 0.8)  cold/zstd %.2f  warm/memcpy %.2f\n",
              warm_mb / zstd_mb, cold_mb / zstd_mb, warm_mb / memcpy_mb);
  std::printf("SUMMARY whole-array %llu MiB: cold %.1f MB/s, warm %.1f MB/s; warm / all-core libzstd (%.1f MB/s) "
              "%.2f (target >= 0.70); cold read's peak beyond the result %.1f MiB (target <= 307)\n",
              (unsigned long long)(raw_bytes / kMiB), cold_mb, warm_mb, zstd_all_mb, warm_mb / zstd_all_mb,
              peak_extra_mib);
}

// ---- 2. one-chunk region reads against the number of recorded chunks ----

constexpr uint64_t kRowWidth = 16;
constexpr int kGroups = 4;  // chunk i goes to group i % 4: groups 0..2 committed, 3 pending

struct ChunkTiming {
  double median_us[kGroups];
  double worst_us;
  double flush_s;  // the three flushes together
};

ChunkTiming one_chunk(uint64_t n, int reads) {
  auto store = make_store(("n" + std::to_string(n)).c_str());
  auto f = ArrayFile::create(store, "rows.tq", ArrayFileConfig{});
  check(f, "create");
  check(f->define_array<float>(kName, {"row", "col"}, {n, kRowWidth}, std::vector<uint64_t>{1, kRowWidth},
                               std::nullopt),
        "define_array");
  std::vector<float> row(kRowWidth);
  double write_s = 0, flush_s = 0;
  for (int g = 0; g < kGroups; ++g) {
    auto t0 = Clock::now();
    for (uint64_t i = uint64_t(g); i < n; i += kGroups) {
      for (uint64_t x = 0; x < kRowWidth; ++x) row[x] = float(i * kRowWidth + x);
      auto bytes = tessra::array::ArrayElement<float>::encode_chunk(std::span<const float>(row));
      check(bytes, "encode_chunk");
      check(f->write_chunk_raw(kName, {uint32_t(i), 0}, *bytes), "write_chunk_raw");
    }
    write_s += seconds_since(t0);
    t0 = Clock::now();
    if (g + 1 < kGroups) check(f->flush(), "flush");
    flush_s += seconds_since(t0);
  }
  if (f->layers().size() < size_t(kGroups)) die("expected a base and three committed layers");

  // One row in the middle per group: three layers and the pending delta.
  ChunkTiming t{};
  t.flush_s = flush_s;
  const uint64_t mid = (n / 2) / kGroups * kGroups;
  for (int g = 0; g < kGroups; ++g) {
    const uint64_t r = mid + uint64_t(g);
    auto probe = f->read_array<float>(kName, {r, 0}, {1, kRowWidth});
    check(probe, "read_array");
    if ((*probe)->data().size() != kRowWidth || (*probe)->data()[3] != float(r * kRowWidth + 3)) {
      die("one-chunk read returned other values than were written");
    }
    for (int i = 0; i < 200; ++i) check(f->read_array<float>(kName, {r, 0}, {1, kRowWidth}), "read_array");
    std::vector<double> us;
    us.reserve(size_t(reads));
    for (int i = 0; i < reads; ++i) {
      const auto s = Clock::now();
      auto res = f->read_array<float>(kName, {r, 0}, {1, kRowWidth});
      us.push_back(seconds_since(s) * 1e6);
      if (!res) die("read_array: " + res.error().to_string());
    }
    t.median_us[g] = median(std::move(us));
    t.worst_us = std::max(t.worst_us, t.median_us[g]);
  }
  std::printf("N=%-7llu (write %.3f s, 3 flushes %.3f s) median us/read: layer1 %6.2f  layer2 %6.2f  "
              "layer3 %6.2f  pending %6.2f\n",
              (unsigned long long)n, write_s, flush_s, t.median_us[0], t.median_us[1], t.median_us[2], t.median_us[3]);
  return t;
}

void chunk_scaling(uint64_t max_n) {
  std::printf("== one-chunk region reads: float32 {N, 16}, chunk {1, 16}, 3 committed layers + pending, warm\n");
  std::vector<uint64_t> ns;
  for (uint64_t n : {uint64_t{100}, uint64_t{10000}, uint64_t{100000}}) {
    if (n <= max_n) ns.push_back(n);
  }
  if (ns.empty()) ns.push_back(std::max<uint64_t>(max_n, kGroups));
  constexpr int kReads = 5000;
  std::vector<ChunkTiming> ts;
  for (uint64_t n : ns) ts.push_back(one_chunk(n, kReads));
  std::string line = "SUMMARY one-chunk read, worst median us/read by N:";
  for (size_t i = 0; i < ns.size(); ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " N=%llu %.2f", (unsigned long long)ns[i], ts[i].worst_us);
    line += buf;
  }
  const double growth = ts.back().worst_us / ts.front().worst_us;
  char buf[128];
  std::snprintf(buf, sizeof buf, "  (largest/smallest %.2fx: %s)", growth,
                growth < 2.0 ? "flat" : "GROWS WITH N");
  std::printf("%s%s\n", line.c_str(), buf);
  // Each flush commits a quarter of the chunks; its cost should grow linearly.
  line = "SUMMARY flush cost, us per committed chunk by N:";
  for (size_t i = 0; i < ns.size(); ++i) {
    const double committed = double(ns[i] - ns[i] / kGroups);
    std::snprintf(buf, sizeof buf, " N=%llu %.2f", (unsigned long long)ns[i], ts[i].flush_s * 1e6 / committed);
    line += buf;
  }
  std::printf("%s\n", line.c_str());
}

// A chunk of the pending delta whose block is already compressed in the
// write buffer: pending blocks bypass the block cache, so each such read
// decompresses the whole block again. Against a chunk of the open block.
void pending_sealed_block() {
  constexpr uint64_t n = 200000;  // 12.8 MB of 64-byte chunks: the first 8 MiB block is sealed
  std::printf("== one-chunk reads from the pending delta: float32 {%llu, 16}, chunk {1, 16}, nothing committed\n",
              (unsigned long long)n);
  auto store = make_store("pending");
  auto f = ArrayFile::create(store, "rows.tq", ArrayFileConfig{});
  check(f, "create");
  check(f->define_array<float>(kName, {"row", "col"}, {n, kRowWidth}, std::vector<uint64_t>{1, kRowWidth},
                               std::nullopt),
        "define_array");
  std::vector<float> row(kRowWidth);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t x = 0; x < kRowWidth; ++x) row[x] = float(i * kRowWidth + x);
    auto bytes = tessra::array::ArrayElement<float>::encode_chunk(std::span<const float>(row));
    check(bytes, "encode_chunk");
    check(f->write_chunk_raw(kName, {uint32_t(i), 0}, *bytes), "write_chunk_raw");
  }
  double us[2];
  const uint64_t rows[2] = {1000, n - 1000};
  for (int k = 0; k < 2; ++k) {
    const int reads = k == 0 ? 50 : 5000;
    std::vector<double> t;
    for (int i = 0; i < reads; ++i) {
      const auto s = Clock::now();
      auto res = f->read_array<float>(kName, {rows[k], 0}, {1, kRowWidth});
      t.push_back(seconds_since(s) * 1e6);
      if (!res) die("read_array: " + res.error().to_string());
      if ((*res)->data()[5] != float(rows[k] * kRowWidth + 5)) die("pending read returned other values");
    }
    us[k] = median(std::move(t));
  }
  std::printf("SUMMARY pending one-chunk read: sealed block %.1f us/read, open block %.2f us/read\n", us[0], us[1]);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 256, max_n = 100000;
  if (argc > 1) mib = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2) max_n = std::strtoull(argv[2], nullptr, 10);
  if (mib == 0) mib = 4;

  std::string templ = (fs::temp_directory_path() / "read_bench.XXXXXX").string();
  if (!mkdtemp(templ.data())) die("mkdtemp failed");
  g_tmp = templ;

  whole_array(mib);
  chunk_scaling(max_n);
  pending_sealed_block();
  remove_tmp();
  return 0;
}
