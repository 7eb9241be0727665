#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_sizeof_DCtx
#include <zstd.h>

#include "tessra/src/codec.hpp"

namespace tessra::codec {

namespace {

uint64_t page_size() {
  static const uint64_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uint64_t>(n) : uint64_t{4096};
  }();
  return size;
}

// The stored bytes [at, at + n) of consecutive pieces: a pointer into one
// piece, or a copy in `staging` when they straddle pieces; null when the
// pieces end first.
const uint8_t* stored_at(std::span<const platform::Bytes> pieces, uint64_t at, size_t n,
                         std::vector<uint8_t>& staging) {
  uint64_t base = 0;
  size_t k = 0;
  while (k < pieces.size() && base + pieces[k].size() <= at) base += pieces[k++].size();
  if (k == pieces.size()) return n == 0 ? reinterpret_cast<const uint8_t*>("") : nullptr;
  const uint64_t off = at - base;
  if (pieces[k].size() - off >= n) return pieces[k].data() + off;
  staging.resize(n);
  size_t filled = 0;
  for (uint64_t from = off; filled < n && k < pieces.size(); ++k, from = 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(pieces[k].size() - from, n - filled));
    std::memcpy(staging.data() + filled, pieces[k].data() + from, take);
    filled += take;
  }
  return filled == n ? staging.data() : nullptr;
}

}  // namespace

std::unique_ptr<ZstdPrefix> ZstdPrefix::start(std::span<const uint8_t> head, uint64_t raw_len) {
  const unsigned long long size = ZSTD_getFrameContentSize(head.data(), head.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size != raw_len || size == 0) {
    return nullptr;
  }
  if (size > std::numeric_limits<size_t>::max() / 2) return nullptr;
  std::unique_ptr<ZstdPrefix> p(new (std::nothrow) ZstdPrefix());
  if (!p) return nullptr;
  // Address space for the whole content; pages are taken as they are written.
  void* mem = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  p->buf_ = static_cast<uint8_t*>(mem);
  p->size_ = size;
  p->dctx_ = ZSTD_createDCtx();
  if (p->dctx_ == nullptr || ZSTD_isError(ZSTD_decompressBegin(p->dctx_))) return nullptr;
  p->account();
  return p;
}

ZstdPrefix::~ZstdPrefix() {
  if (dctx_) ZSTD_freeDCtx(dctx_);
  if (buf_) ::munmap(buf_, static_cast<size_t>(size_));
}

void ZstdPrefix::account() {
  const uint64_t page = page_size();
  const uint64_t out = decoded_.load(std::memory_order_relaxed);
  uint64_t pages = std::min(size_, (out + page - 1) / page * page);
  if (dctx_) pages += ZSTD_sizeof_DCtx(dctx_);
  footprint_.store(pages, std::memory_order_release);
}

bool ZstdPrefix::extend(std::span<const platform::Bytes> pieces, uint64_t need) {
  need = std::min(need, size_);
  uint64_t out = decoded_.load(std::memory_order_relaxed);
  if (out >= need) return true;
  if (spent_ || !dctx_) return false;
  std::vector<uint8_t> staging;
  bool ok = true;
  while (out < need) {
    const size_t n = ZSTD_nextSrcSizeToDecompress(dctx_);
    if (n == 0) break;
    const uint8_t* src = stored_at(pieces, consumed_, n, staging);
    if (!src) {
      ok = false;
      break;
    }
    const size_t r = ZSTD_decompressContinue(dctx_, buf_ + out, static_cast<size_t>(size_ - out), src, n);
    if (ZSTD_isError(r)) {
      ok = false;
      break;
    }
    consumed_ += n;
    out += r;
    // Published block by block: readers of the prefix see only finished bytes.
    decoded_.store(out, std::memory_order_release);
  }
  // With all content out, the frame's end (and checksum, if any) is read too.
  while (ok && out == size_ && out >= need) {
    const size_t n = ZSTD_nextSrcSizeToDecompress(dctx_);
    if (n == 0) break;
    const uint8_t* src = stored_at(pieces, consumed_, n, staging);
    const size_t r = src ? ZSTD_decompressContinue(dctx_, buf_ + out, 0, src, n) : 0;
    if (!src || ZSTD_isError(r) || r != 0) {
      ok = false;
      break;
    }
    consumed_ += n;
  }
  if (!ok || out < need) {
    spent_ = true;
    ZSTD_freeDCtx(dctx_);
    dctx_ = nullptr;
  } else if (out == size_ && ZSTD_nextSrcSizeToDecompress(dctx_) == 0) {
    // The whole frame is out: no more steps.
    ZSTD_freeDCtx(dctx_);
    dctx_ = nullptr;
  }
  account();
  return ok && out >= need;
}

}  // namespace tessra::codec
