// The footer at the end of every array-file object: the archived block table
// and array records of one delta, followed by a 12-byte trailer (archive
// length as u64 LE, then "TQMX").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessra/src/block.hpp"
#include "tessra/src/error.hpp"
#include "tessra/src/layout.hpp"

namespace tessra::footer {

inline constexpr uint32_t kFooterVersion = 4;
inline constexpr char kFooterMagic[] = "TQMX";

struct Footer {
  uint32_t version = kFooterVersion;
  std::vector<block::BlockMeta> blocks;
  std::vector<layout::ArrayMeta> arrays;
  std::vector<std::string> attribute_keys;
  std::vector<layout::AttributeValue> attribute_values;
  uint32_t delta_id = 0;
  std::string base_path;

  // The archive, its length as u64 LE, then "TQMX".
  error::Result<std::vector<uint8_t>> serialize() const;
  // Reads the footer that ends `data` (archive then trailer); bytes before
  // the archive are ignored.
  static error::Result<Footer> deserialize(std::span<const uint8_t> data);

  friend bool operator==(const Footer&, const Footer&) = default;
};

}  // namespace tessra::footer
