// Block codec throughput: CompressionCodec against libzstd / liblz4 called
// directly, on 8 MiB float32 blocks (a smooth signal plus noise, and the same
// signal quantised, which gives LZ4 many short matches).
// Then a single block compressed by the pool's workers together
// (compress_parallel) against compress on one thread, on 1 MiB and 8 MiB
// blocks of the same data and of random bytes.
// Usage: codec_bench [repetitions]
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "platform/src/concurrency.hpp"
#include "tessra/src/codec.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Pair holds the best seconds of the two contenders: ours is the library path (a CompressionCodec
// call or compress_parallel), direct is the reference (libzstd or liblz4 called directly, or
// compress on one thread); report and run_parallel print direct / ours, so a ratio above 1 means
// ours was faster.
struct Pair {
  double ours;
  double direct;
};

// Best times in seconds of `reps` runs of each function, the two run in
// alternation so that both see the same machine load.
Pair best_of(int reps, const std::function<void()>& ours, const std::function<void()>& direct) {
  // Both slots start at 1e30 so that the first measured run always replaces them; main never
  // passes fewer than one repetition, so both end up as real times.
  Pair best{1e30, 1e30};
  for (int i = 0; i < reps; ++i) {
    for (int which = 0; which < 2; ++which) {
      const auto t0 = Clock::now();
      (which == 0 ? ours : direct)();
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      // The reference picks the field to lower, so one std::min serves both contenders.
      double& slot = which == 0 ? best.ours : best.direct;
      slot = std::min(slot, s);
    }
  }
  return best;
}

// Exits with status 1 at the first failed call, so no throughput is printed for output that was
// never produced.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "codec_bench: %s failed\n", what);
    std::exit(1);
  }
}

void report(const char* op, size_t bytes, Pair t, const char* lib) {
  const double ours = t.ours, direct = t.direct;
  // Throughput is in decimal MB: an 8 MiB block is 8.388608 MB, so a best time of 0.01 s prints
  // 838.9 MB/s.
  const double mb = double(bytes) / 1e6;
  std::printf("%s: codec %.1f MB/s, %s %.1f MB/s, ratio %.3f\n", op, mb / ours, lib, mb / direct,
              direct / ours);
}

void run(const char* label, const std::vector<uint8_t>& raw, int reps) {
  const std::span<const uint8_t> in(raw);
  std::printf("== %s: %zu bytes, best of %d runs\n", label, raw.size(), reps);

  // ---- zstd ----
  const tessra::codec::ZstdCodec zstd(3);
  platform::Bytes zc;
  // Sized with ZSTD_compressBound so that ZSTD_compress has room for its worst-case output; zlen
  // keeps the real compressed length that the decompress timing reads back.
  std::vector<uint8_t> zbuf(ZSTD_compressBound(raw.size()));
  size_t zlen = 0;
  const Pair zc_t = best_of(
      reps,
      [&] {
        auto r = zstd.compress(in);
        check(r.has_value(), "zstd compress");
        // zc keeps the codec's last output; the decompress timing and the round-trip check below
        // decode it, so this compress timing must run first.
        zc = std::move(*r);
      },
      [&] {
        zlen = ZSTD_compress(zbuf.data(), zbuf.size(), raw.data(), raw.size(), 3);
        check(!ZSTD_isError(zlen), "ZSTD_compress");
      });
  const Pair zd_t = best_of(
      reps,
      [&] {
        auto r = tessra::codec::decompress_by_id("zstd", zc.span(), raw.size());
        check(r.has_value() && r->size() == raw.size(), "zstd decompress");
      },
      [&] {
        // A fresh output each run, like the codec's own allocation.
        std::unique_ptr<uint8_t[]> out(new uint8_t[raw.size()]);
        // ZSTD_decompress returns either the bytes written or an error code, and an error code
        // never equals raw.size() for an 8 MiB block, so one comparison covers both.
        const size_t n = ZSTD_decompress(out.get(), raw.size(), zbuf.data(), zlen);
        check(n == raw.size(), "ZSTD_decompress");
      });

  // ---- lz4 ----
  const tessra::codec::Lz4Codec lz4;
  platform::Bytes lc;
  // The LZ4 API takes int sizes, so the block size is cast; an 8 MiB block fits in an int.
  std::vector<char> lbuf(LZ4_compressBound(int(raw.size())));
  int llen = 0;
  const Pair lc_t = best_of(
      reps,
      [&] {
        auto r = lz4.compress(in);
        check(r.has_value(), "lz4 compress");
        lc = std::move(*r);
      },
      [&] {
        llen = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), lbuf.data(),
                                    int(raw.size()), int(lbuf.size()));
        check(llen > 0, "LZ4_compress_default");
      });
  const Pair ld_t = best_of(
      reps,
      [&] {
        auto r = tessra::codec::decompress_by_id("lz4", lc.span(), raw.size());
        check(r.has_value() && r->size() == raw.size(), "lz4 decompress");
      },
      [&] {
        std::unique_ptr<char[]> out(new char[raw.size()]);
        // LZ4_decompress_safe returns a negative value on bad input, which fails the comparison
        // with the expected size.
        const int n = LZ4_decompress_safe(lbuf.data(), out.get(), llen, int(raw.size()));
        check(n == int(raw.size()), "LZ4_decompress_safe");
      });

  {
    // Decoded outside the timings: the printed speeds only count if both codecs' outputs give back
    // the input bytes.
    auto z = tessra::codec::decompress_by_id("zstd", zc.span(), raw.size());
    auto l = tessra::codec::decompress_by_id("lz4", lc.span(), raw.size());
    check(z.has_value() && z->to_vector() == raw, "zstd round trip");
    check(l.has_value() && l->to_vector() == raw, "lz4 round trip");
  }
  std::printf("sizes: zstd codec %zu, libzstd %zu; lz4 codec %zu (with prefix), liblz4 %d\n",
              zc.size(), zlen, lc.size(), llen);
  report("zstd compress", raw.size(), zc_t, "libzstd");
  report("zstd decompress", raw.size(), zd_t, "libzstd");
  report("lz4 compress", raw.size(), lc_t, "liblz4");
  report("lz4 decompress", raw.size(), ld_t, "liblz4");
}

// compress_parallel against compress of the first `len` bytes of `raw`.
void run_parallel(const char* label, const std::vector<uint8_t>& raw, size_t len, int reps) {
  // len is clamped to the buffer, so a len larger than raw compresses all of it; the 1 MiB and 8
  // MiB lengths from main both fit the 8 MiB buffers.
  const std::span<const uint8_t> in(raw.data(), std::min(len, raw.size()));
  const tessra::codec::ZstdCodec zstd(3);
  size_t one = 0, split = 0;
  const Pair t = best_of(
      reps,
      [&] {
        auto r = zstd.compress_parallel(in);
        check(r.has_value(), "zstd compress_parallel");
        split = r->size();
      },
      [&] {
        auto r = zstd.compress(in);
        check(r.has_value(), "zstd compress");
        one = r->size();
      });
  // One more parallel compression outside the timing, decoded with the zstd id, to show that the
  // split output still decodes to the original bytes.
  auto back = tessra::codec::decompress_by_id("zstd", zstd.compress_parallel(in)->span(), in.size());
  check(back.has_value() && back->size() == in.size() && std::memcmp(back->data(), in.data(), in.size()) == 0,
        "compress_parallel round trip");
  // in.size() >> 10 prints KiB: 1 MiB gives 1024, 8 MiB gives 8192.
  std::printf("%-26s %5zu KiB: parallel %.2f ms (%zu bytes), one thread %.2f ms (%zu bytes), ratio %.2f\n", label,
              in.size() >> 10, t.ours * 1e3, split, t.direct * 1e3, one, t.direct / t.ours);
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument below 1, including text that atoi reads as 0, becomes one repetition; the default
  // is 15.
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  // 8 MiB / 4 bytes = 2,097,152 floats per buffer.
  const size_t count = (size_t(8) << 20) / sizeof(float);
  std::vector<uint8_t> noisy(count * sizeof(float)), stepped(count * sizeof(float));
  // A fixed seed gives the same blocks on every run, so results can be compared across runs.
  std::mt19937 rng(1234);
  std::normal_distribution<float> noise(0.0f, 0.001f);
  for (size_t i = 0; i < count; ++i) {
    const float x = float(i);
    // A slow sine of amplitude 10 (one period every 62,832 samples) plus a smaller, faster cosine.
    const float smooth = 10.0f * std::sin(x * 1e-4f) + 0.5f * std::cos(x * 3e-3f);
    const float f = smooth + noise(rng);
    // A sensor-like reading: the same signal quantised to 1/64.
    const float q = std::round((smooth + 20.0f * noise(rng)) * 64.0f) / 64.0f;
    // The float's four bytes go into the byte buffer in host byte order.
    std::memcpy(&noisy[i * 4], &f, 4);
    std::memcpy(&stepped[i * 4], &q, 4);
  }
  run("smooth signal plus noise", noisy, reps);
  run("quantised signal", stepped, reps);

  std::vector<uint8_t> random_bytes(count * sizeof(float));
  // Each byte is the low 8 bits of one further draw from the same generator; random bytes barely
  // compress, which shows the cost of splitting where compression gains nothing.
  for (auto& b : random_bytes) b = static_cast<uint8_t>(rng());
  std::printf("== one block on the pool's %zu workers and the caller (ratio > 1: parallel faster)\n",
              platform::ThreadPool::global().size());
  // Each kind of data is timed at 1 MiB, then at 8 MiB.
  for (size_t len : {size_t{1} << 20, size_t{8} << 20}) {
    run_parallel("smooth signal plus noise", noisy, len, reps);
    run_parallel("quantised signal", stepped, len, reps);
    run_parallel("random bytes", random_bytes, len, reps);
  }
  return 0;
}
