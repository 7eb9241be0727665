// Per-array statistics (row count, null count, minimum, maximum): the chunk
// statistics computed from raw chunk payloads, and the statistics sidecar that
// keeps them, an archive followed by its length as u64 LE and "ARST", with the
// entries' stamps before it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessra/src/dtype.hpp"
#include "tessra/src/error.hpp"
#include "tessra/src/layout.hpp"
#include "tessra/src/timestamp.hpp"

namespace tessra::storage {
class Storage;
}

namespace tessra::stats {

inline constexpr char kStatsMagic[] = "ARST";
// Ends the stamps block that lies right before the archive.
inline constexpr char kStampsMagic[] = "ARSN";

// A minimum or maximum. The variant index is the stored tag.
struct StatValue {
  enum class Kind : uint8_t { Int = 0, UInt = 1, Float = 2, Bytes = 3, Timestamp = 4 };
  using Value =
      std::variant<int64_t, uint64_t, double, std::vector<uint8_t>, timestamp::TimestampNs>;

  Value value;

  static StatValue Int(int64_t v) { return {Value(std::in_place_index<0>, v)}; }
  static StatValue UInt(uint64_t v) { return {Value(std::in_place_index<1>, v)}; }
  static StatValue Float(double v) { return {Value(std::in_place_index<2>, v)}; }
  static StatValue Bytes(std::vector<uint8_t> v) {
    return {Value(std::in_place_index<3>, std::move(v))};
  }
  static StatValue Bytes(std::string_view s) {
    return Bytes(std::vector<uint8_t>(s.begin(), s.end()));
  }
  static StatValue Timestamp(int64_t ns) {
    return {Value(std::in_place_index<4>, timestamp::TimestampNs(ns))};
  }

  Kind kind() const { return static_cast<Kind>(value.index()); }

  // Same variant and same value; floats compare by bit pattern, so a NaN
  // equals itself and -0.0 differs from +0.0.
  friend bool operator==(const StatValue& a, const StatValue& b);
};

// The order of a variant: signed for Int and Timestamp, unsigned for UInt, the
// IEEE 754 total order for Float, bytewise for Bytes. Values of different
// variants are unordered.
std::partial_ordering compare(const StatValue& a, const StatValue& b);

// The statistics of one array as kept in the sidecar.
struct ArrayStats {
  std::string name;
  std::optional<StatValue> min;
  std::optional<StatValue> max;
  uint64_t null_count = 0;
  uint64_t row_count = 0;
  // The state described: the number of the newest layer holding a record of
  // the name when these were computed (a sidecar's number, or the number the
  // base records). None in files written without stamps.
  std::optional<uint32_t> stamp = std::nullopt;

  friend bool operator==(const ArrayStats&, const ArrayStats&) = default;
};

// The statistics sidecar: one ArrayStats per array, in upsert order.
struct StatsFile {
  std::vector<ArrayStats> arrays;

  // When any entry is stamped, the stamps block: one u64 LE per entry (its
  // stamp, or 2^64 - 1 for none), the block's length as u64 LE and "ARSN".
  // Then the archive, its length as u64 LE, then "ARST". Readers that know no
  // stamps read the archive alone.
  error::Result<std::vector<uint8_t>> serialize() const;
  // Reads the statistics that end `data` (archive then trailer), and the
  // stamps when the bytes before the archive end in "ARSN" (a malformed
  // stamps block fails); other bytes before the archive are ignored.
  static error::Result<StatsFile> deserialize(std::span<const uint8_t> data);
  // Replaces the first entry of the same name in place, else appends.
  void upsert(ArrayStats stats);
  // The first entry of that name, if any.
  const ArrayStats* find(std::string_view name) const;

  friend bool operator==(const StatsFile&, const StatsFile&) = default;
};

// Reads and decodes the sidecar object behind `storage`: its size, its
// trailer, then the archive with the trailer and the 12 bytes before it (the
// whole object when they end a stamps block). Storage errors pass unchanged.
error::Result<StatsFile> read_stats_file(const storage::Storage& storage);

// The statistics of one chunk.
struct PartialStats {
  std::optional<StatValue> min;
  std::optional<StatValue> max;
  uint64_t null_count = 0;
  uint64_t row_count = 0;

  friend bool operator==(const PartialStats&, const PartialStats&) = default;
};

// Statistics of one raw, uncompressed chunk payload of element type `dtype`.
// Elements equal to `fill` are null and take no part in min and max; a fill
// of another kind than the element type is converted as reads convert it for
// cells never written (array::fill_element), except for text. Never
// fails; a String or Binary chunk whose offset table is malformed yields empty
// statistics and is never read outside `bytes`.
PartialStats compute_chunk_partial(std::span<const uint8_t> bytes, const dtype::DType& dtype,
                                   const std::optional<layout::FillValue>& fill);

// Folds one chunk's statistics into `stats`: counts add (saturating), the
// smaller minimum and the larger maximum are kept. A partial value whose
// variant differs from the one `stats` holds is dropped.
void merge_partial(ArrayStats& stats, std::optional<StatValue> min, std::optional<StatValue> max,
                   uint64_t null_count, uint64_t row_count);
inline void merge_partial(ArrayStats& stats, PartialStats partial) {
  merge_partial(stats, std::move(partial.min), std::move(partial.max), partial.null_count,
                partial.row_count);
}

// Chunk statistics kept by an array file handle between flushes, so a flush
// scans only the chunks it has not seen. A chunk is named by where its entry
// lies: layer position in the handle, record position in that layer's footer
// and entry position in the record. Layers are immutable, so a key names the
// same bytes for as long as the handle's layer positions hold (compaction
// renumbers them and starts over); the partials of one array hold for one
// element type and fill value.
struct ChunkKey {
  size_t layer = 0;
  size_t record = 0;
  size_t entry = 0;

  friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
};

struct ChunkKeyHash {
  size_t operator()(const ChunkKey& k) const noexcept {
    size_t h = k.layer;
    h = h * 0x9E3779B97F4A7C15ull + k.record;
    h = h * 0x9E3779B97F4A7C15ull + k.entry;
    return h ^ (h >> 29);
  }
};

// Whether two fill values are the same; floats compare by bits.
bool same_fill(const std::optional<layout::FillValue>& a, const std::optional<layout::FillValue>& b);

struct ArrayPartials {
  dtype::DType dtype;
  std::optional<layout::FillValue> fill;
  std::unordered_map<ChunkKey, PartialStats, ChunkKeyHash> chunks;
};

class PartialCache {
 public:
  // The partials of `name`, emptied first when they were computed for another
  // element type or fill value (fills compare by bits).
  ArrayPartials& for_array(const std::string& name, const dtype::DType& dtype,
                           const std::optional<layout::FillValue>& fill);
  // The partials of `name` if they were computed for this element type and
  // fill value; none otherwise.
  const ArrayPartials* find(const std::string& name, const dtype::DType& dtype,
                            const std::optional<layout::FillValue>& fill) const;
  void erase(const std::string& name) { arrays_.erase(name); }
  void clear() { arrays_.clear(); }
  // Partials held over all arrays.
  size_t size() const;

 private:
  std::unordered_map<std::string, ArrayPartials> arrays_;
};

}  // namespace tessra::stats
