// MessagePack writer and streaming reader of the store metadata.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nuvra/src/meta.hpp"
#include "nuvra/src/wire.hpp"

namespace nuvra::msgpack {

// Appends the record: records as maps keyed by field name; every header,
// integer and string in its shortest form; floats as float 64.
void write_store_meta(const meta::StoreMeta& meta, std::vector<uint8_t>& out);

// The same bytes in pieces that do not depend on each other: the head (up to
// and with the header of the "datasets" map) and each dataset's entry (its
// name and its record), one after the other.
void write_head(const meta::StoreMeta& meta, std::vector<uint8_t>& out);
void write_dataset(std::string_view name, const meta::DatasetMeta& dataset, std::vector<uint8_t>& out);

// Reads one StoreMeta from the start of the bytes; later bytes are ignored.
wire::DR<meta::StoreMeta> read_store_meta(std::span<const uint8_t> bytes);

}  // namespace nuvra::msgpack
