// Pretty JSON writer and streaming JSON reader of the store metadata.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nuvra/src/meta.hpp"
#include "nuvra/src/wire.hpp"

namespace nuvra::json {

// Appends the pretty text (two-space indent, no final newline). Fails only
// for a non-finite float attribute, which has no JSON number.
std::expected<void, std::string> write_store_meta(const meta::StoreMeta& meta, std::vector<uint8_t>& out);

// The same text in pieces that do not depend on each other, so that the text
// of an unchanged dataset can be kept and reused: the head (up to the opening
// brace of "datasets"), each dataset's entry as it stands in the document
// (from the line break before its name to its closing brace), a separator
// between two entries, and the tail after the last one.
void write_head(const meta::StoreMeta& meta, std::vector<uint8_t>& out);
std::expected<void, std::string> write_dataset(std::string_view name, const meta::DatasetMeta& dataset,
                                               std::vector<uint8_t>& out);
void write_separator(std::vector<uint8_t>& out);
void write_tail(size_t datasets, std::vector<uint8_t>& out);

// Reads one StoreMeta; only whitespace may follow. Errors carry line and column.
wire::DR<meta::StoreMeta> read_store_meta(std::span<const uint8_t> bytes);

}  // namespace nuvra::json
