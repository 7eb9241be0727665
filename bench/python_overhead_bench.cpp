// The C++ side of bench/python_overhead.py: the same engine calls that the
// Python members make, on a store the script prepared, timed without Python.
//
// Usage: python_overhead_bench <store dir> read|stacked|write <repetitions>
// Prints the best seconds of one call over the repetitions.
//   read:    DatasetView::read_array<float> of the whole array "chunk" of
//            dataset "big" (one 4 MiB chunk)
//   stacked: Nuvra::read_array_across_stacked<float> of "x" over every
//            dataset whose name begins with "d"
//   write:   DatasetView::write_array<float> of 64 Mi floats (256 MiB) into
//            "w" of dataset "big"
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nuvra/src/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nuvra::store::Nuvra;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "python_overhead_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class F>
double best_seconds(int reps, F&& f) {
  f();  // warm-up
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return *std::min_element(t.begin(), t.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: python_overhead_bench <store dir> read|stacked|write <repetitions>");
  const std::string mode = argv[2];
  const int reps = std::atoi(argv[3]);
  if (reps <= 0) die("bad repetitions");
  auto store = Nuvra::open_path(argv[1]);
  if (!store) die("open: " + store.error().fmt());
  auto big = store->open_dataset("big");
  if (!big) die("open_dataset: " + big.error().fmt());

  double s = 0;
  if (mode == "read") {
    s = best_seconds(reps, [&] {
      auto r = big->read_array<float>("chunk", {}, {});
      if (!r || !*r) die("read failed");
    });
  } else if (mode == "stacked") {
    std::vector<std::string> names;
    for (const std::string& n : store->list_datasets()) {
      if (n.starts_with("d")) names.push_back(n);
    }
    s = best_seconds(reps, [&] {
      auto r = store->read_array_across_stacked<float>("x", names, {}, {});
      if (!r) die("stacked read: " + r.error().fmt());
    });
  } else if (mode == "write") {
    std::vector<float> data(64ull << 20, 1.5f);
    const platform::NdView<float> view{data.data(), {data.size()}};
    s = best_seconds(reps, [&] {
      auto r = big->write_array<float>("w", {0}, view);
      if (!r) die("write: " + r.error().fmt());
    });
  } else {
    die("unknown mode " + mode);
  }
  std::printf("%.9f\n", s);
  return 0;
}
