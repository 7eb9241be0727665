// Records describing what one delta of an array file holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessra/src/dtype.hpp"
#include "tessra/src/timestamp.hpp"

namespace tessra::layout {

// Where one chunk written in a delta lies inside that delta's blocks.
struct ChunkEntry {
  std::vector<uint32_t> coords;
  uint32_t block_id = 0;
  uint32_t offset = 0;  // inside the decompressed block
  uint32_t len = 0;

  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

struct ArrayLayout {
  std::vector<uint32_t> shape;
  std::vector<std::string> dim_names;
  std::vector<uint32_t> chunk_shape;
  std::vector<ChunkEntry> chunks;

  friend bool operator==(const ArrayLayout&, const ArrayLayout&) = default;
};

// The fill value recorded for an array. The variant index is the stored tag.
struct FillValue {
  enum class Kind : uint8_t { Bool = 0, Int = 1, UInt = 2, Float = 3, String = 4, Timestamp = 5 };
  using Value = std::variant<bool, int64_t, uint64_t, double, std::string, timestamp::TimestampNs>;

  Value value;

  static FillValue Bool(bool v) { return {Value(std::in_place_index<0>, v)}; }
  static FillValue Int(int64_t v) { return {Value(std::in_place_index<1>, v)}; }
  static FillValue UInt(uint64_t v) { return {Value(std::in_place_index<2>, v)}; }
  static FillValue Float(double v) { return {Value(std::in_place_index<3>, v)}; }
  static FillValue String(std::string v) { return {Value(std::in_place_index<4>, std::move(v))}; }
  static FillValue Timestamp(int64_t ns) {
    return {Value(std::in_place_index<5>, timestamp::TimestampNs(ns))};
  }

  Kind kind() const { return static_cast<Kind>(value.index()); }

  friend bool operator==(const FillValue&, const FillValue&) = default;
};

// A typed attribute value; the variant index is the stored tag.
using AttributeValue = std::variant<bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                                    uint32_t, uint64_t, float, double, std::string>;

// Per-array attribute index pairs. Records are created with Pairs16 and no pairs.
struct Attributes {
  enum class Kind : uint8_t { Pairs16 = 0, Pairs32 = 1, Pairs64 = 2 };
  using Pairs = std::variant<std::vector<std::pair<uint16_t, uint16_t>>,
                             std::vector<std::pair<uint32_t, uint32_t>>,
                             std::vector<std::pair<uint64_t, uint64_t>>>;

  Pairs pairs;

  Kind kind() const { return static_cast<Kind>(pairs.index()); }

  friend bool operator==(const Attributes&, const Attributes&) = default;
};

// One array's record inside one delta. `deleted` marks a tombstone.
struct ArrayMeta {
  std::string name;
  dtype::DType dtype;
  ArrayLayout layout;
  std::optional<FillValue> fill_value;
  bool deleted = false;
  Attributes attributes;

  // A deep copy that shares nothing with this record.
  ArrayMeta clone() const { return *this; }

  friend bool operator==(const ArrayMeta&, const ArrayMeta&) = default;
};

}  // namespace tessra::layout
