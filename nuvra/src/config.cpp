/*
 * Maps codec and metadata-format enumerations to their variant names; codec_from_name reverses
 * codec_name for the three codecs.
 */
#include "nuvra/src/config.hpp"

namespace nuvra::config {

std::string_view codec_name(Codec c) {
  switch (c) {
    case Codec::Zstd: return "Zstd";
    case Codec::Lz4: return "Lz4";
    case Codec::Uncompressed: return "Uncompressed";
  }
  // Only a value outside the enumeration gets here; it is named "Zstd".
  return "Zstd";
}

std::optional<Codec> codec_from_name(std::string_view name) {
  if (name == "Zstd") return Codec::Zstd;
  if (name == "Lz4") return Codec::Lz4;
  if (name == "Uncompressed") return Codec::Uncompressed;
  return std::nullopt;
}

std::string_view meta_format_name(MetaFormat f) {
  // Any value other than Json is named "MsgPack".
  return f == MetaFormat::Json ? "Json" : "MsgPack";
}

}  // namespace nuvra::config
