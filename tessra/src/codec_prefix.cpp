#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_sizeof_DCtx
#include <zstd.h>

#include "platform/src/pages.hpp"
#include "tessra/src/codec.hpp"

namespace tessra::codec {

namespace {

// Largest content of one zstd block.
constexpr uint64_t kMaxZstdBlock = uint64_t{128} << 10;
// Pages of a reused buffer past the bytes decoded into it that are kept for
// the next step: as far as a step maps ahead. More would count against the
// block cache's capacity while holding nothing.
constexpr uint64_t kTrimSlack = kMaxZstdBlock;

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

// Decode buffers and contexts of finished decoders, kept for the next ones:
// a fresh mapping costs a page fault per page on first write, which is about
// as slow as decoding into it. Bounded, so that little sits idle.
class Spares {
 public:
  static Spares& get() {
    static Spares* spares = new Spares();  // never destroyed: used by decoders freed at exit
    return *spares;
  }

  // A mapping of `size` bytes and how far it has been written; a new one
  // (nothing written) when none is spare. Null when none can be had.
  std::pair<uint8_t*, uint64_t> take_buffer(uint64_t size) {
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < buffers_.size(); ++i) {
        if (buffers_[i].size == size) {
          const Buffer b = buffers_[i];
          buffers_.erase(buffers_.begin() + static_cast<std::ptrdiff_t>(i));
          held_ -= b.size;
          return {b.data, b.touched};
        }
      }
    }
    // Address space for the whole content; pages are taken as they are written.
    void* mem = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) return {nullptr, 0};
    return {static_cast<uint8_t*>(mem), 0};
  }

  void give_buffer(uint8_t* data, uint64_t size, uint64_t touched) {
    {
      std::lock_guard lock(mu_);
      if (buffers_.size() < kMaxBuffers && held_ + size <= kMaxBufferBytes) {
        buffers_.push_back(Buffer{data, size, touched});
        held_ += size;
        return;
      }
    }
    ::munmap(data, static_cast<size_t>(size));
  }

  ZSTD_DCtx* take_context() {
    {
      std::lock_guard lock(mu_);
      if (!contexts_.empty()) {
        ZSTD_DCtx* d = contexts_.back();
        contexts_.pop_back();
        return d;
      }
    }
    return ZSTD_createDCtx();
  }

  void give_context(ZSTD_DCtx* d) {
    {
      std::lock_guard lock(mu_);
      if (contexts_.size() < kMaxContexts) {
        contexts_.push_back(d);
        return;
      }
    }
    ZSTD_freeDCtx(d);
  }

 private:
  static constexpr size_t kMaxBuffers = 4;
  static constexpr uint64_t kMaxBufferBytes = uint64_t{64} << 20;
  static constexpr size_t kMaxContexts = 8;
  struct Buffer {
    uint8_t* data;
    uint64_t size;
    uint64_t touched;
  };
  std::mutex mu_;
  std::vector<Buffer> buffers_;
  uint64_t held_ = 0;
  std::vector<ZSTD_DCtx*> contexts_;
};

}  // namespace

std::unique_ptr<ZstdPrefix> ZstdPrefix::start(std::span<const uint8_t> head, uint64_t raw_len) {
  const unsigned long long size = ZSTD_getFrameContentSize(head.data(), head.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size != raw_len || size == 0) {
    return nullptr;
  }
  if (size > std::numeric_limits<size_t>::max() / 2) return nullptr;
  std::unique_ptr<ZstdPrefix> p(new (std::nothrow) ZstdPrefix());
  if (!p) return nullptr;
  auto [buf, touched] = Spares::get().take_buffer(size);
  if (!buf) return nullptr;
  p->buf_ = buf;
  p->size_ = size;
  p->touched_ = touched;
  p->dctx_ = Spares::get().take_context();
  if (p->dctx_ == nullptr || ZSTD_isError(ZSTD_decompressBegin(p->dctx_))) return nullptr;
  p->footprint_.store(touched + ZSTD_sizeof_DCtx(p->dctx_), std::memory_order_release);
  return p;
}

ZstdPrefix::~ZstdPrefix() {
  if (dctx_) Spares::get().give_context(dctx_);
  if (buf_) Spares::get().give_buffer(buf_, size_, std::max(touched_, decoded_.load(std::memory_order_relaxed)));
}

void ZstdPrefix::account() {
  const uint64_t page = page_size();
  const uint64_t out = decoded_.load(std::memory_order_relaxed);
  const uint64_t used = std::min(size_, (out + page - 1) / page * page);
  // Pages of a reused buffer written before, well past what this decode
  // needs, are given back rather than held.
  if (touched_ > used + kTrimSlack) {
    ::madvise(buf_ + used + kTrimSlack, static_cast<size_t>(touched_ - used - kTrimSlack), MADV_DONTNEED);
    touched_ = used + kTrimSlack;
  }
  touched_ = std::max(touched_, used);
  uint64_t held = touched_;
  if (dctx_) held += ZSTD_sizeof_DCtx(dctx_);
  footprint_.store(held, std::memory_order_release);
}

void ZstdPrefix::populate(uint64_t need) {
  // The pages a step will write (a zstd block may run up to 128 KiB past
  // `need`), mapped in one call.
  const uint64_t page = page_size();
  const uint64_t want = std::min(size_, (need + kMaxZstdBlock + page - 1) / page * page);
  if (want > touched_ && platform::populate_for_write(buf_ + touched_, static_cast<size_t>(want - touched_))) {
    touched_ = want;
  }
}

ZstdPrefix::Step ZstdPrefix::extend(uint64_t first, std::span<const platform::Bytes> pieces, uint64_t need) {
  need = std::min(need, size_);
  uint64_t out = decoded_.load(std::memory_order_relaxed);
  if (spent_) return out >= need ? Step::Done : Step::Failed;
  if (consumed_ < first) return Step::Failed;
  std::vector<uint8_t> staging;
  bool ended = false;
  if (dctx_ && out < need) populate(need);
  // Once all content is out, the frame's end (and checksum, if any) is read too.
  while (dctx_ && (out < need || out == size_)) {
    const size_t n = ZSTD_nextSrcSizeToDecompress(dctx_);
    if (n == 0) {
      ended = true;
      break;
    }
    const uint8_t* src = stored_at(pieces, consumed_ - first, n, staging);
    if (!src) {
      account();
      return Step::NeedInput;
    }
    const size_t r = ZSTD_decompressContinue(dctx_, buf_ + out, static_cast<size_t>(size_ - out), src, n);
    if (ZSTD_isError(r)) break;
    consumed_ += n;
    out += r;
    // Published block by block: readers of the prefix see only finished bytes.
    decoded_.store(out, std::memory_order_release);
  }
  const bool ok = out >= need && (out < size_ || ended || !dctx_);
  if (!ok || ended) {
    // Failed, or the whole frame is out: no more steps.
    spent_ = !ok;
    if (dctx_) Spares::get().give_context(dctx_);
    dctx_ = nullptr;
  }
  account();
  return ok ? Step::Done : Step::Failed;
}

}  // namespace tessra::codec
