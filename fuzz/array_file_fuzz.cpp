// The whole read path of an array file from stored bytes: the input is the
// base object (and, when asked, a delta sidecar beside it) in an in-memory
// store. Every array it lists is read whole and in sub-regions, each twice
// through one block cache, chunk by chunk and through a block hold; its
// statistics are computed, and the file may be written to and compacted.
// Every call must answer with a value or an error.
//
// Input: a flags byte, a byte that picks sub-regions, with the split flag a
// u32 LE length of the base object, then the object bytes (the rest after
// the base is sidecar 1).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/src/bytes.hpp"
#include "platform/src/checked.hpp"
#include "platform/src/ndarray.hpp"
#include "platform/src/object_store.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/block_hold.hpp"
#include "tessra/src/codec.hpp"
#include "tessra/src/delta/cache.hpp"
#include "tessra/src/file.hpp"
#include "tessra/src/timestamp.hpp"

namespace {

using namespace tessra;
using platform::object_store::InMemory;
using platform::object_store::ObjectPath;

constexpr const char* kBase = "f/data.tq";
constexpr const char* kSidecar = "f/data.1.tq";
// The most cells one requested region may hold.
constexpr uint64_t kMaxCells = uint64_t{1} << 16;

enum Flag : uint8_t {
  kCodecMask = 0x03,
  kSplit = 0x04,
  kCompact = 0x08,
  kWrite = 0x10,
  kHold = 0x20,
  kSmallCache = 0x40,
  kReopen = 0x80,
};

// A small generator for sub-region choices.
struct Pick {
  uint32_t state;
  uint64_t below(uint64_t n) {
    state = state * 1103515245u + 12345u;
    return n == 0 ? 0 : (state >> 8) % n;
  }
};

std::optional<uint64_t> cells_of(const std::vector<uint64_t>& ext) {
  uint64_t n = 1;
  for (uint64_t e : ext) {
    auto m = platform::checked_mul<uint64_t>(n, e);
    if (!m) return std::nullopt;
    n = *m;
  }
  return n;
}

// Extents from `start`, each at most `want`, trimmed (last axis first kept
// whole) so the region holds at most kMaxCells cells.
std::vector<uint64_t> capped(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& start,
                             const std::vector<uint64_t>& want) {
  std::vector<uint64_t> ext(shape.size());
  uint64_t budget = kMaxCells;
  for (size_t d = shape.size(); d-- > 0;) {
    const uint64_t room = start[d] < shape[d] ? shape[d] - start[d] : 0;
    uint64_t e = std::min({want[d], room, std::max<uint64_t>(budget, 1)});
    ext[d] = e;
    if (e > 0) budget = std::max<uint64_t>(budget / e, 1);
  }
  return ext;
}

template <class T>
void read_twice(const file::ArrayFile& f, const std::string& name, const std::vector<uint64_t>& start,
                const std::vector<uint64_t>& shape, file::BlockHold* hold) {
  for (int i = 0; i < 2; ++i) {
    auto r = f.read_array<T>(name, start, shape, {}, hold);
    if (!r) return;
  }
}

template <class T>
void exercise_typed(file::ArrayFile& f, const file::MergedArrayMeta& m, Pick& pick, bool use_hold) {
  (void)array::fill_element<T>(m.fill_value);
  const size_t r = m.shape.size();
  const std::vector<uint64_t> shape(m.shape.begin(), m.shape.end());
  std::vector<uint64_t> chunk(r, 1);
  for (size_t d = 0; d < r && d < m.chunk_shape.size(); ++d) chunk[d] = std::max<uint64_t>(m.chunk_shape[d], 1);
  std::vector<uint64_t> zero(r, 0);
  file::BlockHold hold;
  file::BlockHold* h = use_hold ? &hold : nullptr;

  // The whole array, or as much of it from the origin as the cap allows.
  auto total = cells_of(shape);
  if (total && *total <= kMaxCells) {
    read_twice<T>(f, m.name, {}, {}, nullptr);
  } else {
    read_twice<T>(f, m.name, zero, capped(shape, zero, shape), nullptr);
  }

  // A few sub-regions: inside one chunk, across chunk edges, the last cell.
  for (int k = 0; k < 3; ++k) {
    std::vector<uint64_t> start(r), want(r);
    for (size_t d = 0; d < r; ++d) {
      switch (k) {
        case 0:
          start[d] = pick.below(shape[d]);
          want[d] = 1 + pick.below(chunk[d]);
          break;
        case 1:
          start[d] = shape[d] / 3;
          want[d] = std::max<uint64_t>(shape[d] / 2, 1);
          break;
        default:
          start[d] = shape[d] > 0 ? shape[d] - 1 : 0;
          want[d] = 1;
          break;
      }
    }
    read_twice<T>(f, m.name, start, capped(shape, start, want), h);
  }
  // Past the end of every axis, and a region whose end overflows.
  if (r > 0) {
    std::vector<uint64_t> past(shape), one(r, 1);
    for (auto& p : past) p += 1;
    (void)f.read_array<T>(m.name, past, one);
    std::vector<uint64_t> huge(r, UINT64_MAX);
    (void)f.read_array<T>(m.name, one, huge);
  }

  // Chunk by chunk.
  auto schema = f.get_chunked_schema(m.name);
  if (schema) {
    size_t n = 0;
    for (const auto& c : schema->chunks) {
      if (++n > 32) break;
      (void)f.resolve_raw_chunk(m.name, c);
      (void)f.read_chunk<T>(m.name, c);
    }
  }
}

template <class T>
void write_one(file::ArrayFile& f, const file::MergedArrayMeta& m) {
  const size_t r = m.shape.size();
  if (r == 0 || m.chunk_shape.size() != r) return;
  // A write encodes the chunks it touches whole: only small ones are written.
  std::vector<uint64_t> box(r), ext(r);
  for (size_t d = 0; d < r; ++d) {
    box[d] = std::min<uint64_t>(m.shape[d], m.chunk_shape[d]);
    ext[d] = std::min<uint64_t>(box[d], 4);
  }
  auto chunk_cells = cells_of(box);
  if (!chunk_cells || *chunk_cells > kMaxCells) return;
  auto cells = cells_of(ext);
  if (!cells || *cells == 0) return;
  std::vector<T> values(static_cast<size_t>(*cells), array::fill_element<T>(m.fill_value));
  std::vector<uint64_t> offset(r, 0);
  if constexpr (std::is_same_v<T, std::string>) {
    for (size_t i = 0; i < values.size(); ++i) values[i] = std::to_string(i);
  }
  (void)f.write_array<T>(m.name, offset, platform::NdView<T>{values.data(), ext});
}

template <class F>
bool with_type(const dtype::DType& t, F&& fn) {
  if (t.is_list()) return false;
  switch (t.tag()) {
    case dtype::Tag::Int8: fn(int8_t{}); return true;
    case dtype::Tag::Int16: fn(int16_t{}); return true;
    case dtype::Tag::Int32: fn(int32_t{}); return true;
    case dtype::Tag::Int64: fn(int64_t{}); return true;
    case dtype::Tag::UInt8: fn(uint8_t{}); return true;
    case dtype::Tag::UInt16: fn(uint16_t{}); return true;
    case dtype::Tag::UInt32: fn(uint32_t{}); return true;
    case dtype::Tag::UInt64: fn(uint64_t{}); return true;
    case dtype::Tag::Float32: fn(float{}); return true;
    case dtype::Tag::Float64: fn(double{}); return true;
    case dtype::Tag::String: fn(std::string{}); return true;
    case dtype::Tag::TimestampNs: fn(timestamp::TimestampNs{}); return true;
    default: return false;
  }
}

void exercise(file::ArrayFile& f, Pick& pick, bool use_hold) {
  std::vector<std::string> names;
  for (const auto& m : f.list_arrays()) {
    names.push_back(m.name);
    (void)f.array_stats(m.name);
    const bool typed = with_type(m.dtype, [&]<class T>(T) { exercise_typed<T>(f, m, pick, use_hold); });
    if (!typed) (void)f.read_array<uint8_t>(m.name, {}, {});  // a type mismatch
  }
  (void)f.compute_stats_for(names);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  Pick pick{data[1]};
  std::span<const uint8_t> rest(data + 2, size - 2);
  std::span<const uint8_t> base = rest, sidecar;
  if (flags & kSplit) {
    if (rest.size() < 4) return 0;
    uint32_t len = 0;
    std::memcpy(&len, rest.data(), 4);
    rest = rest.subspan(4);
    len = static_cast<uint32_t>(std::min<size_t>(len, rest.size()));
    base = rest.first(len);
    sidecar = rest.subspan(len);
  }

  auto store = InMemory::create();
  if (!store->put(*ObjectPath::parse(kBase), platform::Bytes::copy_from(base))) return 0;
  if (flags & kSplit) {
    if (!store->put(*ObjectPath::parse(kSidecar), platform::Bytes::copy_from(sidecar))) return 0;
  }

  file::ArrayFileConfig config;
  switch (flags & kCodecMask) {
    case 1: config.codec = std::make_shared<codec::Lz4Codec>(); break;
    case 2: config.codec = std::make_shared<codec::NoCompression>(); break;
    default: config.codec = std::make_shared<codec::ZstdCodec>(1); break;
  }
  config.block_size = 2048;
  // A small cache sends every read but the smallest past it, straight into
  // the result; a larger one keeps blocks and decoded prefixes.
  const uint64_t cache_bytes = (flags & kSmallCache) ? 4096 : (uint64_t{1} << 20);
  config.shared_cache = delta::cache::DeltaCache::create(cache_bytes, cache_bytes);

  auto opened = file::ArrayFile::open(store, kBase, config);
  if (!opened) return 0;
  file::ArrayFile& f = *opened;
  exercise(f, pick, flags & kHold);

  if (flags & kWrite) {
    auto listed = f.list_arrays();
    if (!listed.empty()) {
      const auto& m = listed.front();
      with_type(m.dtype, [&]<class T>(T) { write_one<T>(f, m); });
      if (f.flush()) exercise(f, pick, false);
    }
  }
  if (flags & kCompact) {
    if (f.compact()) exercise(f, pick, false);
  }
  if (flags & kReopen) {
    auto again = file::ArrayFile::open(store, kBase, config);
    if (again) exercise(*again, pick, false);
  }
  return 0;
}
