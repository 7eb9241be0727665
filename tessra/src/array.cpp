#include "tessra/src/array.hpp"

#include "platform/src/checked.hpp"

namespace tessra::array {

using error::Error;
using error::Result;
using error::fail;

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length (1 to 4) of the well-formed UTF-8 sequence at p, or 0 with *bad set
// to the length of the maximal ill-formed subpart starting there (at least 1).
inline size_t utf8_sequence(const uint8_t* p, size_t avail, size_t* bad) {
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;  // no overlongs
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    need = 2;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;  // no overlongs
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes, C0, C1 and F5..FF never start a sequence.
    *bad = 1;
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= avail || p[i] < lo || p[i] > hi) {
      *bad = i;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

Error out_of_memory() { return Error::io(std::make_error_code(std::errc::not_enough_memory)); }

Result<void> check_chunk_len(uint64_t len) {
  if (len > kMaxChunkBytes) {
    return fail(Error::invalid_footer("chunk payload of " + std::to_string(len) +
                                      " bytes exceeds the chunk length limit of " +
                                      std::to_string(kMaxChunkBytes) + " bytes"));
  }
  return {};
}

void append_utf8_lossy(std::string_view in, std::string& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  size_t run = 0;  // start of the well-formed run not yet copied
  while (i < n) {
    while (i + 8 <= n && (platform::load_le<uint64_t>(p + i) & 0x8080808080808080ULL) == 0) i += 8;
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t len = utf8_sequence(p + i, n - i, &bad);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(in.data() + run, i - run);
    out.append(kReplacement, 3);
    i += bad;
    run = i;
  }
  out.append(in.data() + run, n - run);
}

Result<uint64_t> fixed_chunk_len(uint64_t count, uint64_t width) {
  auto len = platform::checked_mul(count, width);
  if (!len || *len > kMaxChunkBytes) {
    return fail(Error::invalid_footer("chunk of " + std::to_string(count) + " elements of " +
                                      std::to_string(width) +
                                      " bytes exceeds the chunk length limit of " +
                                      std::to_string(kMaxChunkBytes) + " bytes"));
  }
  return *len;
}

Result<uint64_t> text_chunk_len(uint64_t count, uint64_t data_len) {
  // n + 1 offsets, then the data; the whole must fit a u32 length.
  if (count >= kMaxChunkBytes / 4 || data_len > kMaxChunkBytes - 4 * (count + 1)) {
    return fail(Error::invalid_footer("text chunk of " + std::to_string(count) + " strings with " +
                                      std::to_string(data_len) +
                                      " bytes of text exceeds the chunk length limit of " +
                                      std::to_string(kMaxChunkBytes) + " bytes"));
  }
  return 4 * (count + 1) + data_len;
}

Result<std::vector<uint8_t>> encode_offsets(std::span<const std::string> strings) {
  uint64_t data_len = 0;
  for (const std::string& s : strings) {
    // Saturate: any overflow is refused below as too long.
    data_len = platform::checked_add<uint64_t>(data_len, s.size()).value_or(UINT64_MAX);
  }
  TESSRA_TRY(const uint64_t total, text_chunk_len(strings.size(), data_len));
  const uint64_t header = total - data_len;
  std::vector<uint8_t> out;
  try {
    out.reserve(total);
    out.resize(header);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
  uint32_t off = 0;
  platform::store_le<uint32_t>(out.data(), 0);
  for (size_t k = 0; k < strings.size(); ++k) {
    off += static_cast<uint32_t>(strings[k].size());
    platform::store_le<uint32_t>(out.data() + 4 * (k + 1), off);
  }
  // Capacity is reserved, so appending the text cannot reallocate.
  for (const std::string& s : strings) out.insert(out.end(), s.begin(), s.end());
  return out;
}

Result<std::vector<std::string>> decode_strings(std::span<const uint8_t> bytes) {
  const uint64_t len = bytes.size();
  std::vector<std::string> out;
  if (len < 8) return out;
  const uint8_t* p = bytes.data();

  // The count is the first k whose offset k puts the data end at the payload end.
  uint64_t n = len / 4 - 1;
  for (uint64_t k = 1; 4 * k + 4 <= len; ++k) {
    const uint64_t off = platform::load_le<uint32_t>(p + 4 * k);
    if (off + 4 * (k + 1) == len) {
      n = k;
      break;
    }
  }

  const uint64_t base = 4 * (n + 1);  // <= len by the count rule
  try {
    out.reserve(n);
    uint64_t start = base + platform::load_le<uint32_t>(p);
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t end = base + platform::load_le<uint32_t>(p + 4 * (j + 1));
      if (end < start || end > len) {
        return fail(Error::invalid_footer(
            "string " + std::to_string(j) + " has byte range " + std::to_string(start) + ".." +
            std::to_string(end) +
            (end < start ? std::string(", which runs backwards")
                         : ", past the end of the " + std::to_string(len) + "-byte payload")));
      }
      std::string& s = out.emplace_back();
      append_utf8_lossy(
          std::string_view(reinterpret_cast<const char*>(p + start), static_cast<size_t>(end - start)),
          s);
      start = end;
    }
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
  return out;
}

}  // namespace tessra::array
