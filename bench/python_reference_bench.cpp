// The C++ side of bench/python_overhead.py: the same three operations that
// the Python benchmark times, called on the engine directly, on a store the
// Python benchmark made. Prints one "name seconds" line per operation (the
// best of `reps`).
//
// Usage: python_reference_bench STORE_DIR REPS
//   The store holds dataset "big" with float32 array "chunk" (one 4 MiB
//   chunk), datasets "ds0".."dsN-1" with float32 array "v" of 1,000 values,
//   and an empty dataset "w" into which a 256 MiB float32 array "x" is
//   written (then deleted again).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nuvra/src/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "python_reference_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class F>
double best_of(int reps, F&& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: python_reference_bench STORE_DIR REPS");
  const int reps = std::max(1, std::atoi(argv[2]));
  auto store = nuvra::store::Nuvra::open_path(argv[1]);
  if (!store) die("open: " + store.error().fmt());

  auto big = store->open_dataset("big");
  if (!big) die("open big: " + big.error().fmt());
  double chunk = best_of(reps, [&] {
    auto r = big->read_array<float>("chunk", {}, {});
    if (!r || !*r) die("read chunk");
  });
  std::printf("read_array %.9f\n", chunk);

  std::vector<std::string> names;
  for (const auto& n : store->list_datasets())
    if (n.rfind("ds", 0) == 0) names.push_back(n);
  double across = best_of(reps, [&] {
    auto r = store->read_array_across_stacked<float>("v", names, {}, {});
    if (!r) die("across: " + r.error().fmt());
  });
  std::printf("read_array_across_stacked %.9f\n", across);

  auto w = store->open_dataset("w");
  if (!w) die("open w: " + w.error().fmt());
  const uint64_t rows = 256, cols = 256 * 1024;  // 256 MiB of float32
  std::vector<float> data(rows * cols);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 1000) * 0.5f;
  platform::NdView<float> view{data.data(), {rows, cols}};
  double write = best_of(reps, [&] {
    if (auto d = w->define_array<float>("x", {"r", "c"}, {rows, cols}, std::vector<uint64_t>{16, cols}, std::nullopt); !d)
      die("define: " + d.error().fmt());
    if (auto r = w->write_array<float>("x", {0, 0}, view); !r) die("write: " + r.error().fmt());
    if (auto r = w->delete_array("x"); !r) die("delete: " + r.error().fmt());
  });
  std::printf("write_array %.9f\n", write);
  return 0;
}
