// A short tour on a local directory: define an array, write chunks, commit
// them as a delta, reopen the file and read a region back with statistics.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "nuvra/src/store.hpp"
#include "platform/src/object_store.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/file.hpp"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "demo failed: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessra;
  namespace fs = std::filesystem;
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nuvra-demo-store";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto store = platform::object_store::LocalFileSystem::open(dir.string());
  if (!store) return fail(store.error().message());

  const std::string base = "temperature/data.tq";
  auto created = file::ArrayFile::create(*store, base, file::ArrayFileConfig{});
  if (!created) return fail(created.error().to_string());
  file::ArrayFile f = std::move(*created);

  // 12 months x 90 latitudes x 180 longitudes, one chunk per quarter.
  const std::vector<uint64_t> shape{12, 90, 180};
  if (auto r = f.define_array<float>("era5", {"time", "lat", "lon"}, shape, std::vector<uint64_t>{3, 90, 180},
                                     layout::FillValue::Float(NAN));
      !r) {
    return fail(r.error().to_string());
  }
  for (uint32_t q = 0; q < 4; ++q) {
    if (q == 2) continue;  // one quarter never written: it reads as the fill value
    std::vector<float> values(3 * 90 * 180);
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t month = q * 3 + i / (90 * 180), lat = (i / 180) % 90;
      values[i] = 15.0f + 10.0f * std::cos(float(lat) / 90.0f * 3.14159f) + float(month);
    }
    auto bytes = array::ArrayElement<float>::encode_chunk(values);
    if (!bytes) return fail(bytes.error().to_string());
    if (auto r = f.write_chunk_raw("era5", {q, 0, 0}, *bytes); !r) return fail(r.error().to_string());
  }
  if (auto r = f.flush(); !r) return fail(r.error().to_string());

  auto reopened = file::ArrayFile::open(*store, base, file::ArrayFileConfig{});
  if (!reopened) return fail(reopened.error().to_string());
  auto region = reopened->read_array<float>("era5", {5, 45, 0}, {4, 1, 3});
  if (!region) return fail(region.error().to_string());
  std::printf("store at %s\n", dir.c_str());
  auto listed = (*store)->list(platform::object_store::ObjectPath());
  if (listed) {
    for (const auto& o : *listed) std::printf("  %-28s %8llu bytes\n", o.location.as_string().c_str(),
                                              static_cast<unsigned long long>(o.size));
  }
  std::printf("era5[5:9, 45, 0:3] =");
  for (float v : (*region)->data()) std::printf(" %.2f", v);
  std::printf("\n");
  if (const auto* st = reopened->array_stats("era5")) {
    std::printf("rows %llu, nulls %llu (the quarter never written)\n",
                static_cast<unsigned long long>(st->row_count), static_cast<unsigned long long>(st->null_count));
  }

  // The store layer on top: datasets and the metadata file.
  const fs::path store_dir = dir / "store";
  {
    auto nv = nuvra::store::Nuvra::create_path(store_dir, nuvra::config::Codec::Zstd, nuvra::config::MetaFormat::Json,
                                               nuvra::config::Codec::Uncompressed);
    if (!nv) return fail(nv.error().fmt());
    for (const char* name : {"run-2024", "run-2025"}) {
      if (auto ds = nv->create_dataset(name); !ds) return fail(ds.error().fmt());
    }
    if (auto r = nv->flush(); !r) return fail(r.error().fmt());
  }
  auto nv = nuvra::store::Nuvra::open_path(store_dir);
  if (!nv) return fail(nv.error().fmt());
  std::printf("store datasets after reopening:");
  for (const auto& name : nv->list_datasets()) std::printf(" %s", name.c_str());
  std::printf("\n");
  fs::remove_all(dir);
  return 0;
}
