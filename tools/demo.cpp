// A short tour of the store on a local directory: create a store and two
// datasets, define an array in each, write regions, flush, reopen, read a
// region back with its statistics, then compact.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "nuvra/src/store.hpp"
#include "platform/src/ndarray.hpp"

namespace {

// Prints the reason to stderr and returns 1, so `main` can pass it on as the exit status.
int fail(const std::string& what) {
  std::fprintf(stderr, "demo failed: %s\n", what.c_str());
  return 1;
}

// Lists every object under the root path with its size; if the listing fails, it prints nothing.
void list_objects(const nuvra::store::Nuvra& store) {
  auto listed = store.store()->list(platform::object_store::ObjectPath());
  if (!listed) return;
  for (const auto& o : *listed) {
    std::printf("  %-34s %9llu bytes\n", o.location.as_string().c_str(), static_cast<unsigned long long>(o.size));
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using nuvra::config::Codec;
  using nuvra::config::MetaFormat;
  // Whatever is at `dir` is deleted before the store is created, including a path given as the
  // first argument.
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nuvra-demo-store";
  fs::remove_all(dir);

  // 12 months x 90 latitudes x 180 longitudes, chunked by quarter.
  const std::vector<uint64_t> shape{12, 90, 180};
  // Three months per chunk, so the 12-month time axis spans 4 chunks.
  const std::vector<uint64_t> chunk{3, 90, 180};
  {
    // The block scope destroys this handle before the reopen at 517, so the read path starts from
    // only what `flush` persisted.
    auto store = nuvra::store::Nuvra::create_path(dir, Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
    if (!store) return fail(store.error().fmt());
    for (int year : {2024, 2025}) {
      auto ds = store->create_dataset("era5-" + std::to_string(year));
      if (!ds) return fail(ds.error().fmt());
      if (auto r = ds->define_array<float>("t2m", {"time", "lat", "lon"}, shape, chunk,
                                          tessra::layout::FillValue::Float(NAN));
          !r) {
        return fail(r.error().fmt());
      }
      // Write the first eight months; the last four stay unwritten and read as the fill.
      std::vector<float> values(8 * 90 * 180);
      for (size_t i = 0; i < values.size(); ++i) {
        // Each month spans 90 × 180 = 16200 values. For example, i = 16380 gives month 1 and lat
        // 1.
        const size_t month = i / (90 * 180), lat = (i / 180) % 90;
        values[i] = 15.0f + 10.0f * std::cos(float(lat) / 90.0f * 3.14159f) + float(month) + float(year - 2024);
      }
      platform::NdView<float> view{values.data(), {8, 90, 180}};
      // Written at the origin with shape {8, 90, 180}, this covers months 0 to 7 and touches only
      // the first three time chunks.
      if (auto r = ds->write_array<float>("t2m", {0, 0, 0}, view); !r) return fail(r.error().fmt());
    }
    if (auto r = store->flush(); !r) return fail(r.error().fmt());
    std::printf("store at %s after flush:\n", dir.c_str());
    list_objects(*store);
  }

  auto store = nuvra::store::Nuvra::open_path(dir);
  if (!store) return fail(store.error().fmt());
  std::printf("datasets:");
  for (const auto& name : store->list_datasets()) std::printf(" %s", name.c_str());
  std::printf("\n");
  auto ds = store->open_dataset("era5-2025");
  if (!ds) return fail(ds.error().fmt());
  // Months 6 to 9, latitude 45, longitudes 0 and 1. At lat 45 the cosine term is close to 0, so
  // 2025 gives 15 + month + 1: 22.00 for month 6 and 23.00 for month 7, then two NaN fill values
  // for each of the unwritten months 8 and 9.
  auto region = ds->read_array<float>("t2m", {6, 45, 0}, {4, 1, 2});
  if (!region) return fail(region.error().fmt());
  // The outer result carries read errors; the inner value is empty when the dataset does not
  // declare the array.
  if (!*region) return fail("era5-2025 does not declare t2m");
  std::printf("era5-2025 t2m[6:10, 45, 0:2] =");
  for (float v : (**region)->data()) std::printf(" %.2f", v);
  std::printf("\n");
  auto stats = ds->array_stats("t2m");
  if (!stats) return fail(stats.error().fmt());
  if (const auto& st = *stats) {
    std::printf("rows %llu, nulls %llu (the months never written)\n", static_cast<unsigned long long>(st->row_count),
                static_cast<unsigned long long>(st->null_count));
  }
  if (auto r = store->compact(); !r) return fail(r.error().fmt());
  std::printf("after compaction:\n");
  list_objects(*store);
  fs::remove_all(dir);
  return 0;
}
