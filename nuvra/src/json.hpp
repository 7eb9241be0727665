// Pretty JSON writer and streaming JSON reader of the store metadata.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "nuvra/src/meta.hpp"
#include "nuvra/src/wire.hpp"

namespace nuvra::json {

// The pretty text (two-space indent, no final newline). Fails only for a
// non-finite float attribute, which has no JSON number.
std::expected<std::string, std::string> write_store_meta(const meta::StoreMeta& meta);

// Reads one StoreMeta; only whitespace may follow. Errors carry line and column.
wire::DR<meta::StoreMeta> read_store_meta(std::span<const uint8_t> bytes);

}  // namespace nuvra::json
