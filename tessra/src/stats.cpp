#include "tessra/src/stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/src/checked.hpp"
#include "tessra/src/archive.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/storage.hpp"

namespace tessra::archive {

using stats::ArrayStats;
using stats::StatsFile;
using stats::StatValue;

// ArrayStats: 96 bytes. name at 0, min at 16, max at 48 (each an option tag,
// a StatValue tag at +8, payload at +16, byte count at +24), null_count at
// 80, row_count at 88.
template <>
struct Archived<ArrayStats> {
  static constexpr size_t kSize = 96;
  static constexpr size_t kAlign = 8;
  struct Deps {
    StrRef name;
    size_t min_bytes = 0;
    size_t max_bytes = 0;
  };

  static size_t value_deps(Writer& w, const std::optional<StatValue>& v) {
    if (!v || v->kind() != StatValue::Kind::Bytes) return 0;
    const auto& b = std::get<3>(v->value);
    return w.append(b.data(), b.size());  // alignment 1: no padding
  }

  static Deps write_deps(Writer& w, const ArrayStats& v) {
    Deps d;
    d.name = w.write_string_deps(v.name);
    d.min_bytes = value_deps(w, v.min);
    d.max_bytes = value_deps(w, v.max);
    return d;
  }

  // `out` is zeroed, which is the form of a none.
  static void put_value(RecordOut out, const std::optional<StatValue>& v, size_t bytes_pos) {
    if (!v) return;
    out.put<uint8_t>(0, 1);
    out.put<uint8_t>(8, static_cast<uint8_t>(v->kind()));
    switch (v->kind()) {
      case StatValue::Kind::Int:
        out.put<int64_t>(16, std::get<0>(v->value));
        break;
      case StatValue::Kind::UInt:
        out.put<uint64_t>(16, std::get<1>(v->value));
        break;
      case StatValue::Kind::Float:
        out.put<double>(16, std::get<2>(v->value));
        break;
      case StatValue::Kind::Bytes:
        out.put_rel(16, 16, bytes_pos);
        out.put<uint64_t>(24, std::get<3>(v->value).size());
        break;
      case StatValue::Kind::Timestamp:
        out.put<int64_t>(16, std::get<4>(v->value).ns);
        break;
    }
  }

  static void write(RecordOut out, const ArrayStats& v, const Deps& d) {
    out.put_string(0, v.name, d.name);
    put_value(out.at(16), v.min, d.min_bytes);
    put_value(out.at(48), v.max, d.max_bytes);
    out.put<uint64_t>(80, v.null_count);
    out.put<uint64_t>(88, v.row_count);
  }

  static bool read_value(Reader& r, size_t pos, std::optional<StatValue>& out) {
    uint8_t some = r.load<uint8_t>(pos);
    if (some == 0) {
      out.reset();
      return true;
    }
    if (some != 1) return false;
    switch (r.load<uint8_t>(pos + 8)) {
      case 0:
        out = StatValue::Int(r.load<int64_t>(pos + 16));
        return true;
      case 1:
        out = StatValue::UInt(r.load<uint64_t>(pos + 16));
        return true;
      case 2:
        out = StatValue::Float(r.load<double>(pos + 16));
        return true;
      case 3: {
        Claim c;
        if (!r.claim(pos + 16, r.load<int64_t>(pos + 16), r.load<uint64_t>(pos + 24), 1, 1, c)) {
          return false;
        }
        // The claim lies inside the archive, so the copy is bounded by it.
        out = StatValue::Bytes(std::vector<uint8_t>(r.data() + c.start, r.data() + c.end));
        r.set_lower(c.end);
        return true;
      }
      case 4:
        out = StatValue::Timestamp(r.load<int64_t>(pos + 16));
        return true;
      default:
        return false;
    }
  }

  static bool read(Reader& r, size_t pos, ArrayStats& out) {
    if (!r.read_string(pos, out.name)) return false;
    if (!read_value(r, pos + 16, out.min)) return false;
    if (!read_value(r, pos + 48, out.max)) return false;
    out.null_count = r.load<uint64_t>(pos + 80);
    out.row_count = r.load<uint64_t>(pos + 88);
    return true;
  }
};

// The root: the `arrays` vector.
template <>
struct Archived<StatsFile> {
  static constexpr size_t kSize = 16;
  static constexpr size_t kAlign = 8;
  using Deps = VecRef;
  static Deps write_deps(Writer& w, const StatsFile& v) { return w.write_vector(v.arrays); }
  static void write(RecordOut out, const StatsFile&, const Deps& d) { out.put_vector(0, d); }
  static bool read(Reader& r, size_t pos, StatsFile& out) {
    return r.read_vector(pos, out.arrays);
  }
};

}  // namespace tessra::archive

namespace tessra::stats {

namespace {

constexpr archive::TrailerTexts kTrailerTexts{
    "stats data too short",
    "invalid stats magic",
    "stats size exceeds data",
};

// The IEEE 754 total order as a signed integer: every bit but the sign bit is
// inverted when the sign bit is set.
template <class I>
constexpr I total_key(I bits) {
  return bits < 0 ? static_cast<I>(bits ^ std::numeric_limits<I>::max()) : bits;
}

int64_t float_key(double v) { return total_key(std::bit_cast<int64_t>(v)); }

int compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n != 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  auto s = platform::checked_add(a, b);
  return s ? *s : std::numeric_limits<uint64_t>::max();
}

// Widens a float to double exactly, keeping a NaN's sign and payload (a
// hardware conversion quiets signaling NaNs, which would reorder them).
double widen(float f) {
  if (!std::isnan(f)) return static_cast<double>(f);
  uint32_t b = std::bit_cast<uint32_t>(f);
  uint64_t sign = static_cast<uint64_t>(b >> 31) << 63;
  uint64_t payload = static_cast<uint64_t>(b & 0x007FFFFFu) << 29;
  return std::bit_cast<double>(sign | 0x7FF0000000000000ull | payload);
}
double widen(double d) { return d; }

// The element that cells never written read as, for element type T, when
// the array records a fill: elements equal to it are null. Without a fill
// no element is null.
template <class T>
std::optional<T> fill_cell(const std::optional<layout::FillValue>& fill) {
  if (!fill) return std::nullopt;
  return array::fill_element<T>(fill);
}

// The bits of an integer (or timestamp) fill cell, for scan_ints.
template <class T>
std::optional<uint64_t> fill_bits(const std::optional<layout::FillValue>& fill) {
  if (!fill) return std::nullopt;
  const T cell = array::fill_element<T>(fill);
  if constexpr (std::is_same_v<T, timestamp::TimestampNs>) {
    return static_cast<uint64_t>(cell.ns);
  } else {
    return static_cast<uint64_t>(cell);
  }
}

// Smallest and largest key of the elements that are not null, and the number
// of nulls. Keys are kept in lanes with no branch so the compiler can keep
// them in vector registers; a null leaves both extremes alone. Without any
// element that is not null, `lo` and `hi` are meaningless.
template <class K>
struct KeyRange {
  K lo = std::numeric_limits<K>::max();
  K hi = std::numeric_limits<K>::min();
  uint64_t nulls = 0;
};

template <class T, class K, class KeyOf, class IsNull>
KeyRange<K> scan_keys(const uint8_t* p, size_t n, KeyOf key_of, IsNull is_null) {
  constexpr size_t kLanes = 16;
  // Rounds between folding the per-lane null counts (they fit 8 bits).
  constexpr size_t kRounds = 127;
  using Count = std::make_unsigned_t<K>;
  constexpr K kMax = std::numeric_limits<K>::max();
  constexpr K kMin = std::numeric_limits<K>::min();
  K lo[kLanes], hi[kLanes];
  for (size_t j = 0; j < kLanes; ++j) {
    lo[j] = kMax;
    hi[j] = kMin;
  }
  KeyRange<K> out;
  size_t i = 0;
  while (n - i >= kLanes) {
    const size_t rounds = std::min((n - i) / kLanes, kRounds);
    Count nulls[kLanes] = {};
    for (size_t r = 0; r < rounds; ++r, i += kLanes) {
      const uint8_t* q = p + i * sizeof(T);
      for (size_t j = 0; j < kLanes; ++j) {
        const T v = platform::load_le<T>(q + j * sizeof(T));
        const bool null = is_null(v);
        const K k = key_of(v);
        nulls[j] += static_cast<Count>(null);
        lo[j] = std::min(lo[j], null ? kMax : k);
        hi[j] = std::max(hi[j], null ? kMin : k);
      }
    }
    for (size_t j = 0; j < kLanes; ++j) out.nulls += nulls[j];
  }
  for (; i < n; ++i) {
    const T v = platform::load_le<T>(p + i * sizeof(T));
    if (is_null(v)) {
      ++out.nulls;
      continue;
    }
    const K k = key_of(v);
    out.lo = std::min(out.lo, k);
    out.hi = std::max(out.hi, k);
  }
  for (size_t j = 0; j < kLanes; ++j) {
    out.lo = std::min(out.lo, lo[j]);
    out.hi = std::max(out.hi, hi[j]);
  }
  return out;
}

// One pass over fixed-width integers of type T; `make` turns the winning
// values into the StatValue variant of the element type.
template <class T, class Make>
PartialStats scan_ints(std::span<const uint8_t> bytes, std::optional<uint64_t> fill_bits,
                       Make make) {
  const size_t n = bytes.size() / sizeof(T);
  const auto key = [](T v) { return v; };
  KeyRange<T> r;
  if (fill_bits) {
    const T fill = static_cast<T>(*fill_bits);  // low bits, modular
    r = scan_keys<T, T>(bytes.data(), n, key, [fill](T v) { return v == fill; });
  } else {
    r = scan_keys<T, T>(bytes.data(), n, key, [](T) { return false; });
  }
  PartialStats out;
  out.null_count = r.nulls;
  out.row_count = n;
  if (r.nulls < n) {
    out.min = make(r.lo);
    out.max = make(r.hi);
  }
  return out;
}

// One pass over IEEE floats F (bits U, signed I) in the total order.
template <class F, class U, class I>
PartialStats scan_floats(std::span<const uint8_t> bytes, std::optional<F> fill) {
  static_assert(sizeof(F) == sizeof(U) && sizeof(U) == sizeof(I));
  const size_t n = bytes.size() / sizeof(F);
  // total_key without a branch: the sign, spread over the other bits, inverts them.
  const auto key = [](U bits) {
    const I s = static_cast<I>(bits);
    return static_cast<I>(s ^ ((s >> (8 * sizeof(I) - 1)) & std::numeric_limits<I>::max()));
  };
  KeyRange<I> r;
  if (!fill) {
    r = scan_keys<U, I>(bytes.data(), n, key, [](U) { return false; });
  } else if (std::isnan(*fill)) {
    r = scan_keys<U, I>(bytes.data(), n, key, [](U bits) {
      const F v = std::bit_cast<F>(bits);
      return v != v;
    });
  } else {
    const F fv = *fill;
    r = scan_keys<U, I>(bytes.data(), n, key, [fv](U bits) { return std::bit_cast<F>(bits) == fv; });
  }
  PartialStats out;
  out.null_count = r.nulls;
  out.row_count = n;
  if (r.nulls < n) {
    // The key is its own inverse.
    out.min = StatValue::Float(widen(std::bit_cast<F>(static_cast<U>(total_key(r.lo)))));
    out.max = StatValue::Float(widen(std::bit_cast<F>(static_cast<U>(total_key(r.hi)))));
  }
  return out;
}

// Entries of an offset-table chunk (String, Binary). The count is the first k
// whose k-th offset ends the data exactly at the chunk's end; without one the
// whole chunk is read as table, like the chunk decoder does. A chunk whose
// offsets run backwards or past its end gives empty statistics.
PartialStats scan_entries(std::span<const uint8_t> bytes, const std::string* fill) {
  const size_t len = bytes.size();
  if (len < 8) return {};
  const uint8_t* p = bytes.data();
  auto offset = [p](size_t k) -> uint64_t { return platform::load_le<uint32_t>(p + 4 * k); };

  size_t n = 0;
  for (size_t k = 1; 4 * (k + 1) <= len; ++k) {
    uint64_t off = offset(k);
    if (off <= len && len - off == 4 * (k + 1)) {
      n = k;
      break;
    }
  }
  if (n == 0) n = len / 4 - 1;

  const size_t base = 4 * (n + 1);
  const std::span<const uint8_t> fill_bytes =
      fill ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(fill->data()), fill->size())
           : std::span<const uint8_t>();
  uint64_t nulls = 0;
  bool any = false;
  std::span<const uint8_t> lo, hi;  // views into the chunk, copied once at the end
  uint64_t start = offset(0);
  for (size_t i = 0; i < n; ++i) {
    uint64_t end = offset(i + 1);
    if (end < start || end > len - base) return {};  // malformed table
    std::span<const uint8_t> e = bytes.subspan(base + start, end - start);
    start = end;
    if (fill && e.size() == fill_bytes.size() &&
        (e.empty() || std::memcmp(e.data(), fill_bytes.data(), e.size()) == 0)) {
      ++nulls;
      continue;
    }
    if (!any) {
      lo = hi = e;
      any = true;
      continue;
    }
    if (compare_bytes(e, lo) < 0) lo = e;
    if (compare_bytes(e, hi) > 0) hi = e;
  }
  PartialStats out;
  out.null_count = nulls;
  out.row_count = n;
  if (any) {
    out.min = StatValue::Bytes(std::vector<uint8_t>(lo.begin(), lo.end()));
    out.max = StatValue::Bytes(std::vector<uint8_t>(hi.begin(), hi.end()));
  }
  return out;
}

template <class T>
PartialStats scan_signed(std::span<const uint8_t> b, std::optional<uint64_t> fill) {
  return scan_ints<T>(b, fill, [](T v) { return StatValue::Int(static_cast<int64_t>(v)); });
}

template <class T>
PartialStats scan_unsigned(std::span<const uint8_t> b, std::optional<uint64_t> fill) {
  return scan_ints<T>(b, fill, [](T v) { return StatValue::UInt(static_cast<uint64_t>(v)); });
}

}  // namespace

bool operator==(const StatValue& a, const StatValue& b) {
  if (a.value.index() != b.value.index()) return false;
  if (a.kind() == StatValue::Kind::Float) {
    return std::bit_cast<uint64_t>(std::get<2>(a.value)) ==
           std::bit_cast<uint64_t>(std::get<2>(b.value));
  }
  return a.value == b.value;
}

std::partial_ordering compare(const StatValue& a, const StatValue& b) {
  if (a.value.index() != b.value.index()) return std::partial_ordering::unordered;
  switch (a.kind()) {
    case StatValue::Kind::Int:
      return std::get<0>(a.value) <=> std::get<0>(b.value);
    case StatValue::Kind::UInt:
      return std::get<1>(a.value) <=> std::get<1>(b.value);
    case StatValue::Kind::Float:
      return float_key(std::get<2>(a.value)) <=> float_key(std::get<2>(b.value));
    case StatValue::Kind::Bytes:
      return compare_bytes(std::get<3>(a.value), std::get<3>(b.value)) <=> 0;
    case StatValue::Kind::Timestamp:
      return std::get<4>(a.value) <=> std::get<4>(b.value);
  }
  return std::partial_ordering::unordered;
}

// Built twice, for AVX2 and the base instruction set, the scans inlined into
// each; the loader picks one at start.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
[[gnu::target_clones("avx2", "default"), gnu::flatten]]
#endif
PartialStats compute_chunk_partial(std::span<const uint8_t> bytes, const dtype::DType& dtype,
                                   const std::optional<layout::FillValue>& fill) {
  using dtype::Tag;
  if (bytes.empty()) return {};
  // A fill of another kind than the element type counts as the value reads
  // give the cells never written (fill_element); a Bool element is one byte.
  switch (dtype.tag()) {
    case Tag::Bool:
      return scan_unsigned<uint8_t>(bytes, fill_bits<uint8_t>(fill));
    case Tag::Int8:
      return scan_signed<int8_t>(bytes, fill_bits<int8_t>(fill));
    case Tag::Int16:
      return scan_signed<int16_t>(bytes, fill_bits<int16_t>(fill));
    case Tag::Int32:
      return scan_signed<int32_t>(bytes, fill_bits<int32_t>(fill));
    case Tag::Int64:
      return scan_signed<int64_t>(bytes, fill_bits<int64_t>(fill));
    case Tag::UInt8:
      return scan_unsigned<uint8_t>(bytes, fill_bits<uint8_t>(fill));
    case Tag::UInt16:
      return scan_unsigned<uint16_t>(bytes, fill_bits<uint16_t>(fill));
    case Tag::UInt32:
      return scan_unsigned<uint32_t>(bytes, fill_bits<uint32_t>(fill));
    case Tag::UInt64:
      return scan_unsigned<uint64_t>(bytes, fill_bits<uint64_t>(fill));
    case Tag::Float32:
      return scan_floats<float, uint32_t, int32_t>(bytes, fill_cell<float>(fill));
    case Tag::Float64:
      return scan_floats<double, uint64_t, int64_t>(bytes, fill_cell<double>(fill));
    case Tag::String:
    case Tag::Binary: {
      // Entries compare with a String fill's bytes; reads of text give empty
      // strings, not the fill, so no other kind converts.
      const std::string* f = nullptr;
      if (fill && fill->kind() == layout::FillValue::Kind::String) f = &std::get<4>(fill->value);
      return scan_entries(bytes, f);
    }
    case Tag::FixedSizeList:
    case Tag::List:
      return {};
    case Tag::TimestampNs:
      return scan_ints<int64_t>(bytes, fill_bits<timestamp::TimestampNs>(fill),
                                [](int64_t v) { return StatValue::Timestamp(v); });
  }
  return {};
}

void merge_partial(ArrayStats& stats, std::optional<StatValue> min, std::optional<StatValue> max,
                   uint64_t null_count, uint64_t row_count) {
  stats.null_count = saturating_add(stats.null_count, null_count);
  stats.row_count = saturating_add(stats.row_count, row_count);
  if (min) {
    if (!stats.min || compare(*min, *stats.min) < 0) stats.min = std::move(min);
  }
  if (max) {
    if (!stats.max || compare(*max, *stats.max) >= 0) stats.max = std::move(max);
  }
}

bool same_fill(const std::optional<layout::FillValue>& a, const std::optional<layout::FillValue>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->value.index() != b->value.index()) return false;
  if (a->kind() == layout::FillValue::Kind::Float) {
    return std::bit_cast<uint64_t>(std::get<3>(a->value)) == std::bit_cast<uint64_t>(std::get<3>(b->value));
  }
  return a->value == b->value;
}

ArrayPartials& PartialCache::for_array(const std::string& name, const dtype::DType& dtype,
                                       const std::optional<layout::FillValue>& fill) {
  auto [it, added] = arrays_.try_emplace(name, ArrayPartials{dtype, fill, {}});
  ArrayPartials& p = it->second;
  if (!added && (!(p.dtype == dtype) || !same_fill(p.fill, fill))) p = ArrayPartials{dtype, fill, {}};
  return p;
}

const ArrayPartials* PartialCache::find(const std::string& name, const dtype::DType& dtype,
                                        const std::optional<layout::FillValue>& fill) const {
  auto it = arrays_.find(name);
  if (it == arrays_.end() || !(it->second.dtype == dtype) || !same_fill(it->second.fill, fill)) return nullptr;
  return &it->second;
}

size_t PartialCache::size() const {
  size_t n = 0;
  for (const auto& [name, p] : arrays_) n += p.chunks.size();
  return n;
}

namespace {

constexpr uint64_t kNoStamp = std::numeric_limits<uint64_t>::max();

// Reads the stamps block that ends `before` (the bytes before the archive)
// into `file`'s entries; nothing when those bytes do not end in its magic.
error::Result<void> read_stamps(std::span<const uint8_t> before, StatsFile& file) {
  using archive::kTrailerSize;
  if (before.size() < kTrailerSize ||
      std::memcmp(before.data() + before.size() - 4, kStampsMagic, 4) != 0) {
    return {};
  }
  const auto bad = [] { return error::fail(error::Error::invalid_footer("invalid stats stamps")); };
  const uint64_t len = platform::load_le<uint64_t>(before.data() + before.size() - kTrailerSize);
  const auto want = platform::checked_mul<uint64_t>(file.arrays.size(), 8);
  if (!want || len != *want || len > before.size() - kTrailerSize) return bad();
  const uint8_t* p = before.data() + (before.size() - kTrailerSize - len);
  for (ArrayStats& a : file.arrays) {
    const uint64_t v = platform::load_le<uint64_t>(p);
    p += 8;
    if (v == kNoStamp) {
      a.stamp.reset();
    } else if (v <= std::numeric_limits<uint32_t>::max()) {
      a.stamp = static_cast<uint32_t>(v);
    } else {
      return bad();
    }
  }
  return {};
}

}  // namespace

error::Result<std::vector<uint8_t>> StatsFile::serialize() const {
  TESSRA_TRY(std::vector<uint8_t> body, archive::write_with_trailer(*this, kStatsMagic));
  if (std::none_of(arrays.begin(), arrays.end(), [](const ArrayStats& a) { return a.stamp.has_value(); })) {
    return body;
  }
  std::vector<uint8_t> out;
  try {
    out.reserve(arrays.size() * 8 + archive::kTrailerSize + body.size());
    const auto put_u64 = [&](uint64_t v) {
      uint8_t b[8];
      platform::store_le<uint64_t>(b, v);
      out.insert(out.end(), b, b + 8);
    };
    for (const ArrayStats& a : arrays) put_u64(a.stamp ? uint64_t{*a.stamp} : kNoStamp);
    put_u64(arrays.size() * 8);
    out.insert(out.end(), kStampsMagic, kStampsMagic + 4);
    out.insert(out.end(), body.begin(), body.end());
  } catch (const std::bad_alloc&) {
    return error::fail(archive::failure());
  }
  return out;
}

error::Result<StatsFile> StatsFile::deserialize(std::span<const uint8_t> data) {
  TESSRA_TRY(std::span<const uint8_t> archive, archive::locate_archive(data, kStatsMagic, kTrailerTexts));
  TESSRA_TRY(StatsFile file, archive::read_archive<StatsFile>(archive));
  TESSRA_TRY_VOID(read_stamps(data.first(static_cast<size_t>(archive.data() - data.data())), file));
  return file;
}

void StatsFile::upsert(ArrayStats stats) {
  for (ArrayStats& a : arrays) {
    if (a.name == stats.name) {
      a = std::move(stats);
      return;
    }
  }
  arrays.push_back(std::move(stats));
}

const ArrayStats* StatsFile::find(std::string_view name) const {
  for (const ArrayStats& a : arrays) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

error::Result<StatsFile> read_stats_file(const storage::Storage& storage) {
  using archive::kTrailerSize;
  TESSRA_TRY(uint64_t size, storage.size());
  if (size < kTrailerSize) {
    return error::fail(error::Error::invalid_footer("stats file too short"));
  }
  TESSRA_TRY(platform::Bytes trailer, storage.read_range(size - kTrailerSize, size));
  if (trailer.size() != kTrailerSize ||
      std::memcmp(trailer.data() + 8, kStatsMagic, 4) != 0) {
    return error::fail(error::Error::invalid_footer(kTrailerTexts.bad_magic));
  }
  uint64_t archive_len = platform::load_le<uint64_t>(trailer.data());
  if (archive_len > size - kTrailerSize) {
    return error::fail(error::Error::invalid_footer(kTrailerTexts.size_exceeds));
  }
  // The 12 bytes before the archive tell whether a stamps block lies there.
  const uint64_t start = size - kTrailerSize - archive_len;
  const uint64_t from = start >= kTrailerSize ? start - kTrailerSize : start;
  TESSRA_TRY(platform::Bytes all, storage.read_range(from, size));
  if (from < start && all.size() == size - from &&
      std::memcmp(all.data() + kTrailerSize - 4, kStampsMagic, 4) == 0) {
    TESSRA_TRY(all, storage.read_range(0, size));
  }
  auto stats = StatsFile::deserialize(all.span());
  if (!stats) return error::fail(storage::name_object(std::move(stats).error(), storage));
  return stats;
}

}  // namespace tessra::stats
