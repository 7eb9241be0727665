// Reads of one array across many datasets, against a plain single-threaded
// loop of per-dataset reads.
//
// A local-directory store with N datasets (default 2,000), each declaring the
// float32 array "a" of E elements in one chunk (zstd level 3), flushed once
// and reopened; one call loads the blocks, then the timed rounds interleave:
//   loop    each dataset read in turn on this thread under the file's shared
//           lock (the same per-dataset read the parallel call runs);
//   list    Nuvra::read_array_across;
//   loop+   the loop, each result copied into one stacked buffer;
//   stacked Nuvra::read_array_across_stacked.
// Printed: the median µs per dataset of each, loop time / parallel time, and
// the CPU time per dataset (all threads), where contention shows even on a
// machine whose cores are busy with other work.
// E = 1,000 (4 KB per dataset; every block stays in the block cache) and
// E = 40,000 (160 KB per dataset; 320 MB in all, more than the 256 MiB block
// cache, so blocks are decompressed again in every round).
//
// Usage: across_bench [datasets, default 2000] [rounds, default 7] [E ...]
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nuvra/src/dataset.hpp"
#include "nuvra/src/store.hpp"
#include "platform/src/concurrency.hpp"
#include "platform/src/ndarray.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using nuvra::config::Codec;
using nuvra::config::MetaFormat;
using nuvra::store::Nuvra;

fs::path g_tmp;

void remove_tmp() {
  if (g_tmp.empty()) return;
  std::error_code ec;
  fs::remove_all(g_tmp, ec);
  g_tmp.clear();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "across_bench: %s\n", what.c_str());
  remove_tmp();
  std::exit(1);
}

std::string text(const nuvra::error::Error& e) { return e.fmt(); }
std::string text(const tessra::error::Error& e) { return e.to_string(); }

template <class R>
void check(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + text(r.error()));
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Wall and CPU (user + system, all threads) seconds of one timed step.
struct Timed {
  std::vector<double> wall, cpu;
};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

template <class F>
void timed(Timed& t, F&& step) {
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  step();
  t.wall.push_back(seconds_since(t0));
  t.cpu.push_back(cpu_seconds() - c0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Dataset d's values: a smooth ramp with a little deterministic noise.
std::vector<float> values(size_t d, uint64_t elems) {
  std::vector<float> v(elems);
  uint64_t s = 0x9E3779B97F4A7C15ull ^ (d + 1);
  for (uint64_t i = 0; i < elems; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    v[i] = float(d) + 10.0f * std::sin(float(i) * 0.001f) + float(s >> 40) / float(1u << 24) * 1e-3f;
  }
  return v;
}

void run(size_t n, int rounds, uint64_t elems) {
  const fs::path dir = g_tmp / ("e" + std::to_string(elems));
  std::vector<std::string> names;
  for (size_t d = 0; d < n; ++d) names.push_back("ds" + std::to_string(d));
  {
    auto s = Nuvra::create_path(dir, Codec::Zstd, MetaFormat::MsgPack, Codec::Uncompressed);
    check(s, "create");
    for (size_t d = 0; d < n; ++d) {
      auto v = s->create_dataset(names[d]);
      check(v, "create_dataset");
      check(v->define_array<float>("a", {}, {elems}, std::vector<uint64_t>{elems}, std::nullopt), "define_array");
      const auto data = values(d, elems);
      check(v->write_array<float>("a", {0}, platform::NdView<float>{data.data(), {elems}}), "write_array");
    }
    check(s->flush(), "flush");
  }
  auto s = Nuvra::open_path(dir);
  check(s, "open");
  auto files = s->force_init_all_known_arrays();
  check(files, "open array file");
  const nuvra::array::FileLockPtr file = files->at(0);

  std::printf("== %zu datasets x float32 {%llu} (%llu KB each), %zu workers\n", n, (unsigned long long)elems,
              (unsigned long long)(elems * 4 / 1000), platform::ThreadPool::global().size());
  {
    const auto t0 = Clock::now();
    auto r = s->read_array_across<float>("a", names, {}, {});
    check(r, "first read_array_across");
    std::printf("   first call (blocks loaded): %.2f us per dataset\n", seconds_since(t0) * 1e6 / double(n));
  }

  Timed loop, list, loop_stacked, stacked;
  uint64_t sink = 0;
  for (int k = 0; k < rounds; ++k) {
    timed(loop, [&] {
      std::vector<platform::SharedNdArray<float>> got;
      got.reserve(n);
      for (const std::string& name : names) {
        auto f = file->read();
        auto r = f->read_array<float>(name, {}, {});
        check(r, "loop read");
        got.push_back(std::move(*r));
      }
      sink += got.back()->data().size();
    });
    timed(list, [&] {
      auto r = s->read_array_across<float>("a", names, {}, {});
      check(r, "read_array_across");
      sink += r->size();
    });
    timed(loop_stacked, [&] {
      std::vector<float> out(n * elems);
      for (size_t d = 0; d < n; ++d) {
        auto f = file->read();
        auto r = f->read_array<float>(names[d], {}, {});
        check(r, "loop read");
        std::memcpy(out.data() + d * elems, (*r)->data().data(), elems * sizeof(float));
      }
      sink += out.size();
    });
    timed(stacked, [&] {
      auto r = s->read_array_across_stacked<float>("a", names, {}, {});
      check(r, "read_array_across_stacked");
      sink += r->data().size();
    });
  }
  const double us = 1e6 / double(n);
  auto line = [&](const char* what, const Timed& seq, const Timed& par) {
    const double a = median(seq.wall), b = median(par.wall);
    std::printf("   %-8s loop %7.2f us/dataset, parallel %7.2f us/dataset, ratio loop/parallel %5.2f"
                "   (cpu us/dataset: loop %.2f, parallel %.2f)\n",
                what, a * us, b * us, a / b, median(seq.cpu) * us, median(par.cpu) * us);
  };
  line("list:", loop, list);
  line("stacked:", loop_stacked, stacked);
  if (sink == 0) std::printf("   (nothing read)\n");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::vector<uint64_t> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 40000};
  if (n == 0 || rounds <= 0 || std::find(sizes.begin(), sizes.end(), uint64_t{0}) != sizes.end()) {
    die("bad arguments");
  }
  std::string tmpl = (fs::temp_directory_path() / "across-bench-XXXXXX").native();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  g_tmp = tmpl;
  std::printf("median of %d interleaved rounds\n", rounds);
  for (uint64_t e : sizes) run(n, rounds, e);
  remove_tmp();
  return 0;
}
