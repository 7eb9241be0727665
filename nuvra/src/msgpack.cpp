/*
 * Writes and reads the store metadata record as MessagePack. On the writing side, write_head emits
 * the top map (version, codec name and the header of the datasets map) and write_dataset appends
 * one dataset entry, so write_store_meta is exactly their concatenation and a caller may assemble
 * the same bytes from entries written apart. On the reading side, a Reader decodes a byte span
 * with a cursor and a nesting budget: head() reads one marker and its fixed payload, and the typed
 * readers built on it accept each record as a map of named or indexed fields, an array of fields
 * in order, or a bin value whose bytes are the elements. Values whose kind is not known in advance
 * (attribute values, and dtype args met before their type) go first through a generic Content
 * tree. Failures come back as wire::DR errors worded by the wire helpers.
 */
#include "nuvra/src/msgpack.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

namespace nuvra::msgpack {

using schema::ArraySchema;
using schema::Attr;
using tessra::dtype::DType;
using wire::Content;
using wire::derr;
using wire::DR;

// ---------------------------------------------------------------- writer

namespace {

// Appends to one byte buffer.
class Writer {
 public:
  // Holds a reference to `out`, which must outlive the Writer; every method only appends.
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  // Picks the shortest unsigned form. 0..127 is the positive fixint byte itself; e.g. 200 becomes
  // 0xcc followed by the one byte 0xc8, and 300 becomes 0xcd followed by 0x01 0x2c.
  void uint(uint64_t v) {
    if (v < 128) {
      byte(static_cast<uint8_t>(v));
    } else if (v < 256) {
      byte(0xcc), be(v, 1);
    } else if (v < 65536) {
      byte(0xcd), be(v, 2);
    } else if (v < 4294967296ULL) {
      byte(0xce), be(v, 4);
    } else {
      byte(0xcf), be(v, 8);
    }
  }
  void sint(int64_t v) {
    // Non-negative values are written as unsigned, so the reader sees UInt for them;
    // unsigned_number accepts either integer kind.
    if (v >= 0) return uint(static_cast<uint64_t>(v));
    // -32..-1 fit the negative fixint byte, which is the low byte of the two's complement; e.g. -5
    // gives 0xfb.
    if (v >= -32) {
      byte(static_cast<uint8_t>(v));
    } else if (v >= -128) {
      // be() keeps only the low bytes of the two's complement, which is the signed big-endian
      // value of that width; e.g. -200 gives 0xd1 0xff 0x38.
      byte(0xd0), be(static_cast<uint64_t>(v), 1);
    } else if (v >= -32768) {
      byte(0xd1), be(static_cast<uint64_t>(v), 2);
    } else if (v >= INT32_MIN) {
      byte(0xd2), be(static_cast<uint64_t>(v), 4);
    } else {
      byte(0xd3), be(static_cast<uint64_t>(v), 8);
    }
  }
  // Always the 8-byte form, even when a 4-byte float would hold the value exactly; the reader
  // widens 4-byte floats to double anyway.
  void f64(double v) { byte(0xcb), be(std::bit_cast<uint64_t>(v), 8); }
  void boolean(bool b) { byte(b ? 0xc3 : 0xc2); }
  void str(std::string_view s) {
    size_t n = s.size();
    // Lengths below 32 are packed into the marker byte; e.g. "codec" (5 bytes) is 0xa5 followed by
    // the five bytes.
    if (n < 32) {
      byte(static_cast<uint8_t>(0xa0 | n));
    } else if (n < 256) {
      byte(0xd9), be(n, 1);
    } else if (n < 65536) {
      byte(0xda), be(n, 2);
    } else {
      byte(0xdb), be(n, 4);
    }
    out_.insert(out_.end(), s.begin(), s.end());
  }
  // Arrays and maps share header(); in both families the 32-bit marker is the 16-bit marker plus
  // one.
  void array(size_t n) { header(n, 0x90, 0xdc); }
  void map(size_t n) { header(n, 0x80, 0xde); }

 private:
  // E.g. a map of 3 entries is the single byte 0x83, and a map of 20 entries is 0xde 0x00 0x14.
  void header(size_t n, uint8_t fix, uint8_t m16) {
    if (n < 16) {
      byte(static_cast<uint8_t>(fix | n));
    } else if (n < 65536) {
      byte(m16), be(n, 2);
    } else {
      byte(static_cast<uint8_t>(m16 + 1)), be(n, 4);
    }
  }
  void byte(uint8_t b) { out_.push_back(b); }
  // Big-endian: the most significant of the low `bytes` bytes comes first, and the higher bytes of
  // v are dropped.
  void be(uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) out_.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  std::vector<uint8_t>& out_;
};

// Writes the dtype from nesting `level` down to the leaf. Level 0 is the leaf, {"type": name}. A
// higher level writes the list tag of level-1, with "args" holding the child at level-1 and, for a
// fixed-size list, its "size". Called with depth(), so a depth-1 fixed-size list of 4 gives
// {"type": tag name, "args": {"child": {"type": leaf name}, "size": 4}}.
void write_dtype(Writer& w, const DType& d, size_t level) {
  if (level == 0) {
    w.map(1);
    w.str("type");
    w.str(schema::dtype_wire::kStoredNames[schema::dtype_wire::variant_of_tag(d.leaf())]);
    return;
  }
  const auto tag = d.level_tag(level - 1);
  const bool fixed = tag == tessra::dtype::Tag::FixedSizeList;
  w.map(2);
  w.str("type");
  w.str(schema::dtype_wire::kStoredNames[schema::dtype_wire::variant_of_tag(tag)]);
  w.str("args");
  w.map(fixed ? 2 : 1);
  w.str("child");
  write_dtype(w, d, level - 1);
  if (fixed) {
    w.str("size");
    w.uint(d.level_size(level - 1));
  }
}

// Attributes carry no kind tag; the MessagePack kind of the value stands for it. A timestamp goes
// out as its serialized string and every float as a 64-bit float.
void write_attr(Writer& w, const Attr& a) {
  switch (a.kind()) {
    case Attr::Kind::Bool: w.boolean(a.as_bool()); break;
    case Attr::Kind::Timestamp: w.str(schema::timestamp_ns_wire::serialize(a.as_timestamp().ns)); break;
    case Attr::Kind::String: w.str(a.as_string()); break;
    case Attr::Kind::Int: w.sint(a.as_int()); break;
    case Attr::Kind::Float: w.f64(a.as_float()); break;
  }
}

}  // namespace

// Writes only the head. The datasets map header must be followed by exactly datasets.size()
// entries from write_dataset, in the datasets' order, or the map count is wrong.
void write_head(const meta::StoreMeta& m, std::vector<uint8_t>& out) {
  Writer w(out);
  w.map(3);
  w.str("version");
  w.uint(m.version);
  w.str("codec");
  w.str(config::codec_name(m.codec));
  w.str("datasets");
  w.map(m.datasets.size());
}

// Appends one entry of the datasets map, key then value, without depending on the other datasets.
// Entries written apart and concatenated after write_head therefore match write_store_meta byte
// for byte.
void write_dataset(std::string_view dname, const meta::DatasetMeta& ds, std::vector<uint8_t>& out) {
  Writer w(out);
  w.str(dname);
  w.map(2);
  w.str("arrays");
  w.map(ds.arrays.size());
  for (const auto& [aname, s] : ds.arrays) {
    w.str(aname);
    // Always five fields in this order; the reader accepts them in any order by name.
    w.map(5);
    w.str("dtype");
    write_dtype(w, s.dtype, s.dtype.depth());
    w.str("shape");
    w.array(s.shape.size());
    for (uint64_t v : s.shape) w.uint(v);
    w.str("chunk_shape");
    w.array(s.chunk_shape.size());
    for (uint64_t v : s.chunk_shape) w.uint(v);
    w.str("dimension_names");
    w.array(s.dimension_names.size());
    for (const auto& v : s.dimension_names) w.str(v);
    w.str("codec");
    w.str(config::codec_name(s.codec));
  }
  w.str("attributes");
  w.map(ds.attributes.size());
  for (const auto& [key, a] : ds.attributes) {
    w.str(key);
    write_attr(w, a);
  }
}

// Exactly the head followed by each dataset entry, in the datasets' order.
void write_store_meta(const meta::StoreMeta& m, std::vector<uint8_t>& out) {
  write_head(m, out);
  for (const auto& [dname, ds] : m.datasets) write_dataset(dname, ds, out);
}

// ---------------------------------------------------------------- reader

namespace {

// Error texts for the three ways the input can run out: before a marker byte, inside a fixed-width
// length or number, and inside the bytes of a str, bin or ext value.
constexpr const char* kMarkerEof = "IO error while reading marker: failed to fill whole buffer";
constexpr const char* kDataEof = "IO error while reading data: failed to fill whole buffer";
constexpr const char* kBytesEof = "IO error while reading data: unexpected end of file";
// Position k names config::Codec value k; codec() casts the index found here straight to the enum.
constexpr std::string_view kCodecNames[3] = {"Zstd", "Lz4", "Uncompressed"};
// Room reserved ahead for announced entries, at most.
constexpr size_t kReserveBytes = 1048576;

// Names a marker byte for error messages. The fix families show the value or count packed into the
// byte, e.g. 0x93 is FixArray(3); every other byte, 0xc0..0xdf, indexes kNames by its offset from
// 0xc0.
std::string marker_name(uint8_t m) {
  if (m <= 0x7f) return "FixPos(" + std::to_string(m) + ")";
  if (m >= 0xe0) return "FixNeg(" + std::to_string(static_cast<int>(static_cast<int8_t>(m))) + ")";
  if (m <= 0x8f) return "FixMap(" + std::to_string(m & 0x0f) + ")";
  if (m <= 0x9f) return "FixArray(" + std::to_string(m & 0x0f) + ")";
  if (m <= 0xbf) return "FixStr(" + std::to_string(m & 0x1f) + ")";
  static const char* kNames[32] = {"Null",    "Reserved", "False",    "True",    "Bin8",   "Bin16",  "Bin32",
                                   "Ext8",    "Ext16",    "Ext32",    "F32",     "F64",    "U8",     "U16",
                                   "U32",     "U64",      "I8",       "I16",     "I32",    "I64",    "FixExt1",
                                   "FixExt2", "FixExt4",  "FixExt8",  "FixExt16", "Str8",  "Str16",  "Str32",
                                   "Array16", "Array32",  "Map16",    "Map32"};
  return kNames[m - 0xc0];
}

// One decoded marker with what head() read along with it: a scalar value, the count of an Array or
// Map (whose entries still follow in the stream), or the payload of a Str, Bin or Ext as a view
// into the input, which must outlive the Head.
struct Head {
  enum class Kind : uint8_t { Nil, Bool, UInt, Int, F32, F64, Str, Bin, Array, Map, Ext } kind = Kind::Nil;
  uint8_t marker = 0;
  bool from_byte = false;  // an element of a bin value read as a sequence
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  uint64_t len = 0;       // entries of Array and Map
  std::string_view data;  // bytes of Str, Bin and Ext
};

// The "unexpected" text of invalid_type errors. A Str that is not valid UTF-8 is described as a
// byte array, matching how content() classes it.
std::string describe(const Head& h) {
  switch (h.kind) {
    case Head::Kind::Nil: return "unit value";
    case Head::Kind::Bool: return h.b ? "boolean `true`" : "boolean `false`";
    case Head::Kind::UInt: return wire::unexpected_unsigned(h.u);
    case Head::Kind::Int: return wire::unexpected_signed(h.i);
    case Head::Kind::F32:
    case Head::Kind::F64: return wire::unexpected_float(h.f);
    case Head::Kind::Str: return wire::utf8_valid(h.data) ? wire::unexpected_str(h.data) : "byte array";
    case Head::Kind::Bin: return "byte array";
    case Head::Kind::Array: return "sequence";
    case Head::Kind::Map: return "map";
    case Head::Kind::Ext: return "newtype struct";
  }
  return {};
}

// Elements of a record given as a sequence: from the stream, or the bytes of
// a bin value.
struct Seq {
  // When set, `data` holds the bytes of a bin value and each byte is one element; `left` counts
  // the elements not yet taken, in either case.
  bool bytes = false;
  std::string_view data;
  uint64_t left = 0;
};

// Decodes through a cursor i_ over [p_, p_ + n_), with i_ never past n_: a read that would go past
// the end moves i_ to n_ and fails. Nested containers spend from depth_.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : p_(in.data()), n_(in.size()) {}

  // The top value must be the store record; bytes after it are not read.
  DR<meta::StoreMeta> document() {
    auto h = head();
    if (!h) return derr(std::move(h.error()));
    return store_meta(*h);
  }

 private:
  // ---- low level

  DR<uint64_t> be(size_t bytes) {
    // n_ - i_ cannot wrap because i_ <= n_. A short read moves the cursor to the end, so nothing
    // after the failure is read.
    if (n_ - i_ < bytes) {
      i_ = n_;
      return derr(kDataEof);
    }
    uint64_t v = 0;
    // E.g. the bytes 0x01 0x2c give 300.
    for (size_t k = 0; k < bytes; ++k) v = (v << 8) | p_[i_ + k];
    i_ += bytes;
    return v;
  }
  DR<std::string_view> data(uint64_t len) {
    if (n_ - i_ < len) {
      i_ = n_;
      return derr(kBytesEof);
    }
    // The view points into the input; nothing is copied until a typed reader makes a std::string.
    std::string_view d(reinterpret_cast<const char*>(p_ + i_), static_cast<size_t>(len));
    i_ += static_cast<size_t>(len);
    return d;
  }

  DR<Head> head() {
    if (i_ >= n_) return derr(kMarkerEof);
    const uint8_t m = p_[i_++];
    Head h;
    h.marker = m;
    // Str and Bin also take their payload here. Array and Map only record the count, and the
    // caller reads their entries.
    auto with_len = [&](Head::Kind k, size_t len_bytes) -> DR<Head> {
      auto len = be(len_bytes);
      if (!len) return derr(std::move(len.error()));
      h.kind = k;
      if (k == Head::Kind::Str || k == Head::Kind::Bin) {
        auto d = data(*len);
        if (!d) return derr(std::move(d.error()));
        h.data = *d;
      } else {
        h.len = *len;
      }
      return h;
    };
    // The fixext forms pass their fixed length and no length bytes; ext8, ext16 and ext32 read
    // their length. The one type byte is read and dropped, so only the payload is kept.
    auto ext = [&](uint64_t len, size_t len_bytes) -> DR<Head> {
      if (len_bytes) {
        auto l = be(len_bytes);
        if (!l) return derr(std::move(l.error()));
        len = *l;
      }
      auto type = be(1);
      if (!type) return derr(std::move(type.error()));
      auto d = data(len);
      if (!d) return derr(std::move(d.error()));
      h.kind = Head::Kind::Ext;
      h.data = *d;
      return h;
    };
    auto number = [&](Head::Kind k, size_t bytes) -> DR<Head> {
      auto v = be(bytes);
      if (!v) return derr(std::move(v.error()));
      h.kind = k;
      if (k == Head::Kind::UInt) {
        h.u = *v;
      } else if (k == Head::Kind::Int) {
        // Sign extension: the value is shifted to the top, then arithmetically shifted back. E.g.
        // for 0xd0 0xfe, v = 0xfe and shift = 56, giving -2.
        const unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
        h.i = static_cast<int64_t>(*v << shift) >> shift;
      } else if (k == Head::Kind::F32) {
        // 4-byte floats are widened to double here, so every later stage sees only doubles.
        h.f = std::bit_cast<float>(static_cast<uint32_t>(*v));
      } else {
        h.f = std::bit_cast<double>(*v);
      }
      return h;
    };
    // The fix families hold their value or count in the marker byte itself; only a fixstr is
    // followed by bytes (its payload).
    if (m <= 0x7f) {
      h.kind = Head::Kind::UInt;
      h.u = m;
      return h;
    }
    if (m >= 0xe0) {
      h.kind = Head::Kind::Int;
      // The byte is read as int8, e.g. 0xfb is -5.
      h.i = static_cast<int8_t>(m);
      return h;
    }
    if (m <= 0x8f) {
      h.kind = Head::Kind::Map;
      h.len = m & 0x0f;
      return h;
    }
    if (m <= 0x9f) {
      h.kind = Head::Kind::Array;
      h.len = m & 0x0f;
      return h;
    }
    if (m <= 0xbf) {
      h.kind = Head::Kind::Str;
      auto d = data(m & 0x1f);
      if (!d) return derr(std::move(d.error()));
      h.data = *d;
      return h;
    }
    switch (m) {
      case 0xc0: h.kind = Head::Kind::Nil; return h;
      case 0xc1: return derr("wrong msgpack marker Reserved");
      case 0xc2:
      case 0xc3: h.kind = Head::Kind::Bool, h.b = m == 0xc3; return h;
      case 0xc4: return with_len(Head::Kind::Bin, 1);
      case 0xc5: return with_len(Head::Kind::Bin, 2);
      case 0xc6: return with_len(Head::Kind::Bin, 4);
      case 0xc7: return ext(0, 1);
      case 0xc8: return ext(0, 2);
      case 0xc9: return ext(0, 4);
      case 0xca: return number(Head::Kind::F32, 4);
      case 0xcb: return number(Head::Kind::F64, 8);
      case 0xcc: return number(Head::Kind::UInt, 1);
      case 0xcd: return number(Head::Kind::UInt, 2);
      case 0xce: return number(Head::Kind::UInt, 4);
      case 0xcf: return number(Head::Kind::UInt, 8);
      case 0xd0: return number(Head::Kind::Int, 1);
      case 0xd1: return number(Head::Kind::Int, 2);
      case 0xd2: return number(Head::Kind::Int, 4);
      case 0xd3: return number(Head::Kind::Int, 8);
      case 0xd4: return ext(1, 0);
      case 0xd5: return ext(2, 0);
      case 0xd6: return ext(4, 0);
      case 0xd7: return ext(8, 0);
      case 0xd8: return ext(16, 0);
      case 0xd9: return with_len(Head::Kind::Str, 1);
      case 0xda: return with_len(Head::Kind::Str, 2);
      case 0xdb: return with_len(Head::Kind::Str, 4);
      case 0xdc: return with_len(Head::Kind::Array, 2);
      case 0xdd: return with_len(Head::Kind::Array, 4);
      case 0xde: return with_len(Head::Kind::Map, 2);
      // Every byte from 0xc0 to 0xde has its own case, so the default is the one remaining marker,
      // the 32-bit map.
      default: return with_len(Head::Kind::Map, 4);
    }
  }

  // Each container entered spends one from the budget of 1024, and reaching zero fails, so at most
  // 1023 containers nest. Error returns skip leave(), which is harmless because any error ends the
  // whole read.
  DR<void> enter() {
    if (--depth_ == 0) return derr("depth limit exceeded");
    return {};
  }
  void leave() { ++depth_; }

  // The error of a value that the expected kind does not accept.
  wire::DeError refuse(const Head& h, std::string_view expected) {
    // At the depth limit, a refused container reports the depth error that entering it would give,
    // rather than a type error. Below the limit, the budget is restored at once.
    if (h.kind == Head::Kind::Array || h.kind == Head::Kind::Map) {
      if (auto e = enter(); !e) return e.error();
      leave();
    }
    // Text that is not valid UTF-8 gets the UTF-8 error whatever was expected.
    if (h.kind == Head::Kind::Str && !wire::utf8_valid(h.data)) return {wire::utf8_error(h.data)};
    return {wire::invalid_type(describe(h), expected)};
  }

  // Scalars need nothing more, since head() already consumed their payload. Containers are walked
  // recursively, with a map counting two values per entry.
  DR<void> skip(const Head& h) {
    if (h.kind != Head::Kind::Array && h.kind != Head::Kind::Map) return {};
    if (auto e = enter(); !e) return e;
    const uint64_t values = h.kind == Head::Kind::Map ? h.len * 2 : h.len;
    for (uint64_t k = 0; k < values; ++k) {
      auto c = head();
      if (!c) return derr(std::move(c.error()));
      if (auto s = skip(*c); !s) return s;
    }
    leave();
    return {};
  }
  DR<void> skip_next() {
    auto h = head();
    if (!h) return derr(std::move(h.error()));
    return skip(*h);
  }

  template <class T>
  static size_t reserve_for(uint64_t count) {
    return static_cast<size_t>(std::min<uint64_t>(count, kReserveBytes / sizeof(T)));
  }

  // Builds a generic tree for a value whose meaning is not known yet. Map entries are stored flat,
  // key then value, so c.map ends with 2*len items; a Str that is not UTF-8 becomes Bytes.
  DR<Content> content(const Head& h) {
    Content c;
    switch (h.kind) {
      case Head::Kind::Nil: c.kind = Content::Kind::Unit; break;
      case Head::Kind::Bool: c.kind = Content::Kind::Bool, c.b = h.b; break;
      case Head::Kind::UInt: c.kind = Content::Kind::U64, c.u = h.u; break;
      case Head::Kind::Int: c.kind = Content::Kind::I64, c.i = h.i; break;
      case Head::Kind::F32:
      case Head::Kind::F64: c.kind = Content::Kind::F64, c.f = h.f; break;
      case Head::Kind::Str:
        c.kind = wire::utf8_valid(h.data) ? Content::Kind::Str : Content::Kind::Bytes;
        c.s = h.data;
        break;
      case Head::Kind::Bin: c.kind = Content::Kind::Bytes, c.s = h.data; break;
      case Head::Kind::Ext: c.kind = Content::Kind::Ext, c.s = h.data; break;
      case Head::Kind::Array: {
        // seq() enters the depth budget itself, so Array and Map each spend one level here.
        auto elements = seq<Content>(h, [&](const Head& e) { return content(e); });
        if (!elements) return derr(std::move(elements.error()));
        c.kind = Content::Kind::Seq;
        c.seq = std::move(*elements);
        break;
      }
      case Head::Kind::Map: {
        if (auto e = enter(); !e) return derr(std::move(e.error()));
        c.kind = Content::Kind::Map;
        c.map.reserve(2 * reserve_for<Content>(h.len));
        for (uint64_t k = 0; k < h.len; ++k) {
          auto kh = head();
          if (!kh) return derr(std::move(kh.error()));
          auto key = content(*kh);
          if (!key) return key;
          auto vh = head();
          if (!vh) return derr(std::move(vh.error()));
          auto val = content(*vh);
          if (!val) return val;
          c.map.push_back(std::move(*key));
          c.map.push_back(std::move(*val));
        }
        leave();
        break;
      }
    }
    return c;
  }

  // ---- typed values

  template <class T>
  DR<T> unsigned_number(const Head& h, T max, std::string_view expected) {
    // Accepts either integer kind if it lies in 0..max. E.g. with max UINT32_MAX, both 4294967296
    // and -1 give invalid_value; any other kind gives the type error.
    if (h.kind == Head::Kind::UInt) {
      if (h.u > max) return derr(wire::invalid_value(wire::unexpected_unsigned(h.u), expected));
      return static_cast<T>(h.u);
    }
    if (h.kind == Head::Kind::Int) {
      if (h.i < 0 || static_cast<uint64_t>(h.i) > max)
        return derr(wire::invalid_value(wire::unexpected_signed(h.i), expected));
      return static_cast<T>(h.i);
    }
    return derr(refuse(h, expected));
  }

  DR<std::string> string_value(const Head& h) {
    // Str and Bin are both accepted as text when they are UTF-8; they differ only in the error
    // reported when they are not.
    if (h.kind == Head::Kind::Str) {
      if (!wire::utf8_valid(h.data)) return derr(wire::utf8_error(h.data));
      return std::string(h.data);
    }
    if (h.kind == Head::Kind::Bin) {
      if (!wire::utf8_valid(h.data)) return derr(wire::invalid_value("byte array", "a string"));
      return std::string(h.data);
    }
    return derr(refuse(h, "a string"));
  }

  template <class T, class F>
  DR<std::vector<T>> seq(const Head& h, F&& elem) {
    // Only an Array counts as a sequence here; a bin value is not taken as a list of bytes, unlike
    // in record().
    if (h.kind != Head::Kind::Array) return derr(refuse(h, "a sequence"));
    if (auto e = enter(); !e) return derr(std::move(e.error()));
    std::vector<T> out;
    out.reserve(reserve_for<T>(h.len));
    for (uint64_t k = 0; k < h.len; ++k) {
      auto eh = head();
      if (!eh) return derr(std::move(eh.error()));
      auto el = elem(*eh);
      if (!el) return derr(std::move(el.error()));
      out.push_back(std::move(*el));
    }
    leave();
    return out;
  }

  template <class V, class F>
  DR<OrderedMap<V>> name_map(const Head& h, F&& value) {
    if (h.kind != Head::Kind::Map) return derr(refuse(h, "a map"));
    if (auto e = enter(); !e) return derr(std::move(e.error()));
    OrderedMap<V> out;
    out.reserve(reserve_for<std::pair<std::string, V>>(h.len));
    for (uint64_t k = 0; k < h.len; ++k) {
      auto kh = head();
      if (!kh) return derr(std::move(kh.error()));
      auto key = string_value(*kh);
      if (!key) return derr(std::move(key.error()));
      auto vh = head();
      if (!vh) return derr(std::move(vh.error()));
      auto v = value(*vh);
      if (!v) return derr(std::move(v.error()));
      out.insert_or_assign(std::move(*key), std::move(*v));
    }
    leave();
    return out;
  }

  // A record key: the field index, -1 for a key that names no field.
  DR<int> field_ident(const Head& h, const std::string_view* names, size_t count) {
    // Names compare byte for byte, so a bin key can also name a field. An unsigned key is the
    // field's position, e.g. 1 for "shape" in an array schema. A negative integer key is refused
    // rather than skipped.
    if (h.kind == Head::Kind::Str || h.kind == Head::Kind::Bin) {
      for (size_t k = 0; k < count; ++k)
        if (h.data == names[k]) return static_cast<int>(k);
      return -1;
    }
    if (h.kind == Head::Kind::UInt) return h.u < count ? static_cast<int>(h.u) : -1;
    return derr(refuse(h, "field identifier"));
  }

  // The next element head of a record sequence, or none at its end.
  DR<std::optional<Head>> next_element(Seq& s) {
    // An exhausted sequence yields an empty optional; seq_fields reads that as the end of the
    // record.
    if (s.left == 0) return std::optional<Head>();
    --s.left;
    if (s.bytes) {
      Head h;
      h.kind = Head::Kind::UInt;
      h.from_byte = true;
      // A byte of a bin record becomes an unsigned value marked from_byte, which codec() refuses.
      h.u = static_cast<uint8_t>(s.data.front());
      s.data.remove_prefix(1);
      return std::optional<Head>(h);
    }
    auto h = head();
    if (!h) return derr(std::move(h.error()));
    return std::optional<Head>(*h);
  }

  // The `count` entries of a record map: keys naming one of the `fields`
  // in `names` (others are skipped), none twice, marked in `seen`;
  // `field(f, value)` reads field f.
  template <class F>
  DR<void> map_fields(uint64_t count, const std::string_view* names, size_t fields, bool* seen, F&& field) {
    // An unknown key costs a skip of its value. The `fields` limit also narrows which names count,
    // so passing fewer than all names makes the rest unknown.
    for (uint64_t k = 0; k < count; ++k) {
      auto kh = head();
      if (!kh) return derr(std::move(kh.error()));
      auto f = field_ident(*kh, names, fields);
      if (!f) return derr(std::move(f.error()));
      if (*f < 0) {
        if (auto sk = skip_next(); !sk) return sk;
        continue;
      }
      if (seen[*f]) return derr(wire::duplicate_field(names[*f]));
      seen[*f] = true;
      auto vh = head();
      if (!vh) return derr(std::move(vh.error()));
      if (auto r = field(static_cast<size_t>(*f), *vh); !r) return r;
    }
    return {};
  }

  // The elements of a record sequence read into fields 0, 1, ... by
  // `field(f, element)`; the number of fields read before the elements ran
  // out, `count` at most.
  template <class F>
  DR<size_t> seq_fields(Seq& q, size_t count, F&& field) {
    // Stops early, without error, when the elements run out; the caller decides whether a short
    // record is acceptable. Elements beyond `count` are left for record() to reject.
    for (size_t f = 0; f < count; ++f) {
      auto e = next_element(q);
      if (!e) return derr(std::move(e.error()));
      if (!*e) return f;
      if (auto r = field(f, **e); !r) return derr(std::move(r.error()));
    }
    return count;
  }

  template <class T, class MapFn, class SeqFn>
  DR<T> record(const Head& h, std::string_view expecting, size_t field_count, MapFn&& visit_map,
               SeqFn&& visit_seq) {
    // visit_map must consume all `count` entries itself; the depth budget is restored only on
    // success.
    if (h.kind == Head::Kind::Map) {
      if (auto e = enter(); !e) return derr(std::move(e.error()));
      DR<T> r = visit_map(h.len);
      if (r) leave();
      return r;
    }
    if (h.kind == Head::Kind::Array) {
      if (auto e = enter(); !e) return derr(std::move(e.error()));
      // Elements left over after the visitor are an error, reported against the field count
      // expected.
      Seq s{false, {}, h.len};
      DR<T> r = visit_seq(s);
      if (!r) return r;
      if (s.left != 0) return derr("array had incorrect length, expected " + std::to_string(field_count));
      leave();
      return r;
    }
    if (h.kind == Head::Kind::Bin) {
      // A bin value is read as the sequence of its bytes; no depth is spent on it.
      Seq s{true, h.data, h.data.size()};
      return visit_seq(s);
    }
    return derr(refuse(h, expecting));
  }

  // A variant identifier: a name (text or bytes) or an index.
  DR<size_t> ident(const Head& h, const std::string_view* names, size_t count, bool dtype) {
    // With `dtype` set, errors use dtype wording; otherwise the unknown-variant error lists
    // `names`.
    if (h.kind == Head::Kind::Str || h.kind == Head::Kind::Bin) {
      for (size_t k = 0; k < count; ++k)
        if (h.data == names[k]) return k;
      std::string shown = wire::utf8_lossy(h.data);
      return derr(dtype ? wire::unknown_dtype_variant(shown) : wire::unknown_variant(shown, names, count));
    }
    if (h.kind == Head::Kind::UInt) {
      if (h.u < count) return static_cast<size_t>(h.u);
      // The fixed "< 3" text matches the three codec names; codec() is the only caller that passes
      // dtype false.
      return derr(wire::invalid_value(wire::unexpected_unsigned(h.u),
                                      dtype ? wire::kDTypeIndexExpecting : "variant index 0 <= i < 3"));
    }
    return derr(refuse(h, "variant identifier"));
  }

  // A unit variant: an identifier, or a one-entry map from it to nil.
  DR<size_t> unit_enum(const Head& h, const std::string_view* names, size_t count, bool dtype) {
    // A one-entry map is the tagged form: the variant key, then a value that must be the single
    // nil marker byte, checked directly without head().
    if (h.kind != Head::Kind::Map) return ident(h, names, count, dtype);
    if (h.len != 1) return derr("array had incorrect length, expected " + std::to_string(h.len));
    auto kh = head();
    if (!kh) return derr(std::move(kh.error()));
    auto v = ident(*kh, names, count, dtype);
    if (!v) return v;
    if (i_ >= n_) return derr(kMarkerEof);
    const uint8_t m = p_[i_++];
    if (m != 0xc0) return derr("wrong msgpack marker " + marker_name(m));
    return v;
  }

  DR<config::Codec> codec(const Head& h) {
    // A codec cannot come from a byte of a bin record, where the byte would otherwise read as a
    // codec index.
    if (h.from_byte) return derr(wire::invalid_type(describe(h), "enum Codec"));
    auto v = unit_enum(h, kCodecNames, 3, false);
    if (!v) return derr(std::move(v.error()));
    return static_cast<config::Codec>(*v);
  }

  // ---- element types

  DR<DType> dtype_args(const Head& h, size_t variant) {
    // Non-list variants take nil as args. List variants take a map with "child", a nested dtype,
    // and, for the fixed_size variant, "size" as well.
    if (!schema::dtype_wire::variant_is_list(variant)) {
      if (h.kind == Head::Kind::Nil) return wire::plain_dtype(variant);
      return derr(refuse(h, wire::unit_variant_expecting(variant)));
    }
    const std::string expecting = wire::struct_variant_expecting(variant);
    if (h.kind != Head::Kind::Map) return derr(refuse(h, expecting));
    const bool fixed_size = variant == 14;
    static constexpr std::string_view kFields[2] = {"child", "size"};
    if (auto e = enter(); !e) return derr(std::move(e.error()));
    std::optional<DType> child;
    uint32_t size = 0;
    bool seen[2] = {};
    // With fixed_size false, only "child" is a known field, so a "size" key (or integer key 1) is
    // skipped as unknown and size stays 0.
    auto r = map_fields(h.len, kFields, fixed_size ? 2 : 1, seen, [&](size_t f, const Head& vh) -> DR<void> {
      if (f == 0) {
        auto d = dtype(vh);
        if (!d) return derr(std::move(d.error()));
        child = std::move(*d);
      } else {
        auto s = unsigned_number<uint32_t>(vh, UINT32_MAX, "u32");
        if (!s) return derr(std::move(s.error()));
        size = *s;
      }
      return {};
    });
    if (!r) return derr(std::move(r.error()));
    leave();
    if (!child) return derr(wire::missing_field("child"));
    if (fixed_size && !seen[1]) return derr(wire::missing_field("size"));
    return wire::list_dtype(variant, std::move(*child), size);
  }

  // 0 neither, 1 "type", 2 "args".
  DR<int> tag_or_content(const Head& h) {
    // The keys of the tagged dtype form: "type" or index 0 is the tag, "args" or index 1 is the
    // content. Anything else gives 0, and the caller skips it.
    if (h.kind == Head::Kind::Str || h.kind == Head::Kind::Bin) return h.data == "type" ? 1 : h.data == "args" ? 2 : 0;
    if (h.kind == Head::Kind::UInt) return h.u == 0 ? 1 : h.u == 1 ? 2 : 0;
    return derr(refuse(h, wire::kTagContentExpecting));
  }

  // A dtype is either a map whose "type" and "args" keys come in either order, or a two-element
  // sequence of variant and args.
  DR<DType> dtype(const Head& h) {
    using schema::dtype_wire::kStoredNames;
    using schema::dtype_wire::kVariantCount;
    return record<DType>(
        h, wire::kDTypeExpecting, 2,
        [&](uint64_t count) -> DR<DType> {
          uint64_t left = count;
          // Consumes entries until a type or args key, skipping the values of other keys. Returns
          // 0 once all `count` entries are used, which also leaves the map fully consumed as
          // record() requires.
          auto next_relevant = [&]() -> DR<int> {
            while (left > 0) {
              --left;
              auto kh = head();
              if (!kh) return derr(std::move(kh.error()));
              auto k = tag_or_content(*kh);
              if (!k) return k;
              if (*k != 0) return *k;
              if (auto sk = skip_next(); !sk) return derr(std::move(sk.error()));
            }
            return 0;
          };
          // Once a dtype is complete, the rest of the map must hold no second type or args key.
          auto no_more = [&](DType d) -> DR<DType> {
            auto k = next_relevant();
            if (!k) return derr(std::move(k.error()));
            if (*k == 1) return derr(wire::duplicate_field("type"));
            if (*k == 2) return derr(wire::duplicate_field("args"));
            return d;
          };
          auto k1 = next_relevant();
          if (!k1) return derr(std::move(k1.error()));
          if (*k1 == 0) return derr(wire::missing_field("type"));
          // Type first: the variant is known, so args decodes directly. Missing args is accepted
          // only for non-list variants.
          if (*k1 == 1) {
            auto th = head();
            if (!th) return derr(std::move(th.error()));
            auto v = unit_enum(*th, kStoredNames, kVariantCount, true);
            if (!v) return derr(std::move(v.error()));
            auto k2 = next_relevant();
            if (!k2) return derr(std::move(k2.error()));
            if (*k2 == 1) return derr(wire::duplicate_field("type"));
            if (*k2 == 0) {
              if (schema::dtype_wire::variant_is_list(*v)) return derr(wire::missing_field("args"));
              return wire::plain_dtype(*v);
            }
            auto ah = head();
            if (!ah) return derr(std::move(ah.error()));
            auto d = dtype_args(*ah, *v);
            if (!d) return d;
            return no_more(std::move(*d));
          }
          // Args first: the variant is not known yet, so the args value is held as Content and
          // decoded once the type follows.
          auto ch = head();
          if (!ch) return derr(std::move(ch.error()));
          auto held = content(*ch);
          if (!held) return derr(std::move(held.error()));
          auto k2 = next_relevant();
          if (!k2) return derr(std::move(k2.error()));
          if (*k2 == 0) return derr(wire::missing_field("type"));
          if (*k2 == 2) return derr(wire::duplicate_field("args"));
          auto th = head();
          if (!th) return derr(std::move(th.error()));
          auto v = unit_enum(*th, kStoredNames, kVariantCount, true);
          if (!v) return derr(std::move(v.error()));
          auto d = wire::dtype_args_from_content(*v, *held);
          if (!d) return d;
          return no_more(std::move(*d));
        },
        [&](Seq& s) -> DR<DType> {
          // Sequence form: the first element is the variant (name or index) and the second its
          // args. In a bin record both are bytes, so the variant comes as an index.
          auto e0 = next_element(s);
          if (!e0) return derr(std::move(e0.error()));
          if (!*e0) return derr(wire::invalid_length(0, wire::kDTypeExpecting));
          auto v = ident(**e0, kStoredNames, kVariantCount, true);
          if (!v) return derr(std::move(v.error()));
          auto e1 = next_element(s);
          if (!e1) return derr(std::move(e1.error()));
          if (!*e1) return derr(wire::invalid_length(1, wire::kDTypeExpecting));
          return dtype_args(**e1, *v);
        });
  }

  // ---- records

  DR<Attr> attr(const Head& h) {
    // The attribute kind is not stored separately; attr_from_content maps it from the kind of the
    // value.
    auto c = content(h);
    if (!c) return derr(std::move(c.error()));
    return wire::attr_from_content(*c);
  }

  DR<std::vector<uint64_t>> u64_seq(const Head& h) {
    return seq<uint64_t>(h, [&](const Head& e) { return unsigned_number<uint64_t>(e, UINT64_MAX, "u64"); });
  }
  DR<std::vector<std::string>> string_seq(const Head& h) {
    return seq<std::string>(h, [&](const Head& e) { return string_value(e); });
  }

  // Reads field `f` of an array schema from the value at `h` into `s`.
  DR<void> schema_field(ArraySchema& s, size_t f, const Head& h) {
    // Field numbers follow kFields in array_schema: 0 dtype, 1 shape, 2 chunk_shape, 3
    // dimension_names, and the default branch reads codec. Both callers pass only 0..4.
    switch (f) {
      case 0: {
        auto v = dtype(h);
        if (!v) return derr(std::move(v.error()));
        s.dtype = std::move(*v);
        return {};
      }
      case 1:
      case 2: {
        auto v = u64_seq(h);
        if (!v) return derr(std::move(v.error()));
        (f == 1 ? s.shape : s.chunk_shape) = std::move(*v);
        return {};
      }
      case 3: {
        auto v = string_seq(h);
        if (!v) return derr(std::move(v.error()));
        s.dimension_names = std::move(*v);
        return {};
      }
      default: {
        auto v = codec(h);
        if (!v) return derr(std::move(v.error()));
        s.codec = *v;
        return {};
      }
    }
  }

  DR<ArraySchema> array_schema(const Head& h) {
    static constexpr std::string_view kFields[5] = {"dtype", "shape", "chunk_shape", "dimension_names", "codec"};
    return record<ArraySchema>(
        h, "struct ArraySchema", 5,
        [&](uint64_t count) -> DR<ArraySchema> {
          ArraySchema s;
          bool seen[5] = {};
          auto r = map_fields(count, kFields, 5, seen, [&](size_t f, const Head& vh) { return schema_field(s, f, vh); });
          if (!r) return derr(std::move(r.error()));
          // In map form every field is required; unknown keys were already skipped.
          for (size_t f = 0; f < 5; ++f)
            if (!seen[f]) return derr(wire::missing_field(kFields[f]));
          return s;
        },
        [&](Seq& q) -> DR<ArraySchema> {
          ArraySchema s;
          auto got = seq_fields(q, 5, [&](size_t f, const Head& e) { return schema_field(s, f, e); });
          if (!got) return derr(std::move(got.error()));
          // In sequence form all five must be present; e.g. three elements give invalid_length(3,
          // ...).
          if (*got < 5) return derr(wire::invalid_length(*got, "struct ArraySchema with 5 elements"));
          return s;
        });
  }

  // Both fields are optional in both forms. A missing field leaves an empty map, and a sequence of
  // zero or one element is accepted.
  DR<meta::DatasetMeta> dataset_meta(const Head& h) {
    static constexpr std::string_view kFields[2] = {"arrays", "attributes"};
    auto field = [&](meta::DatasetMeta& d, size_t f, const Head& vh) -> DR<void> {
      if (f == 0) {
        auto v = name_map<ArraySchema>(vh, [&](const Head& x) { return array_schema(x); });
        if (!v) return derr(std::move(v.error()));
        d.arrays = std::move(*v);
      } else {
        auto v = name_map<Attr>(vh, [&](const Head& x) { return attr(x); });
        if (!v) return derr(std::move(v.error()));
        d.attributes = std::move(*v);
      }
      return {};
    };
    return record<meta::DatasetMeta>(
        h, "struct DatasetMeta", 2,
        [&](uint64_t count) -> DR<meta::DatasetMeta> {
          meta::DatasetMeta d;
          bool seen[2] = {};
          auto r = map_fields(count, kFields, 2, seen, [&](size_t f, const Head& vh) { return field(d, f, vh); });
          if (!r) return derr(std::move(r.error()));
          return d;
        },
        [&](Seq& q) -> DR<meta::DatasetMeta> {
          meta::DatasetMeta d;
          auto r = seq_fields(q, 2, [&](size_t f, const Head& e) { return field(d, f, e); });
          if (!r) return derr(std::move(r.error()));
          return d;
        });
  }

  // version and datasets are required. In map form codec may be absent and then keeps the
  // StoreMeta default, Zstd.
  DR<meta::StoreMeta> store_meta(const Head& h) {
    static constexpr std::string_view kFields[3] = {"version", "codec", "datasets"};
    auto field = [&](meta::StoreMeta& m, size_t f, const Head& vh) -> DR<void> {
      if (f == 0) {
        auto v = unsigned_number<uint32_t>(vh, UINT32_MAX, "u32");
        if (!v) return derr(std::move(v.error()));
        m.version = *v;
      } else if (f == 1) {
        auto v = codec(vh);
        if (!v) return derr(std::move(v.error()));
        m.codec = *v;
      } else {
        auto v = name_map<meta::DatasetMeta>(vh, [&](const Head& x) { return dataset_meta(x); });
        if (!v) return derr(std::move(v.error()));
        // The decoded map is handed to SharedOrderedMap whole.
        m.datasets = SharedOrderedMap<meta::DatasetMeta>(std::move(*v));
      }
      return {};
    };
    return record<meta::StoreMeta>(
        h, "struct StoreMeta", 3,
        [&](uint64_t count) -> DR<meta::StoreMeta> {
          meta::StoreMeta m;
          bool seen[3] = {};
          auto r = map_fields(count, kFields, 3, seen, [&](size_t f, const Head& vh) { return field(m, f, vh); });
          if (!r) return derr(std::move(r.error()));
          if (!seen[0]) return derr(wire::missing_field("version"));
          if (!seen[2]) return derr(wire::missing_field("datasets"));
          return m;
        },
        [&](Seq& q) -> DR<meta::StoreMeta> {
          meta::StoreMeta m;
          auto got = seq_fields(q, 3, [&](size_t f, const Head& e) { return field(m, f, e); });
          if (!got) return derr(std::move(got.error()));
          // Without a codec the datasets are missing too.
          if (*got < 3) return derr(wire::invalid_length(*got == 0 ? 0 : 2, "struct StoreMeta with 3 elements"));
          return m;
        });
  }

  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
  // The nesting budget that enter() spends, allowing up to 1023 nested containers.
  int depth_ = 1024;
};

}  // namespace

// Each call uses a fresh Reader, with the cursor at the start and the full depth budget.
DR<meta::StoreMeta> read_store_meta(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  return r.document();
}

}  // namespace nuvra::msgpack
