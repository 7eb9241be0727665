// Codec and metadata-format enumerations of a store.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nuvra::config {

// A compression: the codec of array data, or the framing of the metadata file.
enum class Codec : uint8_t { Zstd = 0, Lz4 = 1, Uncompressed = 2 };

// The variant name: "Zstd", "Lz4", "Uncompressed".
std::string_view codec_name(Codec c);
// The codec of an exact variant name.
std::optional<Codec> codec_from_name(std::string_view name);

// The encoding of the metadata file.
enum class MetaFormat : uint8_t { Json = 0, MsgPack = 1 };

// "Json" or "MsgPack".
std::string_view meta_format_name(MetaFormat f);

}  // namespace nuvra::config
