// MessagePack writer and streaming reader of the store metadata.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nuvra/src/meta.hpp"
#include "nuvra/src/wire.hpp"

namespace nuvra::msgpack {

// Records as maps keyed by field name; every header, integer and string in
// its shortest form; floats as float 64.
std::vector<uint8_t> write_store_meta(const meta::StoreMeta& meta);

// Reads one StoreMeta from the start of the bytes; later bytes are ignored.
wire::DR<meta::StoreMeta> read_store_meta(std::span<const uint8_t> bytes);

}  // namespace nuvra::msgpack
