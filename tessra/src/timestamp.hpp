// Timestamps: signed 64-bit nanoseconds since 1970-01-01T00:00:00Z.
#pragma once

#include <compare>
#include <cstdint>

namespace tessra::timestamp {

struct TimestampNs {
  int64_t ns = 0;

  constexpr TimestampNs() = default;
  constexpr explicit TimestampNs(int64_t v) : ns(v) {}
  friend constexpr auto operator<=>(const TimestampNs&, const TimestampNs&) = default;
};

static_assert(sizeof(TimestampNs) == 8);

}  // namespace tessra::timestamp
