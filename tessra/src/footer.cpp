/*
 * Encodes a Footer and the records it holds into fixed-size archive records, and decodes them
 * back. Each Archived specialization gives a record size and alignment. Its write_deps stores
 * out-of-line data (strings, vectors, nested dtype records) and returns where that data went. Its
 * write fills the record's fields at fixed offsets using those references. Its read loads the
 * fields from a Reader position and returns false on any tag or nested read it rejects. write_deps
 * must run before write for the same value, because write only places references to what
 * write_deps stored. Footer::serialize and Footer::deserialize wrap the root record in the
 * magic-tagged trailer and check the version.
 */
#include "tessra/src/footer.hpp"

#include "tessra/src/archive.hpp"

namespace tessra::archive {

using dtype::DType;
using dtype::Tag;

// BlockMeta: block_id u32 @0, offset @8, stored_len @16, raw_len @24,
// codec option tag @32, codec string @40.
template <>
struct Archived<block::BlockMeta> {
  // The codec string field at 40 is 16 bytes wide, like every string field here, so the record
  // ends at 56.
  static constexpr size_t kSize = 56;
  static constexpr size_t kAlign = 8;
  using Deps = StrRef;
  static Deps write_deps(Writer& w, const block::BlockMeta& b) {
    // Only a present codec stores string data; an absent one yields an empty StrRef that write
    // never uses.
    return b.codec ? w.write_string_deps(*b.codec) : StrRef{};
  }
  static void write(RecordOut out, const block::BlockMeta& b, const Deps& d) {
    out.put<uint32_t>(0, b.block_id);
    out.put<uint64_t>(8, b.offset);
    out.put<uint64_t>(16, b.stored_len);
    out.put<uint64_t>(24, b.raw_len);
    // The option tag at 32 is set to 1 only when a codec is present, and the string field follows
    // it at 40.
    if (b.codec) {
      out.put<uint8_t>(32, 1);
      out.put_string(40, *b.codec, d);
    }
  }
  static bool read(Reader& r, size_t pos, block::BlockMeta& b) {
    b.block_id = r.load<uint32_t>(pos);
    b.offset = r.load<uint64_t>(pos + 8);
    b.stored_len = r.load<uint64_t>(pos + 16);
    b.raw_len = r.load<uint64_t>(pos + 24);
    uint8_t tag = r.load<uint8_t>(pos + 32);
    // Only 0 (no codec) and 1 (codec string at 40) are accepted; any other tag byte fails the
    // whole read.
    if (tag > 1) return false;
    if (tag == 1) {
      std::string s;
      if (!r.read_string(pos + 40, s)) return false;
      b.codec = std::move(s);
    } else {
      b.codec.reset();
    }
    return true;
  }
};

// ChunkEntry: coords vector @0, block_id @16, offset @20, len @24.
template <>
struct Archived<layout::ChunkEntry> {
  // The 16-byte coords vector field is followed by three u32 fields ending at 28, and the record
  // is padded to 32 to keep 8-byte alignment.
  static constexpr size_t kSize = 32;
  static constexpr size_t kAlign = 8;
  using Deps = VecRef;
  static Deps write_deps(Writer& w, const layout::ChunkEntry& c) { return w.write_vector(c.coords); }
  static void write(RecordOut out, const layout::ChunkEntry& c, const Deps& d) {
    out.put_vector(0, d);
    out.put<uint32_t>(16, c.block_id);
    out.put<uint32_t>(20, c.offset);
    out.put<uint32_t>(24, c.len);
  }
  static bool read(Reader& r, size_t pos, layout::ChunkEntry& c) {
    // The vector is read first; if its reference is rejected, the three scalar fields keep their
    // previous values.
    if (!r.read_vector(pos, c.coords)) return false;
    c.block_id = r.load<uint32_t>(pos + 16);
    c.offset = r.load<uint32_t>(pos + 20);
    c.len = r.load<uint32_t>(pos + 24);
    return true;
  }
};

// AttributeValue: tag @0, payload at its natural alignment after the tag.
template <>
struct Archived<layout::AttributeValue> {
  // The largest payload is the 16-byte string field at 8, so 24 bytes hold every alternative.
  static constexpr size_t kSize = 24;
  static constexpr size_t kAlign = 8;
  using Deps = StrRef;
  static Deps write_deps(Writer& w, const layout::AttributeValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return w.write_string_deps(*s);
    return {};
  }
  static void write(RecordOut out, const layout::AttributeValue& v, const Deps& d) {
    // The tag is the variant index, so the order of AttributeValue's alternatives is part of the
    // stored format: bool is 0 and std::string is 11.
    out.put<uint8_t>(0, static_cast<uint8_t>(v.index()));
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out.put_string(8, x, d);
          } else if constexpr (std::is_same_v<T, bool>) {
            out.put_bool(1, x);
          } else {
            out.put<T>(sizeof(T), x);  // i8/u8 @1, 16-bit @2, 32-bit @4, 64-bit @8
          }
        },
        v);
  }
  template <size_t I>
  static bool read_alt(Reader& r, size_t pos, layout::AttributeValue& out) {
    using T = std::variant_alternative_t<I, layout::AttributeValue>;
    if constexpr (std::is_same_v<T, std::string>) {
      std::string s;
      if (!r.read_string(pos + 8, s)) return false;
      // The string is read into a local first, so out keeps its previous alternative if the read
      // fails.
      out.emplace<I>(std::move(s));
    } else if constexpr (std::is_same_v<T, bool>) {
      bool b = false;
      if (!r.read_bool(pos + 1, b)) return false;
      out.emplace<I>(b);
    } else {
      // Numeric alternatives are read from the same sizeof(T) offset that write used, which keeps
      // each payload naturally aligned inside the 8-aligned record.
      out.emplace<I>(r.load<T>(pos + sizeof(T)));
    }
    return true;
  }
  static bool read(Reader& r, size_t pos, layout::AttributeValue& out) {
    uint8_t tag = r.load<uint8_t>(pos);
    // There is one read_alt instantiation per alternative, and dispatch picks the one whose index
    // equals the stored tag.
    return dispatch(r, pos, out, tag, std::make_index_sequence<std::variant_size_v<layout::AttributeValue>>{});
  }
  template <size_t... I>
  static bool dispatch(Reader& r, size_t pos, layout::AttributeValue& out, uint8_t tag,
                       std::index_sequence<I...>) {
    bool ok = false;
    // The fold stops at the first index equal to tag and runs only that read_alt; for example, tag
    // 11 reads a string at pos + 8. A tag of 12 or more matches no index, so matched stays false
    // and the read fails.
    bool matched = ((tag == I ? (ok = read_alt<I>(r, pos, out), true) : false) || ...);
    return matched && ok;
  }
};

namespace {

// Each dtype record is 24 bytes: tag byte at 0, child reference at 8, fixed list size at 16. This
// is the same layout ArrayMeta holds inline at offset 16.
constexpr size_t kDTypeSize = 24;

// Stores the list levels below the outermost one, innermost first (the leaf
// record, then each level pointing back at the previous record). Returns the
// position of the record the outermost level points at.
size_t write_dtype_deps(Writer& w, const DType& d) {
  // A non-list type needs no out-of-line records; the 0 returned is never written, because
  // write_dtype stops before the child field for non-lists.
  if (!d.is_list()) return 0;
  // Every nested record is aligned to 8, which matches the alignment read_dtype asks for when
  // claiming it.
  w.pad(8);
  size_t prev = w.grow(kDTypeSize);
  // The leaf record gets only its tag byte; no child or size is written for it.
  w.at(prev)[0] = static_cast<uint8_t>(d.leaf());
  // With depth 1 the loop runs zero times and the outermost level points straight at the leaf.
  // With depth 3, two level records are added, each referring to the one written before it.
  for (size_t i = 0; i + 1 < d.depth(); ++i) {
    w.pad(8);
    size_t cur = w.grow(kDTypeSize);
    RecordOut out(w.at(cur), cur);
    out.put<uint8_t>(0, static_cast<uint8_t>(d.level_tag(i)));
    // The child reference at 8 is resolved by read_dtype from its own field position p + 8, which
    // is why RecordOut is given this record's position cur.
    out.put_rel(8, 8, prev);
    if (d.level_tag(i) == Tag::FixedSizeList) out.put<uint32_t>(16, d.level_size(i));
    prev = cur;
  }
  return prev;
}

// Fills the inline outermost level; child must be the position write_dtype_deps returned for the
// same DType.
void write_dtype(RecordOut out, const DType& d, size_t child) {
  out.put<uint8_t>(0, static_cast<uint8_t>(d.tag()));
  if (!d.is_list()) return;
  out.put_rel(8, 8, child);
  if (d.tag() == Tag::FixedSizeList) out.put<uint32_t>(16, d.size());
}

// Follows the chain of boxed children iteratively, so a long crafted chain
// cannot exhaust the stack. Each child is a claim nested in its parent's.
bool read_dtype(Reader& r, size_t pos, DType& out) {
  struct Level {
    Tag tag;
    uint32_t size;
  };
  std::vector<Level> levels;  // outermost first
  // The upper bound is narrowed while walking the chain and restored afterwards, so the caller's
  // later reads see the original bound.
  const size_t saved_upper = r.upper();
  size_t first_end = 0;
  size_t p = pos;
  for (;;) {
    uint8_t raw = r.load<uint8_t>(p);
    // Tag bytes above 15 are rejected before the cast, so no out-of-range Tag value is built.
    if (raw > 15) return false;
    Tag tag = static_cast<Tag>(raw);
    if (!dtype::is_list_tag(tag)) {
      DType d(tag);
      // Levels were collected outermost first, so wrapping from the back rebuilds the type from
      // the inside out: levels [List, FixedSizeList 4] over Int give list(fixed_size_list(Int,
      // 4)).
      for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        d = it->tag == Tag::List ? DType::list(std::move(d))
                                 : DType::fixed_size_list(std::move(d), it->size);
      }
      out = std::move(d);
      break;
    }
    Claim c;
    // The child must be one 24-byte record aligned to 8 at the relative offset stored at p + 8; a
    // reference the reader refuses ends the read with false.
    if (!r.claim(p + 8, r.load<int64_t>(p + 8), 1, kDTypeSize, 8, c)) return false;
    if (levels.empty()) first_end = c.end;
    levels.push_back(Level{tag, tag == Tag::FixedSizeList ? r.load<uint32_t>(p + 16) : 0});
    // The next level's claim is made with the upper bound lowered to this child's start, so each
    // later level is bounded by the one before it.
    r.set_upper(c.start);
    p = c.start;
  }
  r.set_upper(saved_upper);
  if (!levels.empty()) r.set_lower(first_end);
  return true;
}

// Optional FillValue: option tag @0, variant tag @8, bool @9, 8-byte payload
// or string field @16.
constexpr size_t kFill = 104;

// Only a String fill value has out-of-line data; every other kind, and a missing fill value,
// yields an empty StrRef.
StrRef write_fill_deps(Writer& w, const std::optional<layout::FillValue>& f) {
  if (f && f->kind() == layout::FillValue::Kind::String) {
    return w.write_string_deps(std::get<std::string>(f->value));
  }
  return {};
}

void write_fill(RecordOut out, const std::optional<layout::FillValue>& f, StrRef d) {
  if (!f) return;
  out.put<uint8_t>(0, 1);
  // The variant tag is FillValue's index, which matches both FillValue::Kind and read_fill's cases
  // 0 to 5.
  out.put<uint8_t>(8, static_cast<uint8_t>(f->value.index()));
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.put_bool(9, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.put_string(16, x, d);
        } else if constexpr (std::is_same_v<T, timestamp::TimestampNs>) {
          // A timestamp is stored as its raw nanosecond count, in the same int64 slot that Int
          // uses; only the tag at 8 tells them apart.
          out.put<int64_t>(16, x.ns);
        } else {
          out.put<T>(16, x);
        }
      },
      f->value);
}

bool read_fill(Reader& r, size_t pos, std::optional<layout::FillValue>& out) {
  uint8_t opt = r.load<uint8_t>(pos);
  // Option byte 0 means no fill value, and anything above 1 is rejected.
  if (opt > 1) return false;
  if (opt == 0) {
    out.reset();
    return true;
  }
  switch (r.load<uint8_t>(pos + 8)) {
    case 0: {
      bool b = false;
      if (!r.read_bool(pos + 9, b)) return false;
      out = layout::FillValue::Bool(b);
      return true;
    }
    case 1: out = layout::FillValue::Int(r.load<int64_t>(pos + 16)); return true;
    case 2: out = layout::FillValue::UInt(r.load<uint64_t>(pos + 16)); return true;
    case 3: out = layout::FillValue::Float(r.load<double>(pos + 16)); return true;
    case 4: {
      std::string s;
      if (!r.read_string(pos + 16, s)) return false;
      out = layout::FillValue::String(std::move(s));
      return true;
    }
    case 5: out = layout::FillValue::Timestamp(r.load<int64_t>(pos + 16)); return true;
    // Tags 6 and above name no FillValue alternative and fail the read.
    default: return false;
  }
}

// Attributes: tag @0, pair vector @8.
constexpr size_t kAttrs = 144;

// Writes the pairs in whichever width the variant currently holds; the width itself goes into the
// tag byte written by ArrayMeta's write.
VecRef write_attrs_deps(Writer& w, const layout::Attributes& a) {
  return std::visit([&](const auto& pairs) { return w.write_vector(pairs); }, a.pairs);
}

bool read_attrs(Reader& r, size_t pos, layout::Attributes& out) {
  // The tag picks the pair width: 0 for 16-bit, 1 for 32-bit, 2 for 64-bit. emplace replaces
  // whatever out held with an empty vector of that width before the vector is read.
  switch (r.load<uint8_t>(pos)) {
    case 0: return r.read_vector(pos + 8, out.pairs.emplace<0>());
    case 1: return r.read_vector(pos + 8, out.pairs.emplace<1>());
    case 2: return r.read_vector(pos + 8, out.pairs.emplace<2>());
    default: return false;
  }
}

}  // namespace

// ArrayMeta: name @0, dtype @16, layout @40 (shape, dim_names, chunk_shape,
// chunks), fill_value @104, deleted @136, attributes @144.
template <>
struct Archived<layout::ArrayMeta> {
  // The attributes tag at 144 and its 16-byte pair vector at 152 end the record at 168.
  static constexpr size_t kSize = 168;
  static constexpr size_t kAlign = 8;
  struct Deps {
    StrRef name;
    size_t dtype_child = 0;
    VecRef shape, dim_names, chunk_shape, chunks;
    StrRef fill;
    VecRef pairs;
  };
  // Stores every out-of-line part before the record itself; write uses only the references
  // returned here.
  static Deps write_deps(Writer& w, const layout::ArrayMeta& a) {
    Deps d;
    d.name = w.write_string_deps(a.name);
    d.dtype_child = write_dtype_deps(w, a.dtype);
    d.shape = w.write_vector(a.layout.shape);
    d.dim_names = w.write_vector(a.layout.dim_names);
    d.chunk_shape = w.write_vector(a.layout.chunk_shape);
    d.chunks = w.write_vector(a.layout.chunks);
    d.fill = write_fill_deps(w, a.fill_value);
    d.pairs = write_attrs_deps(w, a.attributes);
    return d;
  }
  static void write(RecordOut out, const layout::ArrayMeta& a, const Deps& d) {
    out.put_string(0, a.name, d.name);
    // The dtype's outermost level is written inline in bytes 16 to 40, while deeper levels live in
    // the records write_dtype_deps stored.
    write_dtype(out.at(16), a.dtype, d.dtype_child);
    out.put_vector(40, d.shape);
    out.put_vector(56, d.dim_names);
    out.put_vector(72, d.chunk_shape);
    out.put_vector(88, d.chunks);
    write_fill(out.at(kFill), a.fill_value, d.fill);
    out.put_bool(136, a.deleted);
    out.put<uint8_t>(kAttrs, static_cast<uint8_t>(a.attributes.pairs.index()));
    out.put_vector(kAttrs + 8, d.pairs);
  }
  static bool read(Reader& r, size_t pos, layout::ArrayMeta& a) {
    // Fields are read in record order, and the chain stops at the first failure, leaving a partly
    // filled ArrayMeta behind.
    return r.read_string(pos, a.name) && read_dtype(r, pos + 16, a.dtype) &&
           r.read_vector(pos + 40, a.layout.shape) && r.read_vector(pos + 56, a.layout.dim_names) &&
           r.read_vector(pos + 72, a.layout.chunk_shape) && r.read_vector(pos + 88, a.layout.chunks) &&
           read_fill(r, pos + kFill, a.fill_value) && r.read_bool(pos + 136, a.deleted) &&
           read_attrs(r, pos + kAttrs, a.attributes);
  }
};

// Footer root: version @0, blocks @8, arrays @24, attribute_keys @40,
// attribute_values @56, delta_id @72, base_path @80.
template <>
struct Archived<footer::Footer> {
  // The base_path string field at 80 is the last field, ending the record at 96.
  static constexpr size_t kSize = 96;
  static constexpr size_t kAlign = 8;
  struct Deps {
    VecRef blocks, arrays, keys, values;
    StrRef base_path;
  };
  static Deps write_deps(Writer& w, const footer::Footer& f) {
    Deps d;
    d.blocks = w.write_vector(f.blocks);
    d.arrays = w.write_vector(f.arrays);
    d.keys = w.write_vector(f.attribute_keys);
    d.values = w.write_vector(f.attribute_values);
    d.base_path = w.write_string_deps(f.base_path);
    return d;
  }
  static void write(RecordOut out, const footer::Footer& f, const Deps& d) {
    out.put<uint32_t>(0, f.version);
    out.put_vector(8, d.blocks);
    out.put_vector(24, d.arrays);
    out.put_vector(40, d.keys);
    out.put_vector(56, d.values);
    out.put<uint32_t>(72, f.delta_id);
    out.put_string(80, f.base_path, d.base_path);
  }
  static bool read(Reader& r, size_t pos, footer::Footer& f) {
    // The scalar fields are loaded first, so version and delta_id are set even if a later vector
    // or string read fails.
    f.version = r.load<uint32_t>(pos);
    f.delta_id = r.load<uint32_t>(pos + 72);
    return r.read_vector(pos + 8, f.blocks) && r.read_vector(pos + 24, f.arrays) &&
           r.read_vector(pos + 40, f.attribute_keys) && r.read_vector(pos + 56, f.attribute_values) &&
           r.read_string(pos + 80, f.base_path);
  }
};

}  // namespace tessra::archive

namespace tessra::footer {

namespace {
// Error texts for the three trailer failures: too few bytes, wrong magic, and a stored size larger
// than the data.
constexpr archive::TrailerTexts kTexts{
    "data too short for trailer",
    "invalid magic bytes",
    "footer_size exceeds available data",
};
}  // namespace

error::Result<std::vector<uint8_t>> Footer::serialize() const {
  return archive::write_with_trailer(*this, kFooterMagic);
}

error::Result<Footer> Footer::deserialize(std::span<const uint8_t> data) {
  TESSRA_TRY(Footer f, archive::read_with_trailer<Footer>(data, kFooterMagic, kTexts));
  // Only the exact current version is accepted; a footer storing version 3 fails with "unsupported
  // footer version 3, expected 4" even though it decoded.
  if (f.version != kFooterVersion) {
    return error::fail(error::Error::invalid_footer("unsupported footer version " +
                                                    std::to_string(f.version) + ", expected " +
                                                    std::to_string(kFooterVersion)));
  }
  return f;
}

}  // namespace tessra::footer
