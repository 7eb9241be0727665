/*
 * Converts store metadata to indented JSON bytes and parses such bytes back into a StoreMeta. A
 * Writer appends straight to the caller's byte vector. write_head, write_dataset, write_separator
 * and write_tail emit the document in pieces, so datasets can be streamed one at a time, and
 * write_store_meta chains them. Reading uses a recursive-descent Reader with a single cursor over
 * a borrowed byte span. Low-level helpers match whitespace, punctuation, strings and numbers,
 * generic helpers walk containers under a nesting budget, and typed helpers accept each record
 * either as an object with named fields or as an array in field order. Errors carry a line and
 * column, taken from the cursor when the error is made or filled in later by fix as containers
 * close.
 */
#include "nuvra/src/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace nuvra::json {

using schema::ArraySchema;
using schema::Attr;
using tessra::dtype::DType;
using wire::Content;
using wire::DeError;
using wire::derr;
using wire::DR;

// ---------------------------------------------------------------- writer

namespace {

// Appends to one byte buffer: no intermediate tree and no temporary strings.
class Writer {
 public:
  // `indent`: the nesting level of the value written first.
  explicit Writer(std::vector<uint8_t>& out, int indent = 0) : out_(out), indent_(indent) {}

  // Opens an object one level deeper and resets first_ so its first key gets no leading comma.
  // first_ is a single flag rather than a stack: closing any container sets it false, which holds
  // because whatever follows a closed child in its parent is never the parent's first entry.
  void begin_object() {
    out_.push_back('{');
    ++indent_;
    first_ = true;
  }
  // Each key starts on its own line at the current depth, after a comma unless it is the first in
  // its object; the caller writes the value next. At indent 1, key("a") emits a newline, two
  // spaces and "a": .
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    newline();
    string(k);
    raw(": ");
  }
  // `had_entries`: whether any key was written.
  void end_object(bool had_entries) {
    // The indent drops before the newline so the closing brace lines up with the line that opened
    // the object; an empty object prints as {} with nothing inside.
    --indent_;
    if (had_entries) newline();
    out_.push_back('}');
    first_ = false;
  }
  void begin_array() {
    out_.push_back('[');
    ++indent_;
    first_ = true;
  }
  // The array counterpart of key(): a comma unless first, then a newline at the element depth; the
  // caller writes the element itself.
  void element() {
    if (!first_) out_.push_back(',');
    first_ = false;
    newline();
  }
  void end_array(bool had_elements) {
    --indent_;
    if (had_elements) newline();
    out_.push_back(']');
    first_ = false;
  }

  // Escapes only the quote, the backslash and bytes below 0x20. Every other byte, including any at
  // or above 0x80, is copied unchanged, so the output is valid UTF-8 only when the input was.
  // Unescaped runs are copied with one insert each rather than byte by byte.
  void string(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out_.push_back('"');
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      // Flushes the run of plain bytes that precedes the byte needing an escape, then restarts the
      // run just after that byte.
      raw(s.substr(start, i - start));
      start = i + 1;
      switch (c) {
        case '"': raw("\\\""); break;
        case '\\': raw("\\\\"); break;
        case '\b': raw("\\b"); break;
        case '\f': raw("\\f"); break;
        case '\n': raw("\\n"); break;
        case '\r': raw("\\r"); break;
        case '\t': raw("\\t"); break;
        default: {
          const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          raw(std::string_view(u, 6));
        }
      }
    }
    // The tail after the last escaped byte, or the whole string when nothing needed escaping.
    raw(s.substr(start));
    out_.push_back('"');
  }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  template <class Int>
  void integer(Int v) {
    // 24 bytes hold any 64-bit integer in decimal: the longest, a negative int64, takes 20
    // characters including its sign.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    raw(std::string_view(buf, static_cast<size_t>(end - buf)));
  }

 private:
  // Writes two spaces per nesting level, taken from kSpaces in slices so any depth works without
  // allocating; indent 3 appends a newline and 6 spaces.
  void newline() {
    static constexpr std::string_view kSpaces = "                                                                ";
    out_.push_back('\n');
    for (size_t n = static_cast<size_t>(indent_) * 2; n > 0;) {
      const size_t k = std::min(n, kSpaces.size());
      raw(kSpaces.substr(0, k));
      n -= k;
    }
  }
  // out_ is borrowed, so the caller's vector must outlive the Writer. indent_ is the depth of the
  // next line written, and first_ says whether the open container has no entry yet.
  std::vector<uint8_t>& out_;
  int indent_;
  bool first_ = true;
};

// Writes list level `level` (from the outside, depth() .. 1) or the leaf at 0.
void write_dtype(Writer& w, const DType& d, size_t level) {
  w.begin_object();
  // The leaf is written as {"type": name}. List levels wrap it, so a dtype of depth 1 becomes
  // {"type": <list name>, "args": {"child": {"type": <leaf name>}}}.
  if (level == 0) {
    w.key("type");
    // Names come from kStoredNames, indexed by the wire variant of the tag, the same table the
    // reader matches "type" values against.
    w.string(schema::dtype_wire::kStoredNames[schema::dtype_wire::variant_of_tag(d.leaf())]);
    w.end_object(true);
    return;
  }
  // Level n describes tag level n-1, so each recursive call with level-1 moves one list inward
  // until it reaches the leaf at 0.
  const auto tag = d.level_tag(level - 1);
  w.key("type");
  w.string(schema::dtype_wire::kStoredNames[schema::dtype_wire::variant_of_tag(tag)]);
  w.key("args");
  w.begin_object();
  w.key("child");
  write_dtype(w, d, level - 1);
  // Only fixed-size lists get a "size" key; the reader requires it for that variant alone.
  if (tag == tessra::dtype::Tag::FixedSizeList) {
    w.key("size");
    w.integer(d.level_size(level - 1));
  }
  // Both objects always hold keys, hence end_object(true) for each.
  w.end_object(true);
  w.end_object(true);
}

// Writes only the value, because the caller has already written its key. Returns false for a NaN
// or infinite float, which JSON has no literal for, and appends nothing in that case.
bool write_attr(Writer& w, const Attr& a) {
  switch (a.kind()) {
    case Attr::Kind::Bool: w.raw(a.as_bool() ? "true" : "false"); break;
    // Timestamps are written as strings produced by timestamp_ns_wire from the nanosecond count.
    case Attr::Kind::Timestamp: w.string(schema::timestamp_ns_wire::serialize(a.as_timestamp().ns)); break;
    case Attr::Kind::String: w.string(a.as_string()); break;
    case Attr::Kind::Int: w.integer(a.as_int()); break;
    case Attr::Kind::Float:
      if (!std::isfinite(a.as_float())) return false;
      w.raw(wire::json_float(a.as_float()));
      break;
  }
  return true;
}

// Writes a vector as a JSON array, one element per line through `each`; an empty vector prints as
// [].
template <class T, class F>
void write_seq(Writer& w, const std::vector<T>& v, F&& each) {
  w.begin_array();
  for (const auto& x : v) {
    w.element();
    each(x);
  }
  w.end_array(!v.empty());
}

// The level of a dataset's key inside the document: the root object, then "datasets".
constexpr int kDatasetLevel = 2;

}  // namespace

// Opens the root object and writes everything up to and including the opening brace of "datasets".
// That brace is written raw, so this Writer's state ends here; each dataset gets a fresh Writer at
// kDatasetLevel, and write_tail closes both braces. The call must be followed by the write_dataset
// calls, separated by write_separator, and then by write_tail.
void write_head(const meta::StoreMeta& m, std::vector<uint8_t>& out) {
  Writer w(out);
  w.begin_object();
  w.key("version");
  w.integer(m.version);
  w.key("codec");
  w.string(config::codec_name(m.codec));
  w.key("datasets");
  w.raw("{");
}

std::expected<void, std::string> write_dataset(std::string_view dname, const meta::DatasetMeta& ds,
                                               std::vector<uint8_t>& out) {
  // A fresh Writer starts with first_ set, so key() adds no comma here; the comma between datasets
  // comes from write_separator. Level 2 puts the dataset key at four spaces, inside the root
  // object and "datasets".
  Writer w(out, kDatasetLevel);
  w.key(dname);
  w.begin_object();
  w.key("arrays");
  w.begin_object();
  // Arrays follow the map's iteration order, each with all five fields that the reader's
  // array_schema requires.
  for (const auto& [aname, s] : ds.arrays) {
    w.key(aname);
    w.begin_object();
    w.key("dtype");
    write_dtype(w, s.dtype, s.dtype.depth());
    w.key("shape");
    write_seq(w, s.shape, [&](uint64_t v) { w.integer(v); });
    w.key("chunk_shape");
    write_seq(w, s.chunk_shape, [&](uint64_t v) { w.integer(v); });
    w.key("dimension_names");
    write_seq(w, s.dimension_names, [&](const std::string& v) { w.string(v); });
    w.key("codec");
    w.string(config::codec_name(s.codec));
    w.end_object(true);
  }
  w.end_object(!ds.arrays.empty());
  w.key("attributes");
  w.begin_object();
  for (const auto& [key, a] : ds.attributes) {
    w.key(key);
    // On a non-finite float this returns right after the key was written, so `out` then holds a
    // partial document.
    if (!write_attr(w, a))
      return std::unexpected("attribute '" + key + "' of dataset '" + std::string(dname) +
                             "' is the non-finite float " +
                             (std::isnan(a.as_float()) ? "NaN" : a.as_float() < 0 ? "-inf" : "inf") +
                             ", which JSON cannot represent");
  }
  w.end_object(!ds.attributes.empty());
  // Closes the dataset object, which always has both "arrays" and "attributes".
  w.end_object(true);
  return {};
}

// Goes between two write_dataset calls; nothing else writes that comma.
void write_separator(std::vector<uint8_t>& out) { out.push_back(','); }

// `datasets` is the number of write_dataset calls made. With entries, the brace closing "datasets"
// goes on its own line at one level of indent. With none, the output reads "datasets": {} followed
// by the root brace on the next line.
void write_tail(size_t datasets, std::vector<uint8_t>& out) {
  static constexpr std::string_view kWithEntries = "\n  }\n}";
  static constexpr std::string_view kEmpty = "}\n}";
  const std::string_view tail = datasets > 0 ? kWithEntries : kEmpty;
  out.insert(out.end(), tail.begin(), tail.end());
}

// Streams the whole document in one pass. On failure `out` keeps everything written so far, ending
// at the offending attribute's key.
std::expected<void, std::string> write_store_meta(const meta::StoreMeta& m, std::vector<uint8_t>& out) {
  write_head(m, out);
  bool first = true;
  for (const auto& [dname, ds] : m.datasets) {
    if (!first) write_separator(out);
    first = false;
    if (auto r = write_dataset(dname, ds, out); !r) return r;
  }
  write_tail(m.datasets.size(), out);
  return {};
}

// ---------------------------------------------------------------- reader

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidNumber = "invalid number";

// The order matters: codec() casts the matched index straight to config::Codec.
constexpr std::string_view kCodecNames[3] = {"Zstd", "Lz4", "Uncompressed"};

struct Number {
  enum class Kind : uint8_t { U, I, F } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// Renders a number for type and value errors in the form that matches its kind.
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U: return wire::unexpected_unsigned(n.u);
    case Number::Kind::I: return wire::unexpected_signed(n.i);
    case Number::Kind::F: return wire::unexpected_float(n.f);
  }
  return {};
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Returns the digit value of a hex character in either case, or -1, which decode_hex_escape treats
// as invalid.
int hex_val(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes: 0xE9 gives 0xC3 0xA9, that is 0xC0|3 and 0x80|0x29.
// Lone surrogates never reach it, because parse_unicode_escape either combines them into a pair or
// rejects them.
void push_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Keys a record reader recognises: -1 for none.
using FieldIndex = int;

// Each method starts at the cursor i_, usually skipping whitespace first, and leaves it just past
// what it consumed. On failure the cursor stays near the error and the whole parse stops, so no
// method needs to restore it.
class Reader {
 public:
  // The span is not copied, so the bytes must outlive the Reader.
  explicit Reader(std::span<const uint8_t> in) : p_(in.data()), n_(in.size()) {}

  // Parses one StoreMeta, then requires that only whitespace remains.
  DR<meta::StoreMeta> document() {
    auto m = store_meta();
    if (!m) return m;
    if (ws()) return derr(peek_error("trailing characters"));
    return m;
  }

 private:
  // ---- low level

  std::optional<uint8_t> ws() {
    // Skips JSON whitespace and returns the next byte without consuming it, or nullopt at end of
    // input.
    while (i_ < n_) {
      uint8_t c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return std::nullopt;
  }
  // Returns 0 at end of input, which matches none of the characters its callers test for.
  uint8_t peek_or_null() const { return i_ < n_ ? p_[i_] : 0; }
  void eat() { ++i_; }
  std::optional<uint8_t> next_char() {
    if (i_ < n_) return p_[i_++];
    return std::nullopt;
  }

  void set_position(DeError& e, size_t idx) const {
    size_t start_of_line = 0;
    for (size_t k = idx; k > 0; --k) {
      if (p_[k - 1] == '\n') {
        start_of_line = k;
        break;
      }
    }
    e.line = 1 + static_cast<size_t>(std::count(p_, p_ + start_of_line, '\n'));
    e.column = idx - start_of_line;
  }
  // Positions the error at the cursor, which names the character just consumed by next_char or
  // eat.
  DeError error(std::string code) const {
    DeError e{std::move(code)};
    set_position(e, i_);
    return e;
  }
  // Positions the error one past the cursor so the column names the character about to be read,
  // clamped at the end of input.
  DeError peek_error(std::string code) const {
    DeError e{std::move(code)};
    set_position(e, std::min(n_, i_ + 1));
    return e;
  }
  // Errors built by the wire helpers carry no position. fix gives them the cursor's position,
  // while errors that already have one keep it, so the innermost position wins.
  DeError fix(DeError e) const {
    if (!e.positioned()) set_position(e, i_);
    return e;
  }
  template <class T>
  DR<T> fixed(DR<T> r) const {
    if (!r) return derr(fix(std::move(r.error())));
    return r;
  }

  // Opens a nesting level at the current '[' or '{' and eats it.
  DR<void> enter() {
    // depth_ starts at 128 and this fails on reaching 0, so at most 127 containers can be open at
    // once. That bounds the recursion of the typed readers and of ignore_value.
    if (--depth_ == 0) return derr(peek_error("recursion limit exceeded"));
    eat();
    return {};
  }
  // Every successful enter must be matched by leave once the container's contents have been read.
  void leave() { ++depth_; }

  // Runs after an array's contents. A ',' here means the visitor stopped before the array ended,
  // as when a record array has more elements than its fields. That case is reported as "trailing
  // characters", or as "trailing comma" when only ']' follows.
  DR<void> end_seq() {
    auto c = ws();
    if (!c) return derr(peek_error(kEofList));
    if (*c == ']') {
      eat();
      return {};
    }
    if (*c == ',') {
      eat();
      auto d = ws();
      if (d && *d == ']') return derr(peek_error("trailing comma"));
      return derr(peek_error("trailing characters"));
    }
    return derr(peek_error("trailing characters"));
  }
  // Runs after an object's contents and eats its '}'; a ',' here is reported as a trailing comma.
  DR<void> end_map() {
    auto c = ws();
    if (!c) return derr(peek_error(kEofObject));
    if (*c == '}') {
      eat();
      return {};
    }
    if (*c == ',') return derr(peek_error("trailing comma"));
    return derr(peek_error("trailing characters"));
  }
  // The result of a container visit combined with its closing check.
  template <class T>
  static DR<T> combine(DR<T> ret, DR<void> end) {
    // An error from the contents takes precedence over one from the closing bracket.
    if (!ret) return ret;
    if (!end) return derr(std::move(end.error()));
    return ret;
  }
  // Opens the '[' (`list`) or '{' at the cursor, runs `visit` inside and
  // checks the closing bracket.
  template <class T, class F>
  DR<T> in_container(bool list, F&& visit) {
    // Both arguments to combine are evaluated first, so the closing check runs even when visit
    // failed, and leave has already restored depth_. An unpositioned visit error, such as
    // missing_field for {"version": 1}, is then placed by fixed just past the '}' that end_map
    // ate.
    if (auto e = enter(); !e) return derr(std::move(e.error()));
    DR<T> ret = visit();
    leave();
    return fixed(combine(std::move(ret), list ? end_seq() : end_map()));
  }
  // The elements of the array at the cursor, each read by `elem(out)`.
  template <class T, class F>
  DR<T> array_elements(T out, F&& elem) {
    // Elements are read until has_next_element reports ']', which it leaves for end_seq to eat.
    // out is moved through the lambda so the result is built in place.
    return in_container<T>(true, [&]() -> DR<T> {
      bool first = true;
      while (true) {
        auto h = has_next_element(first);
        if (!h) return derr(std::move(h.error()));
        if (!*h) return std::move(out);
        if (auto r = elem(out); !r) return derr(std::move(r.error()));
      }
    });
  }
  // The entries of the object at the cursor, each value read after its colon
  // by `entry(out, key)`.
  template <class T, class F>
  DR<T> object_entries(T out, F&& entry) {
    // next_key stops at '}' without eating it and the colon is checked here, so `entry` starts
    // right at the value.
    return in_container<T>(false, [&]() -> DR<T> {
      bool first = true;
      while (true) {
        auto k = next_key(first);
        if (!k) return derr(std::move(k.error()));
        if (!*k) return std::move(out);
        if (auto col = colon(); !col) return derr(std::move(col.error()));
        if (auto r = entry(out, std::move(**k)); !r) return derr(std::move(r.error()));
      }
    });
  }

  // `first` belongs to the caller's loop: the first element needs no comma and later ones must
  // follow one. ']' returns false without being consumed, and a ',' directly before ']' is
  // rejected as a trailing comma.
  DR<bool> has_next_element(bool& first) {
    auto c = ws();
    if (!c) return derr(peek_error(kEofList));
    if (*c == ']') return false;
    if (first) {
      first = false;
      return true;
    }
    if (*c == ',') {
      eat();
      auto d = ws();
      if (!d) return derr(peek_error(kEofValue));
      if (*d == ']') return derr(peek_error("trailing comma"));
      return true;
    }
    return derr(peek_error("expected `,` or `]`"));
  }

  // The next key of an object, or none at its end.
  DR<std::optional<std::string>> next_key(bool& first) {
    std::string key;
    auto more = next_key_into(first, &key);
    if (!more) return derr(std::move(more.error()));
    if (!*more) return std::optional<std::string>();
    return std::optional<std::string>(std::move(key));
  }
  // Moves to the next key of an object and reads it into `key` (skips it
  // unchecked when null); false at the closing brace.
  DR<bool> next_key_into(bool& first, std::string* key) {
    // A '}' returns false without being eaten, whether or not entries came before it; a '}' right
    // after a comma is a trailing comma instead. With key null, scan_str still checks escapes and
    // control characters but not UTF-8 or surrogate pairing.
    auto c = ws();
    if (!c) return derr(peek_error(kEofObject));
    if (*c == '}') return false;
    if (*c == ',' && !first) {
      eat();
      c = ws();
    } else if (first) {
      first = false;
    } else {
      return derr(peek_error("expected `,` or `}`"));
    }
    if (!c) return derr(peek_error(kEofValue));
    if (*c == '"') {
      eat();
      if (auto s = scan_str(key); !s) return derr(std::move(s.error()));
      return true;
    }
    if (*c == '}') return derr(peek_error("trailing comma"));
    return derr(peek_error("key must be a string"));
  }

  DR<void> colon() {
    auto c = ws();
    if (!c) return derr(peek_error(kEofObject));
    if (*c != ':') return derr(peek_error("expected `:`"));
    eat();
    return {};
  }

  // Matches the rest of a literal after its first letter was eaten, such as "ull" after 'n'. A
  // mismatch is positioned at the wrong character.
  DR<void> parse_ident(std::string_view rest) {
    for (char expected : rest) {
      auto c = next_char();
      if (!c) return derr(error(kEofValue));
      if (*c != static_cast<uint8_t>(expected)) return derr(error("expected ident"));
    }
    return {};
  }

  // ---- strings

  DR<uint16_t> decode_hex_escape() {
    // Needs four bytes. When fewer remain the cursor jumps to the end, so the EOF error is
    // positioned there.
    if (n_ - i_ < 4) {
      i_ = n_;
      return derr(error(kEofString));
    }
    int v = 0;
    bool ok = true;
    // All four digits are consumed even when one is invalid, so the error lands after the escape;
    // "00e9" gives 0xE9.
    for (int k = 0; k < 4; ++k) {
      int h = hex_val(p_[i_ + static_cast<size_t>(k)]);
      if (h < 0) ok = false;
      v = v * 16 + (h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return derr(error("invalid escape"));
    return static_cast<uint16_t>(v);
  }

  DR<void> parse_unicode_escape(std::string* out) {
    auto n = decode_hex_escape();
    if (!n) return derr(std::move(n.error()));
    uint32_t n1 = *n;
    // When skipping (out null), no surrogate checks are done.
    if (!out) return {};
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return derr(error("lone leading surrogate in hex escape"));
    // Any value outside the surrogate range is a complete code point.
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      push_utf8(n1, *out);
      return {};
    }
    if (i_ >= n_) return derr(error(kEofString));
    if (p_[i_] != '\\') {
      ++i_;
      return derr(error("unexpected end of hex escape"));
    }
    ++i_;
    if (i_ >= n_) return derr(error(kEofString));
    if (p_[i_] != 'u') {
      ++i_;
      return derr(error("unexpected end of hex escape"));
    }
    ++i_;
    auto m = decode_hex_escape();
    if (!m) return derr(std::move(m.error()));
    uint32_t n2 = *m;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return derr(error("lone leading surrogate in hex escape"));
    push_utf8((((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, *out);
    return {};
  }

  DR<void> parse_escape(std::string* out) {
    auto c = next_char();
    if (!c) return derr(error(kEofString));
    char v;
    switch (*c) {
      case '"': v = '"'; break;
      case '\\': v = '\\'; break;
      case '/': v = '/'; break;
      case 'b': v = '\b'; break;
      case 'f': v = '\f'; break;
      case 'n': v = '\n'; break;
      case 'r': v = '\r'; break;
      case 't': v = '\t'; break;
      case 'u': return parse_unicode_escape(out);
      default: return derr(error("invalid escape"));
    }
    // With out null the escape is still checked, but nothing is kept.
    if (out) *out += v;
    return {};
  }

  // After the opening quote; `out` null skips the text without checking it.
  DR<void> scan_str(std::string* out) {
    // `start` marks the beginning of the current unescaped run, which is copied in one append when
    // the run ends.
    size_t start = i_;
    while (true) {
      while (i_ < n_ && p_[i_] != '"' && p_[i_] != '\\' && p_[i_] >= 0x20) ++i_;
      // A string cut off by the end of input, even in the middle of a run, fails here.
      if (i_ == n_) return derr(error(kEofString));
      uint8_t c = p_[i_];
      if (out) out->append(reinterpret_cast<const char*>(p_ + start), i_ - start);
      if (c == '"') {
        ++i_;
        // UTF-8 is checked once on the finished string, which covers raw multibyte input and
        // decoded escapes alike.
        if (out && !wire::utf8_valid(*out)) return derr(error("invalid unicode code point"));
        return {};
      }
      ++i_;
      if (c == '\\') {
        auto e = parse_escape(out);
        if (!e) return e;
        start = i_;
      } else {
        // Raw bytes below 0x20 must be escaped inside strings.
        return derr(error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
    }
  }
  DR<std::string> parse_str() {
    std::string s;
    auto r = scan_str(&s);
    if (!r) return derr(std::move(r.error()));
    return s;
  }

  // ---- numbers

  // After an optional '-' (already eaten when !positive).
  DR<Number> parse_integer(bool positive) {
    // `start` includes the '-', so strtod sees the sign in the float case.
    const size_t start = positive ? i_ : i_ - 1;
    auto c = next_char();
    if (!c) return derr(error(kEofValue));
    uint64_t sig = 0;
    bool overflow = false;
    // A leading 0 must stand alone: "01" is invalid, while "0.5" and "0e1" continue below.
    if (*c == '0') {
      if (is_digit(peek_or_null())) return derr(peek_error(kInvalidNumber));
    } else if (*c >= '1' && *c <= '9') {
      sig = *c - '0';
      while (is_digit(peek_or_null())) {
        uint64_t digit = peek_or_null() - '0';
        // The test guarantees that sig*10+digit fits in uint64. Once it would not, digits are
        // still consumed but sig stops growing, and the number becomes a float parsed from its
        // text, as for 18446744073709551616.
        if (!overflow && sig > (UINT64_MAX - digit) / 10) overflow = true;
        if (!overflow) sig = sig * 10 + digit;
        eat();
      }
    } else {
      return derr(error(kInvalidNumber));
    }
    bool is_float = overflow;
    if (peek_or_null() == '.') {
      is_float = true;
      eat();
      // A '.' must be followed by a digit; at end of input that is an EOF error rather than an
      // invalid number.
      if (!is_digit(peek_or_null())) {
        if (i_ < n_) return derr(peek_error(kInvalidNumber));
        return derr(peek_error(kEofValue));
      }
      while (is_digit(peek_or_null())) eat();
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      is_float = true;
      eat();
      // The exponent sign is optional, but at least one digit must follow it.
      if (peek_or_null() == '+' || peek_or_null() == '-') eat();
      auto d = next_char();
      if (!d) return derr(error(kEofValue));
      if (!is_digit(*d)) return derr(error(kInvalidNumber));
      while (is_digit(peek_or_null())) eat();
    }
    Number num{};
    if (is_float) {
      std::string text(reinterpret_cast<const char*>(p_ + start), i_ - start);
      // strtod reparses the full text, including the sign, fraction and exponent. A result that
      // overflows to infinity, such as 1e400, is rejected.
      double v = std::strtod(text.c_str(), nullptr);
      if (std::isinf(v)) return derr(error("number out of range"));
      num.kind = Number::Kind::F;
      num.f = v;
    } else if (positive) {
      num.kind = Number::Kind::U;
      num.u = sig;
    } else if (sig > (uint64_t{1} << 63)) {
      num.kind = Number::Kind::F;
      num.f = -static_cast<double>(sig);
    } else {
      // "-0" has no fraction or exponent: the integer 0.
      num.kind = Number::Kind::I;
      // 0 - sig wraps in uint64 and converts to the negative value; for sig = 2^63 this gives
      // INT64_MIN, so -9223372036854775808 stays an integer.
      num.i = static_cast<int64_t>(0 - sig);
    }
    return num;
  }

  // ---- generic

  // The description of the value at the cursor for an invalid-type error
  // (consumes scalars, not containers).
  DeError peek_invalid_type(std::string_view expected) {
    // Scalars are consumed so the error can quote what was found; a string "x" where a sequence
    // was expected is described by unexpected_str. A malformed scalar yields its own syntax error
    // instead.
    std::string what;
    switch (peek_or_null()) {
      case 'n': {
        eat();
        if (auto r = parse_ident("ull"); !r) return r.error();
        what = "unit value";
        break;
      }
      case 't': {
        eat();
        if (auto r = parse_ident("rue"); !r) return r.error();
        what = "boolean `true`";
        break;
      }
      case 'f': {
        eat();
        if (auto r = parse_ident("alse"); !r) return r.error();
        what = "boolean `false`";
        break;
      }
      case '-': {
        eat();
        auto num = parse_integer(false);
        if (!num) return num.error();
        what = describe(*num);
        break;
      }
      case '"': {
        eat();
        auto s = parse_str();
        if (!s) return s.error();
        what = wire::unexpected_str(*s);
        break;
      }
      // Containers are only named, not consumed.
      case '[': what = "sequence"; break;
      case '{': what = "map"; break;
      default:
        if (is_digit(peek_or_null())) {
          auto num = parse_integer(true);
          if (!num) return num.error();
          what = describe(*num);
          break;
        }
        return peek_error(kExpectedValue);
    }
    // fix positions the error at the cursor: after the scalar just consumed, or at the bracket of
    // a container.
    return fix(DeError{wire::invalid_type(what, expected)});
  }

  // Skips one value of any kind with the same syntax checks as a real parse, but builds nothing.
  // Strings are scanned with a null output, so their UTF-8 is not checked. Used for unknown record
  // keys.
  DR<void> ignore_value() {
    auto c = ws();
    if (!c) return derr(peek_error(kEofValue));
    switch (*c) {
      case 'n': eat(); return parse_ident("ull");
      case 't': eat(); return parse_ident("rue");
      case 'f': eat(); return parse_ident("alse");
      case '"': eat(); return scan_str(nullptr);
      case '-': {
        eat();
        auto num = parse_integer(false);
        if (!num) return derr(std::move(num.error()));
        return {};
      }
      // Skipped arrays and objects open a nesting level like any container, so deeply nested
      // unknown values still hit the depth limit.
      case '[': {
        auto e = enter();
        if (!e) return e;
        bool first = true;
        while (true) {
          auto c2 = ws();
          if (!c2) return derr(peek_error(kEofList));
          if (*c2 == ']') {
            eat();
            break;
          }
          if (*c2 == ',' && !first) {
            eat();
          } else if (first) {
            first = false;
          } else {
            return derr(peek_error("expected `,` or `]`"));
          }
          auto v = ignore_value();
          if (!v) return v;
        }
        leave();
        return {};
      }
      case '{': {
        auto e = enter();
        if (!e) return e;
        bool first = true;
        while (true) {
          auto k = next_key_into(first, nullptr);
          if (!k) return derr(std::move(k.error()));
          // next_key_into stops at '}' without eating it, so it is eaten here.
          if (!*k) {
            eat();
            break;
          }
          auto col = colon();
          if (!col) return col;
          auto v = ignore_value();
          if (!v) return v;
        }
        leave();
        return {};
      }
      default:
        if (is_digit(*c)) {
          auto num = parse_integer(true);
          if (!num) return derr(std::move(num.error()));
          return {};
        }
        return derr(peek_error(kExpectedValue));
    }
  }
  // Builds a generic Content tree for a value whose type is not known yet: a dtype's "args" read
  // before its "type", and attribute values.
  DR<Content> any() {
    auto c = ws();
    if (!c) return derr(peek_error(kEofValue));
    DR<Content> v;
    Content out;
    switch (*c) {
      case 'n': {
        eat();
        if (auto r = parse_ident("ull"); !r) return derr(std::move(r.error()));
        out.kind = Content::Kind::Unit;
        return out;
      }
      case 't':
      case 'f': {
        eat();
        if (auto r = parse_ident(*c == 't' ? "rue" : "alse"); !r) return derr(std::move(r.error()));
        out.kind = Content::Kind::Bool;
        out.b = *c == 't';
        return out;
      }
      case '"': {
        eat();
        auto s = parse_str();
        if (!s) return derr(std::move(s.error()));
        out.kind = Content::Kind::Str;
        out.s = std::move(*s);
        return out;
      }
      case '[': {
        out.kind = Content::Kind::Seq;
        return array_elements(std::move(out), [&](Content& seq) -> DR<void> {
          auto el = any();
          if (!el) return derr(std::move(el.error()));
          seq.seq.push_back(std::move(*el));
          return {};
        });
      }
      // Entries are stored flat in map.map as key, value, key, value, with each key as Str
      // content: {"a": 1} gives [Str "a", U64 1]. Repeated keys are all kept.
      case '{': {
        out.kind = Content::Kind::Map;
        return object_entries(std::move(out), [&](Content& map, std::string key) -> DR<void> {
          Content k;
          k.kind = Content::Kind::Str;
          k.s = std::move(key);
          auto val = any();
          if (!val) return derr(std::move(val.error()));
          map.map.push_back(std::move(k));
          map.map.push_back(std::move(*val));
          return {};
        });
      }
      default: {
        // The number kinds map one to one onto U64, I64 and F64 content.
        if (*c == '-' || is_digit(*c)) {
          bool positive = *c != '-';
          if (!positive) eat();
          auto num = parse_integer(positive);
          if (!num) return derr(std::move(num.error()));
          switch (num->kind) {
            case Number::Kind::U: out.kind = Content::Kind::U64, out.u = num->u; break;
            case Number::Kind::I: out.kind = Content::Kind::I64, out.i = num->i; break;
            case Number::Kind::F: out.kind = Content::Kind::F64, out.f = num->f; break;
          }
          return out;
        }
        return derr(peek_error(kExpectedValue));
      }
    }
  }

  // A value that only null satisfies, read like any value (unit variants' args).
  DR<void> unit_any(std::string_view expected) {
    auto c = ws();
    if (!c) return derr(peek_error(kEofValue));
    // A container is entered only to report it as the wrong type. Its contents are not read, and
    // in_container gives the error its position.
    if (*c == '[' || *c == '{') {
      const bool list = *c == '[';
      return in_container<void>(list, [&]() -> DR<void> {
        return derr(wire::invalid_type(list ? "sequence" : "map", expected));
      });
    }
    if (*c == 'n') {
      eat();
      return parse_ident("ull");
    }
    if (*c == 't' || *c == 'f' || *c == '"' || *c == '-' || is_digit(*c)) return derr(peek_invalid_type(expected));
    return derr(peek_error(kExpectedValue));
  }

  // ---- typed values

  template <class T>
  DR<T> unsigned_number(T max, std::string_view expected) {
    // Accepts only non-negative integers up to `max`. With max UINT32_MAX, 4294967296 and -1 fail
    // as invalid values, as does "-0", which parses as signed 0. 1.5 and 1e3 fail as an invalid
    // type.
    auto c = ws();
    if (!c) return derr(peek_error(kEofValue));
    if (*c != '-' && !is_digit(*c)) return derr(peek_invalid_type(expected));
    const bool positive = *c != '-';
    if (!positive) eat();
    auto num = parse_integer(positive);
    if (!num) return derr(std::move(num.error()));
    if (num->kind == Number::Kind::U && num->u <= max) return static_cast<T>(num->u);
    std::string msg;
    if (num->kind == Number::Kind::U)
      msg = wire::invalid_value(wire::unexpected_unsigned(num->u), expected);
    else if (num->kind == Number::Kind::I)
      msg = wire::invalid_value(wire::unexpected_signed(num->i), expected);
    else
      msg = wire::invalid_type(wire::unexpected_float(num->f), expected);
    return derr(fix(DeError{std::move(msg)}));
  }

  DR<std::string> string_value() {
    auto c = ws();
    if (!c) return derr(peek_error(kEofValue));
    if (*c == '"') {
      eat();
      return parse_str();
    }
    return derr(peek_invalid_type("a string"));
  }

  // A sequence read element by element.
  template <class T, class F>
  DR<std::vector<T>> seq(F&& elem) {
    // Anything but '[' is rejected before a level is opened, naming what was found.
    auto c = ws();
    if (!c) return derr(peek_error(kEofValue));
    if (*c != '[') return derr(peek_invalid_type("a sequence"));
    return array_elements(std::vector<T>(), [&](std::vector<T>& out) -> DR<void> {
      auto el = elem();
      if (!el) return derr(std::move(el.error()));
      out.push_back(std::move(*el));
      return {};
    });
  }

  // A map from names to values; a repeated name keeps its first position.
  template <class V, class F>
  DR<OrderedMap<V>> name_map(F&& value) {
    // Anything but '{' is rejected; each key is read as a string and each value by `value`.
    auto c = ws();
    if (!c) return derr(peek_error(kEofValue));
    if (*c != '{') return derr(peek_invalid_type("a map"));
    return object_entries(OrderedMap<V>(), [&](OrderedMap<V>& out, std::string key) -> DR<void> {
      auto v = value();
      if (!v) return derr(std::move(v.error()));
      out.insert_or_assign(std::move(key), std::move(*v));
      return {};
    });
  }

  // A record given as an object or an array.
  template <class T, class MapFn, class SeqFn>
  DR<T> record(std::string_view expecting, MapFn&& visit_map, SeqFn&& visit_seq) {
    // Every record type accepts both layouts, chosen by the first character alone.
    auto c = ws();
    if (!c) return derr(peek_error(kEofValue));
    if (*c == '[') return in_container<T>(true, visit_seq);
    if (*c == '{') return in_container<T>(false, visit_map);
    return derr(peek_invalid_type(expecting));
  }

  // The next key of a record object matched against `names`: -2 at the end,
  // -1 for an unknown key.
  DR<FieldIndex> field_key(bool& first, const std::string_view* names, size_t count) {
    auto k = next_key(first);
    if (!k) return derr(std::move(k.error()));
    if (!*k) return -2;
    // A linear search; the callers pass at most five names.
    for (size_t i = 0; i < count; ++i)
      if (**k == names[i]) return static_cast<FieldIndex>(i);
    return -1;
  }

  // Skips an unknown key's value.
  DR<void> skip_value() {
    if (auto col = colon(); !col) return col;
    return ignore_value();
  }

  // The entries of a record object: keys naming one of the `count` fields in
  // `names` (others are skipped), none twice, marked in `seen`; `field(f)`
  // reads the value of field f after its colon.
  template <class F>
  DR<void> map_fields(const std::string_view* names, size_t count, bool* seen, F&& field) {
    // Unknown keys are skipped along with their values, even when repeated. A known key seen twice
    // fails before its value is read. `count` may be smaller than the names array, so that the
    // remaining names count as unknown.
    bool first = true;
    while (true) {
      auto f = field_key(first, names, count);
      if (!f) return derr(std::move(f.error()));
      if (*f == -2) return {};
      if (*f == -1) {
        if (auto sk = skip_value(); !sk) return sk;
        continue;
      }
      // The duplicate_field error has no position yet; in_container's fix gives it one.
      if (seen[*f]) return derr(wire::duplicate_field(names[*f]));
      seen[*f] = true;
      if (auto col = colon(); !col) return col;
      if (auto r = field(static_cast<size_t>(*f)); !r) return r;
    }
  }

  // The elements of a record array read into fields 0, 1, ... by `field(f)`;
  // the number of fields read before the elements ran out, `count` at most.
  template <class F>
  DR<size_t> seq_fields(size_t count, F&& field) {
    // Stops early when the array ends and returns how many fields were read. Elements beyond
    // `count` are left for end_seq to reject.
    bool first = true;
    for (size_t f = 0; f < count; ++f) {
      auto h = has_next_element(first);
      if (!h) return derr(std::move(h.error()));
      if (!*h) return f;
      if (auto r = field(f); !r) return derr(std::move(r.error()));
    }
    return count;
  }

  // An identifier given as a string (deserialize_str with a variant visitor).
  DR<size_t> ident_str(const std::string_view* names, size_t count, bool dtype) {
    // Returns the index of the matching name. `dtype` chooses between the two unknown-variant
    // messages.
    auto c = ws();
    if (!c) return derr(peek_error(kEofValue));
    if (*c != '"') return derr(peek_invalid_type("variant identifier"));
    eat();
    auto s = parse_str();
    if (!s) return derr(std::move(s.error()));
    for (size_t i = 0; i < count; ++i)
      if (*s == names[i]) return i;
    return derr(fix(DeError{dtype ? wire::unknown_dtype_variant(*s) : wire::unknown_variant(*s, names, count)}));
  }

  // A unit variant given as its name or as {"name": null}.
  DR<size_t> unit_enum(const std::string_view* names, size_t count, bool dtype) {
    auto c = ws();
    if (!c) return derr(peek_error(kEofValue));
    if (*c == '"') return ident_str(names, count, dtype);
    // Only the string and single-entry object forms are accepted; any other value gets a plain
    // "expected value".
    if (*c != '{') return derr(peek_error(kExpectedValue));
    auto e = enter();
    if (!e) return derr(std::move(e.error()));
    // The object must hold exactly one key, the variant name, with a null value. A second entry
    // fails at its ',' because the check below wants '}'.
    auto v = ident_str(names, count, dtype);
    if (!v) return v;
    if (auto col = colon(); !col) return derr(std::move(col.error()));
    // The unit value.
    auto u = ws();
    if (!u) return derr(peek_error(kEofValue));
    if (*u == 'n') {
      eat();
      if (auto r = parse_ident("ull"); !r) return derr(std::move(r.error()));
    } else {
      return derr(peek_invalid_type("unit"));
    }
    leave();
    auto close = ws();
    if (!close) return derr(error(kEofObject));
    if (*close != '}') return derr(error(kExpectedValue));
    eat();
    return v;
  }

  // The index is cast straight to config::Codec, so kCodecNames must follow the enum's order: 0
  // Zstd, 1 Lz4, 2 Uncompressed.
  DR<config::Codec> codec() {
    auto v = unit_enum(kCodecNames, 3, false);
    if (!v) return derr(std::move(v.error()));
    return static_cast<config::Codec>(*v);
  }

  // ---- element types

  DR<DType> dtype_args(size_t variant) {
    // Non-list variants accept only null as args, and errors are reported against the variant's
    // unit expectation.
    if (!schema::dtype_wire::variant_is_list(variant)) {
      auto u = unit_any(wire::unit_variant_expecting(variant));
      if (!u) return derr(std::move(u.error()));
      return wire::plain_dtype(variant);
    }
    // Only for variant 14 do the args need "size". For the other list variants map_fields is given
    // a count of 1, so a "size" key is skipped as unknown.
    const bool fixed_size = variant == 14;
    static constexpr std::string_view kFields[2] = {"child", "size"};
    std::string expecting = wire::struct_variant_expecting(variant);
    // The args of a list variant must be an object; the array layout is rejected with an invalid
    // type.
    return record<DType>(
        expecting,
        [&]() -> DR<DType> {
          std::optional<DType> child;
          uint32_t size = 0;
          bool seen[2] = {};
          auto r = map_fields(kFields, fixed_size ? 2 : 1, seen, [&](size_t f) -> DR<void> {
            if (f == 0) {
              auto d = dtype();
              if (!d) return derr(std::move(d.error()));
              child = std::move(*d);
            } else {
              auto s = unsigned_number<uint32_t>(UINT32_MAX, "u32");
              if (!s) return derr(std::move(s.error()));
              size = *s;
            }
            return {};
          });
          if (!r) return derr(std::move(r.error()));
          // "child" is required for every list variant; size stays 0 unless the variant is
          // fixed-size.
          if (!child) return derr(wire::missing_field("child"));
          if (fixed_size && !seen[1]) return derr(wire::missing_field("size"));
          return wire::list_dtype(variant, std::move(*child), size);
        },
        [&]() -> DR<DType> { return derr(wire::invalid_type("sequence", expecting)); });
  }

  DR<DType> dtype() {
    using schema::dtype_wire::kStoredNames;
    using schema::dtype_wire::kVariantCount;
    // Accepts {"type": name, "args": ...} with the two keys in either order and any other keys
    // skipped, or the array form [name, args]. The type name may be a bare string or {"name":
    // null}.
    return record<DType>(
        wire::kDTypeExpecting,
        [&]() -> DR<DType> {
          bool first = true;
          // 0 end, 1 "type", 2 "args"; other keys are skipped.
          auto next_relevant = [&]() -> DR<int> {
            static constexpr std::string_view kKeys[2] = {"type", "args"};
            while (true) {
              auto f = field_key(first, kKeys, 2);
              if (!f) return derr(std::move(f.error()));
              if (*f == -2) return 0;
              if (*f >= 0) return *f + 1;
              if (auto sk = skip_value(); !sk) return derr(std::move(sk.error()));
            }
          };
          // Once args are read, any further "type" or "args" key is a duplicate; unknown keys up
          // to the closing brace are skipped.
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
          // Type first: the variant is known, so args are parsed straight into a DType, and a
          // non-list variant may omit args entirely.
          if (*k1 == 1) {
            if (auto col = colon(); !col) return derr(std::move(col.error()));
            auto v = unit_enum(kStoredNames, kVariantCount, true);
            if (!v) return derr(std::move(v.error()));
            auto k2 = next_relevant();
            if (!k2) return derr(std::move(k2.error()));
            if (*k2 == 1) return derr(wire::duplicate_field("type"));
            if (*k2 == 0) {
              if (schema::dtype_wire::variant_is_list(*v)) return derr(wire::missing_field("args"));
              return wire::plain_dtype(*v);
            }
            if (auto col = colon(); !col) return derr(std::move(col.error()));
            auto d = dtype_args(*v);
            if (!d) return d;
            return no_more(std::move(*d));
          }
          // Args first: the variant is not yet known, so the args are buffered as generic Content.
          // They are converted once the following "type" names the variant, as in {"args":
          // {"child": ...}, "type": <list name>}.
          if (auto col = colon(); !col) return derr(std::move(col.error()));
          auto content = any();
          if (!content) return derr(std::move(content.error()));
          auto k2 = next_relevant();
          if (!k2) return derr(std::move(k2.error()));
          if (*k2 == 0) return derr(wire::missing_field("type"));
          if (*k2 == 2) return derr(wire::duplicate_field("args"));
          if (auto col = colon(); !col) return derr(std::move(col.error()));
          auto v = unit_enum(kStoredNames, kVariantCount, true);
          if (!v) return derr(std::move(v.error()));
          auto d = wire::dtype_args_from_content(*v, *content);
          if (!d) return d;
          return no_more(std::move(*d));
        },
        [&]() -> DR<DType> {
          // Array form: exactly [name, args]. Zero or one element gives an invalid length, and a
          // third element is rejected by end_seq as trailing characters.
          bool first = true;
          auto h = has_next_element(first);
          if (!h) return derr(std::move(h.error()));
          if (!*h) return derr(wire::invalid_length(0, wire::kDTypeExpecting));
          auto v = ident_str(kStoredNames, kVariantCount, true);
          if (!v) return derr(std::move(v.error()));
          h = has_next_element(first);
          if (!h) return derr(std::move(h.error()));
          if (!*h) return derr(wire::invalid_length(1, wire::kDTypeExpecting));
          return dtype_args(*v);
        });
  }

  // ---- records

  DR<uint64_t> u64_value() { return unsigned_number<uint64_t>(UINT64_MAX, "u64"); }
  DR<std::vector<uint64_t>> u64_seq() { return seq<uint64_t>([&] { return u64_value(); }); }
  DR<std::vector<std::string>> string_seq() { return seq<std::string>([&] { return string_value(); }); }

  // Attribute values are read as generic Content and converted by wire::attr_from_content.
  DR<Attr> attr() {
    auto c = any();
    if (!c) return derr(std::move(c.error()));
    return wire::attr_from_content(*c);
  }

  // Reads field `f` of an array schema at the cursor into `s`.
  DR<void> schema_field(ArraySchema& s, size_t f) {
    // Field indices follow array_schema's kFields order, which also fixes the element order of the
    // array form: dtype, shape, chunk_shape, dimension_names, codec.
    switch (f) {
      case 0: {
        auto v = dtype();
        if (!v) return derr(std::move(v.error()));
        s.dtype = std::move(*v);
        return {};
      }
      case 1:
      case 2: {
        auto v = u64_seq();
        if (!v) return derr(std::move(v.error()));
        (f == 1 ? s.shape : s.chunk_shape) = std::move(*v);
        return {};
      }
      case 3: {
        auto v = string_seq();
        if (!v) return derr(std::move(v.error()));
        s.dimension_names = std::move(*v);
        return {};
      }
      default: {
        auto v = codec();
        if (!v) return derr(std::move(v.error()));
        s.codec = *v;
        return {};
      }
    }
  }

  // All five fields are required in either layout. In object form, the first missing one in
  // kFields order is reported.
  DR<ArraySchema> array_schema() {
    static constexpr std::string_view kFields[5] = {"dtype", "shape", "chunk_shape", "dimension_names", "codec"};
    return record<ArraySchema>(
        "struct ArraySchema",
        [&]() -> DR<ArraySchema> {
          ArraySchema s;
          bool seen[5] = {};
          auto r = map_fields(kFields, 5, seen, [&](size_t f) { return schema_field(s, f); });
          if (!r) return derr(std::move(r.error()));
          for (size_t f = 0; f < 5; ++f)
            if (!seen[f]) return derr(wire::missing_field(kFields[f]));
          return s;
        },
        [&]() -> DR<ArraySchema> {
          ArraySchema s;
          auto got = seq_fields(5, [&](size_t f) { return schema_field(s, f); });
          if (!got) return derr(std::move(got.error()));
          // [dtype, shape] gives invalid_length 2.
          if (*got < 5) return derr(wire::invalid_length(*got, "struct ArraySchema with 5 elements"));
          return s;
        });
  }

  // Both fields are optional in either layout; an absent one keeps DatasetMeta's default.
  DR<meta::DatasetMeta> dataset_meta() {
    static constexpr std::string_view kFields[2] = {"arrays", "attributes"};
    auto field = [&](meta::DatasetMeta& d, size_t f) -> DR<void> {
      if (f == 0) {
        auto v = name_map<ArraySchema>([&] { return array_schema(); });
        if (!v) return derr(std::move(v.error()));
        d.arrays = std::move(*v);
      } else {
        auto v = name_map<Attr>([&] { return attr(); });
        if (!v) return derr(std::move(v.error()));
        d.attributes = std::move(*v);
      }
      return {};
    };
    return record<meta::DatasetMeta>(
        "struct DatasetMeta",
        [&]() -> DR<meta::DatasetMeta> {
          meta::DatasetMeta d;
          bool seen[2] = {};
          auto r = map_fields(kFields, 2, seen, [&](size_t f) { return field(d, f); });
          if (!r) return derr(std::move(r.error()));
          return d;
        },
        [&]() -> DR<meta::DatasetMeta> {
          meta::DatasetMeta d;
          auto r = seq_fields(2, [&](size_t f) { return field(d, f); });
          if (!r) return derr(std::move(r.error()));
          return d;
        });
  }

  // In object form, version and datasets are required, while a missing codec keeps StoreMeta's
  // default. The array form needs all three.
  DR<meta::StoreMeta> store_meta() {
    static constexpr std::string_view kFields[3] = {"version", "codec", "datasets"};
    auto field = [&](meta::StoreMeta& m, size_t f) -> DR<void> {
      if (f == 0) {
        auto v = unsigned_number<uint32_t>(UINT32_MAX, "u32");
        if (!v) return derr(std::move(v.error()));
        m.version = *v;
      } else if (f == 1) {
        auto v = codec();
        if (!v) return derr(std::move(v.error()));
        m.codec = *v;
      } else {
        auto v = name_map<meta::DatasetMeta>([&] { return dataset_meta(); });
        if (!v) return derr(std::move(v.error()));
        // The parsed name map is moved into the SharedOrderedMap that StoreMeta holds.
        m.datasets = SharedOrderedMap<meta::DatasetMeta>(std::move(*v));
      }
      return {};
    };
    return record<meta::StoreMeta>(
        "struct StoreMeta",
        [&]() -> DR<meta::StoreMeta> {
          meta::StoreMeta m;
          bool seen[3] = {};
          auto r = map_fields(kFields, 3, seen, [&](size_t f) { return field(m, f); });
          if (!r) return derr(std::move(r.error()));
          if (!seen[0]) return derr(wire::missing_field("version"));
          if (!seen[2]) return derr(wire::missing_field("datasets"));
          return m;
        },
        [&]() -> DR<meta::StoreMeta> {
          meta::StoreMeta m;
          auto got = seq_fields(3, [&](size_t f) { return field(m, f); });
          if (!got) return derr(std::move(got.error()));
          // Without a codec the datasets are missing too.
          if (*got < 3) return derr(wire::invalid_length(*got == 0 ? 0 : 2, "struct StoreMeta with 3 elements"));
          return m;
        });
  }

  // p_ and n_ describe the borrowed input, i_ is the cursor, and depth_ is the remaining nesting
  // budget that enter and leave maintain.
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
  int depth_ = 128;
};

}  // namespace

// Parses the whole input as one document; any non-whitespace after it fails with "trailing
// characters". The bytes only need to live for this call.
DR<meta::StoreMeta> read_store_meta(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  return r.document();
}

}  // namespace nuvra::json
