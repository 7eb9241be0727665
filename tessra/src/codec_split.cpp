// One zstd frame compressed in runs on the process-wide pool.
//
// A frame is a sequence of blocks, and a block may refer back to any earlier
// content within the window. Each run but the first is compressed by its own
// context that has the bytes before the run loaded as history, writes no frame
// header of its own and uses no repeat offset it has not set itself (the
// decoder's repeat offsets at that point depend on the runs before). The runs
// then follow each other in one frame, as libzstd's multithreaded compressor
// lays them out.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#define ZSTD_DISABLE_DEPRECATE_WARNINGS  // ZSTD_compressBegin_advanced: explicit parameters
#include <zstd.h>
#include <zstd_errors.h>

#include "platform/src/concurrency.hpp"
#include "platform/src/pages.hpp"
#include "tessra/src/codec.hpp"

// Declared only in libzstd's private headers; exported by the static library.
extern "C" void ZSTD_invalidateRepCodes(ZSTD_CCtx* cctx);

namespace tessra::codec {

using error::fail;

namespace {

constexpr size_t kBlock = ZSTD_BLOCKSIZE_MAX;
// Room beyond the compress bound of a run: a frame header written and then
// overwritten, and the last block's marker.
constexpr size_t kSlack = 64;

struct Run {
  size_t begin = 0;
  size_t end = 0;
  size_t out = 0;  // offset of its output in the shared buffer
  size_t cap = 0;
};

uint32_t read_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A context's tables are cleared as soon as they are made: their pages are
// mapped in one call rather than faulted in one by one.
void* alloc_mapped(void*, size_t n) {
  void* p = std::malloc(n);
  if (p != nullptr && n >= (size_t{64} << 10)) platform::populate_for_write(p, n);
  return p;
}
void free_mapped(void*, void* p) { std::free(p); }

// Compresses `run` of `raw` into `out`; returns the bytes written or a
// library error code.
size_t compress_run(const ZSTD_parameters& params, std::span<const uint8_t> raw, const Run& run, size_t history,
                    bool last, uint8_t* out) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx_advanced(ZSTD_customMem{alloc_mapped, free_mapped, nullptr});
  if (cctx == nullptr) return static_cast<size_t>(-ZSTD_error_memory_allocation);
  const bool first = run.begin == 0;
  size_t hist = first ? 0 : std::min(run.begin, history);
  const uint8_t* h = raw.data() + run.begin - hist;
  // History that opens with the dictionary magic would be parsed as a
  // dictionary: it starts a byte later.
  while (hist >= 8 && read_le32(h) == ZSTD_MAGIC_DICTIONARY) {
    ++h;
    --hist;
  }
  const uint8_t* src = raw.data() + run.begin;
  const size_t len = run.end - run.begin;
  size_t r = ZSTD_compressBegin_advanced(cctx, hist ? h : nullptr, hist, params, first ? raw.size() : len);
  if (!first && !ZSTD_isError(r)) {
    // The frame header goes out with the first bytes; written here to be
    // overwritten, since only the first run keeps it.
    r = ZSTD_compressContinue(cctx, out, run.cap, src, 0);
    ZSTD_invalidateRepCodes(cctx);
  }
  if (!ZSTD_isError(r))
    r = last ? ZSTD_compressEnd(cctx, out, run.cap, src, len) : ZSTD_compressContinue(cctx, out, run.cap, src, len);
  ZSTD_freeCCtx(cctx);
  return r;
}

}  // namespace

Result<platform::Bytes> ZstdCodec::compress_parallel(std::span<const uint8_t> raw) const {
  auto& pool = platform::ThreadPool::global();
  const size_t most = std::min(pool.size() + 1, raw.size() / kMinPiece);
  // A worker never waits for queued pool work.
  if (most < 2 || pool.on_worker_thread()) return compress(raw);

  const ZSTD_parameters params = ZSTD_getParams(level, raw.size(), 0);
  // As much history as libzstd's own runs keep: an eighth of the window.
  const size_t history = (size_t{1} << params.cParams.windowLog) >> 3;
  const size_t blocks = (raw.size() + kBlock - 1) / kBlock;
  std::vector<Run> runs(most);
  size_t total = 0;
  for (size_t k = 0; k < most; ++k) {
    runs[k].begin = std::min(raw.size(), blocks * k / most * kBlock);
    runs[k].end = std::min(raw.size(), blocks * (k + 1) / most * kBlock);
    runs[k].out = total;
    runs[k].cap = ZSTD_compressBound(runs[k].end - runs[k].begin) + kSlack;
    total += runs[k].cap;
  }
  platform::ByteBuffer buf;
  if (!buf.allocate(total)) return fail(detail::alloc_error(total, "compressed"));
  // The runs write into it at once: mapped ahead, as far as the whole input
  // (the compressed bytes rarely need more).
  platform::populate_for_write(buf.data(), std::min(total, raw.size()));

  std::vector<size_t> codes(most, 0);
  const auto one = [&](size_t k) {
    codes[k] = compress_run(params, raw, runs[k], history, k + 1 == most, buf.data() + runs[k].out);
  };
  std::vector<std::optional<platform::JoinHandle<void>>> tasks(most);
  for (size_t k = 1; k < most; ++k) {
    try {
      tasks[k].emplace(pool.spawn([&one, k] { one(k); }));
    } catch (...) {
      // No task to be had: this run is compressed here below.
    }
  }
  one(0);
  for (size_t k = 1; k < most; ++k) {
    if (tasks[k])
      tasks[k]->join();
    else
      one(k);
  }

  size_t len = 0;
  for (size_t k = 0; k < most; ++k) {
    if (ZSTD_isError(codes[k])) return fail(error::Error::codec(ZSTD_getErrorName(codes[k])));
    if (len != runs[k].out) std::memmove(buf.data() + len, buf.data() + runs[k].out, codes[k]);
    len += codes[k];
  }
  return std::move(buf).freeze(len);
}

}  // namespace tessra::codec
