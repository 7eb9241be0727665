// Peak memory of one large region write and its flush, beyond the input.
//
// A (rows, 1024) float32 array chunked (256, 1024) (1 MiB chunks, zstd level 3,
// 8 MiB blocks) in a local-directory store. The input is built first; then the
// process's peak resident set is reset to the current one (/proc/self/
// clear_refs), one write_array covers the whole array, and the store is
// flushed. The peaks reported are the resident-set high-water marks (VmHWM)
// above the resident set just before the write. Then, on a new handle, one
// chunk is written and flushed: that flush reads every chunk back for the
// statistics.
//
// Usage: region_write_bench [input MiB, default 256; 1024 for 1 GiB]
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/peak_memory.hpp"
#include "nuvra/src/dataset.hpp"
#include "nuvra/src/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using nuvra::config::Codec;
using nuvra::config::MetaFormat;
using nuvra::store::Nuvra;

constexpr uint64_t kCols = 1024;
constexpr uint64_t kChunkRows = 256;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "region_write_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().fmt());
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

double mib_of_kib(uint64_t kib) { return double(kib) / 1024.0; }
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  if (mib == 0 || mib > 65536) die("input MiB must be 1..65536");
  const uint64_t rows = mib * 1048576 / (kCols * sizeof(float));

  std::string tmpl = (fs::temp_directory_path() / "region-write-bench-XXXXXX").native();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path dir = tmpl;

  // A smooth field quantised to quarters: compressible like real model output.
  std::vector<float> input(rows * kCols);
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t j = 0; j < kCols; ++j) {
      const double v = std::sin(double(i) * 0.02) * std::cos(double(j) * 0.03) * 100.0;
      input[i * kCols + j] = static_cast<float>(std::round(v * 4.0) / 4.0);
    }
  }
  const double input_mib = double(input.size() * sizeof(float)) / 1048576.0;

  {
    Nuvra s = must(Nuvra::create_path(dir, Codec::Zstd, MetaFormat::Json, Codec::Uncompressed), "create");
    auto view = must(s.create_dataset("run"), "create_dataset");
    must(view.define_array<float>("field", {"y", "x"}, {rows, kCols}, std::vector<uint64_t>{kChunkRows, kCols},
                                  std::nullopt),
         "define_array");
    must(s.flush(), "first flush");

    const bool reset = bench::reset_peak();
    const uint64_t base = reset ? bench::status_kib("VmRSS") : bench::status_kib("VmHWM");
    auto t0 = Clock::now();
    must(view.write_array<float>("field", {0, 0}, platform::NdView<float>{input.data(), {rows, kCols}}),
         "write_array");
    auto t1 = Clock::now();
    const uint64_t after_write = bench::status_kib("VmHWM");
    must(s.flush(), "flush");
    auto t2 = Clock::now();
    const uint64_t after_flush = bench::status_kib("VmHWM");

    const double write_extra = mib_of_kib(after_write > base ? after_write - base : 0);
    const double flush_extra = mib_of_kib(after_flush > base ? after_flush - base : 0);
    std::printf("input: %.0f MiB (%llu x %llu float32, 1 MiB chunks, zstd, 8 MiB blocks)\n", input_mib,
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(kCols));
    if (!reset) std::printf("(peak could not be reset: figures include everything before the write)\n");
    std::printf("write_array: %.2f s, peak beyond input %.1f MiB (%.3f of input)\n", seconds(t0, t1), write_extra,
                write_extra / input_mib);
    std::printf("write_array + flush: %.2f s, peak beyond input %.1f MiB (%.3f of input)\n", seconds(t0, t2),
                flush_extra, flush_extra / input_mib);
  }

  // A new handle knows no chunk statistics: one chunk written and flushed
  // makes the flush read every stored chunk back.
  {
    Nuvra s = must(Nuvra::open_path(dir), "open");
    auto view = must(s.open_dataset("run"), "open_dataset");
    const bool reset = bench::reset_peak();
    const uint64_t base = reset ? bench::status_kib("VmRSS") : bench::status_kib("VmHWM");
    auto t0 = Clock::now();
    must(view.write_array<float>("field", {0, 0}, platform::NdView<float>{input.data(), {kChunkRows, kCols}}),
         "write_array");
    must(s.flush(), "flush");
    auto t1 = Clock::now();
    const double extra = mib_of_kib(bench::status_kib("VmHWM") > base ? bench::status_kib("VmHWM") - base : 0);
    std::printf("one chunk + flush on a new handle (every chunk read back): %.2f s, peak beyond input %.1f MiB "
                "(%.3f of input)\n",
                seconds(t0, t1), extra, extra / input_mib);
  }

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
