// Open time of a store with 1,000 datasets of 4 arrays each, in each of the
// six metadata forms, on a local directory.
//
// Usage: store_open_bench [datasets, default 1000] [repetitions, default 20]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nuvra/src/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using nuvra::config::Codec;
using nuvra::config::MetaFormat;
using nuvra::schema::ArraySchema;
using nuvra::schema::Attr;
using nuvra::store::Nuvra;

// Prints the message with the program's name to stderr and ends the process with status 1.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_open_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull and atoi both return 0 for a non-numeric argument, so the check below reports such
  // input as bad arguments.
  const uint64_t datasets = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 20;
  if (datasets == 0 || reps <= 0) die("bad arguments");

  // mkdtemp replaces the trailing XXXXXX in place through tmpl.data(), so afterwards tmpl names
  // the created directory.
  std::string tmpl = (fs::temp_directory_path() / "store-open-bench-XXXXXX").native();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path root = tmpl;
  const char* arrays[] = {"temperature", "pressure", "humidity", "wind_speed"};

  std::printf("%llu datasets x 4 arrays, median of %d opens\n", static_cast<unsigned long long>(datasets), reps);
  // Two formats times three compressions give six stores, each in its own subdirectory named after
  // its metadata file.
  for (MetaFormat format : {MetaFormat::Json, MetaFormat::MsgPack}) {
    for (Codec compression : {Codec::Uncompressed, Codec::Zstd, Codec::Lz4}) {
      const std::string name(nuvra::meta::file_name(format, compression));
      const fs::path dir = root / name;
      {
        // The scope destroys the creating store after its flush, before any timed open of the same
        // directory starts.
        auto s = Nuvra::create_path(dir, Codec::Zstd, format, compression);
        if (!s) die("create: " + s.error().fmt());
        s->meta()->with([&](nuvra::meta::StoreMeta& m) {
          for (uint64_t d = 0; d < datasets; ++d) {
            nuvra::meta::DatasetMeta ds;
            for (const char* a : arrays) {
              ds.arrays.insert_or_assign(a, ArraySchema{tessra::dtype::Tag::Float32, {8760, 64}, {720, 64},
                                                        {"time", "level"}, Codec::Zstd});
            }
            ds.attributes.insert_or_assign("station", Attr::string("station-" + std::to_string(d)));
            ds.attributes.insert_or_assign("elevation", Attr::floating(double(d) * 1.5));
            // 1700000000 seconds scaled to nanoseconds is 1.7e18, below the int64 limit of about
            // 9.22e18, and each dataset's start is d ns later.
            ds.attributes.insert_or_assign("start", Attr::timestamp(tessra::timestamp::TimestampNs(
                                                        int64_t(1700000000) * 1000000000 + int64_t(d))));
            m.datasets.insert_or_assign("ds" + std::to_string(d), std::move(ds));
          }
        });
        if (auto f = s->flush(); !f) die("flush: " + f.error().fmt());
      }
      std::vector<double> times;
      for (int r = 0; r < reps; ++r) {
        // Only open_path lies between the two clock reads; the dataset-count check runs after t1
        // and is not timed.
        auto t0 = Clock::now();
        auto s = Nuvra::open_path(dir);
        auto t1 = Clock::now();
        if (!s) die("open: " + s.error().fmt());
        if (s->list_datasets().size() != datasets) die("wrong dataset count");
        times.push_back(std::chrono::duration<double>(t1 - t0).count());
      }
      // After sorting, index size/2 is the median: with 20 repetitions that is element 10, the
      // upper of the two middle values. front() is the minimum.
      std::sort(times.begin(), times.end());
      std::printf("%-20s %9.1f KiB  open median %7.2f ms  min %7.2f ms\n", name.c_str(),
                  double(fs::file_size(dir / name)) / 1024.0, times[times.size() / 2] * 1e3, times.front() * 1e3);
    }
  }
  // The error_code overload keeps a failed removal of the temporary root from throwing.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
