// The arrays and values shared by the crash test and the writer it kills.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace crash {

struct Target {
  const char* dataset;
  const char* array;
};

// Dataset "e" shares the array file "a0" with dataset "d".
inline constexpr std::array<Target, 4> kTargets{{{"d", "a0"}, {"d", "a1"}, {"d", "a2"}, {"e", "a0"}}};
inline const std::vector<uint64_t> kShape{32, 48};
inline const std::vector<uint64_t> kChunk{8, 16};  // 12 chunks per array
inline constexpr const char* kFlushAttr = "flush";

// Datasets that declare "a0" too, beside d's and e's writes of it. Flush k
// deletes f's a0 when k is odd and defines it again (kShape) when k is even;
// it deletes g's a0 and defines it again with redefined_shape(k). Their
// patterns are those of targets kToggledAt and kRedefinedAt.
inline constexpr Target kToggled{"f", "a0"};
inline constexpr Target kRedefined{"g", "a0"};
inline constexpr size_t kToggledAt = kTargets.size();
inline constexpr size_t kRedefinedAt = kTargets.size() + 1;

inline bool toggled_present(int64_t k) { return k % 2 == 0; }
inline std::vector<uint64_t> redefined_shape(int64_t k) { return {8 * static_cast<uint64_t>(1 + k % 3), kShape[1]}; }

// The cells that flush number k writes into target t (`count` of them).
inline std::vector<int64_t> pattern(int64_t k, size_t t, uint64_t count = kShape[0] * kShape[1]) {
  std::vector<int64_t> out(count);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = k * 1000000 + static_cast<int64_t>(t) * 100000 + static_cast<int64_t>(i);
  }
  return out;
}

// The flush number whose pattern `cells` holds for target t, or -1 when they
// are not one flush's pattern.
inline int64_t flush_of(const std::vector<int64_t>& cells, size_t t) {
  if (cells.empty()) return -1;
  const int64_t k = (cells[0] - static_cast<int64_t>(t) * 100000) / 1000000;
  return cells == pattern(k, t, cells.size()) ? k : -1;
}

}  // namespace crash
