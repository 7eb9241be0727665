/*
 * Converts element-type tags to and from positions in two parallel name tables, and nanosecond
 * counts to and from UTC timestamp text. The two tables share positions, so a position found
 * through the stored names also indexes the variant names. The timestamp code uses era arithmetic
 * over 400-year Gregorian cycles to convert between day counts and dates, and floor division so
 * that instants before 1970 fall on the earlier day and second.
 */
#include "nuvra/src/schema.hpp"

#include <cstdio>

namespace nuvra::schema {

namespace dtype_wire {

const std::string_view kStoredNames[kVariantCount] = {
    "bool",    "int8",    "int16",   "int32",   "int64",  "u_int8", "u_int16",
    "u_int32", "u_int64", "float32", "float64", "string", "binary", "timestamp_nanoseconds",
    "fixed_size_list", "list"};

const std::string_view kVariantNames[kVariantCount] = {
    "Bool",    "Int8",    "Int16",   "Int32",   "Int64",  "UInt8",  "UInt16",
    "UInt32",  "UInt64",  "Float32", "Float64", "String", "Binary", "TimestampNs",
    "FixedSizeList", "List"};

// Three tags are placed at positions 13 to 15 explicitly. Every other tag's numeric value is taken
// as its table position, and tag_of_variant inverts this mapping.
size_t variant_of_tag(tessra::dtype::Tag t) {
  using tessra::dtype::Tag;
  switch (t) {
    case Tag::TimestampNs: return 13;
    case Tag::FixedSizeList: return 14;
    case Tag::List: return 15;
    default: return static_cast<size_t>(t);
  }
}

tessra::dtype::Tag tag_of_variant(size_t variant) {
  using tessra::dtype::Tag;
  switch (variant) {
    case 13: return Tag::TimestampNs;
    case 14: return Tag::FixedSizeList;
    case 15: return Tag::List;
    default: return static_cast<Tag>(variant);
  }
}

// Matches by exact, case-sensitive comparison with the stored names only, so a name like "Int8"
// from the other table is not found.
std::optional<size_t> variant_from_name(std::string_view name) {
  for (size_t i = 0; i < kVariantCount; ++i)
    if (kStoredNames[i] == name) return i;
  return std::nullopt;
}

}  // namespace dtype_wire

namespace timestamp_ns_wire {

namespace {

constexpr int64_t kNanos = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Treats January and February as months of the previous year, so the leap day falls at the end.
  // As a check, 1970-01-01 gives y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

// The inverse of days_from_civil. It shifts the count to the March-based origin, splits it into
// era and day of era, and moves January and February back into the following year on return.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Integer division that rounds toward negative infinity. For example, floor_div(-1, 86400) is -1,
// where plain division gives 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Example: ns = -1 gives s = -1, f = 999999999, d = -1 and r = 86399, which prints as
// 1969-12-31T23:59:59.999999999Z. The fraction uses the shortest of 3, 6 or 9 digits that loses
// nothing, and it is left out when zero.
std::string serialize(int64_t ns) {
  const int64_t s = floor_div(ns, kNanos);
  int64_t f = ns % kNanos;  // s * 10^9 itself can overflow at the low end
  if (f < 0) f += kNanos;
  const int64_t d = floor_div(s, 86400);
  const int64_t r = s - d * 86400;
  const Civil c = civil_from_days(d);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(c.y), c.m, c.d, static_cast<long long>(r / 3600),
                        static_cast<long long>(r / 60 % 60), static_cast<long long>(r % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (f != 0) {
    if (f % 1000000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(f / 1000000));
    else if (f % 1000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(f / 1000));
    else
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(f));
    out.append(buf, static_cast<size_t>(n));
  }
  out += 'Z';
  return out;
}

namespace {

// digits and lit advance only on success, and digits needs exactly `count` digits. next reads
// without a bounds check, so callers test at_digit or done first.
class Cursor {
 public:
  explicit Cursor(std::string_view t) : t_(t) {}
  bool digits(size_t count, unsigned& out) {
    if (t_.size() - i_ < count) return false;
    unsigned v = 0;
    for (size_t k = 0; k < count; ++k) {
      char c = t_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i_ += count;
    out = v;
    return true;
  }
  bool lit(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool at_digit() const { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; }
  char next() { return t_[i_++]; }
  bool done() const { return i_ == t_.size(); }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

// Accepts YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z or ±HH:MM, with T and Z in either
// case. The syntax is checked before the ranges, and the offset is subtracted to reach UTC. For
// example, 1970-01-01T01:00:00+01:00 gives 0.
std::expected<int64_t, std::string> deserialize(std::string_view text) {
  auto bad = [](const char* what) { return std::unexpected<std::string>(what); };
  Cursor c(text);
  unsigned year, month, day, hour, minute, second;
  if (!c.digits(4, year) || !c.lit('-') || !c.digits(2, month) || !c.lit('-') || !c.digits(2, day))
    return bad("input contains invalid characters");
  if (!c.lit('T') && !c.lit('t')) return bad("input contains invalid characters");
  if (!c.digits(2, hour) || !c.lit(':') || !c.digits(2, minute) || !c.lit(':') || !c.digits(2, second))
    return bad("input contains invalid characters");
  int64_t frac = 0;
  if (c.lit('.')) {
    if (!c.at_digit()) return bad("input contains invalid characters");
    // Scale starts at tenths of a second in nanoseconds and reaches 0 after nine digits, so any
    // further digits are accepted but truncated.
    int64_t scale = 100000000;
    while (c.at_digit()) {
      int64_t digit = c.next() - '0';
      frac += digit * scale;
      scale /= 10;
    }
  }
  int64_t offset = 0;
  // Z means an offset of zero.
  if (c.lit('Z') || c.lit('z')) {
  } else if (c.done()) {
    // Text ending right after the seconds or fraction, with no zone at all, is rejected.
    return bad("premature end of input");
  } else {
    char sign = c.next();
    if (sign != '+' && sign != '-') return bad("input contains invalid characters");
    unsigned oh, om;
    if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om)) return bad("input contains invalid characters");
    if (oh >= 24 || om >= 60) return bad("input is out of range");
    offset = (static_cast<int64_t>(oh) * 60 + om) * 60 * (sign == '-' ? -1 : 1);
  }
  if (!c.done()) return bad("trailing input");
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return bad("input is out of range");
  // A leap second counts as the first second of the next minute.
  int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Computed in 128 bits so that the product cannot overflow before the range check.
  __int128 n = static_cast<__int128>(secs) * kNanos + frac;
  if (n < INT64_MIN || n > INT64_MAX) return bad("timestamp out of nanosecond range (1677-09-21 .. 2262-04-11)");
  return static_cast<int64_t>(n);
}

}  // namespace timestamp_ns_wire

}  // namespace nuvra::schema
