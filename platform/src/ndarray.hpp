// A dynamic-rank, row-major n-dimensional array: an owned flat buffer plus
// extents. Region copies move whole innermost runs at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/src/cell_storage.hpp"
#include "platform/src/checked.hpp"

namespace platform {

// A half-open cell range [start, end) on one axis. Region copies take step 1 only.
struct SliceSpec {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t step = 1;
  friend bool operator==(const SliceSpec&, const SliceSpec&) = default;
};

// Product of extents, or nothing when it overflows 64 bits.
inline std::optional<uint64_t> cell_count(std::span<const uint64_t> shape) {
  uint64_t n = 1;
  for (uint64_t e : shape) {
    auto m = checked_mul<uint64_t>(n, e);
    if (!m) return std::nullopt;
    n = *m;
  }
  return n;
}

namespace detail {

// Calls fn(dst_offset, src_offset, cells) for each contiguous run of a copy
// from `src_region` of a row-major array of extents `src_shape` into
// `dst_region` of one of extents `dst_shape`, merging trailing axes that are
// whole in both. Both regions have one range per axis and equal extents; a
// zero-axis copy is one run of one cell.
template <class F>
void for_each_run(std::span<const uint64_t> dst_shape, std::span<const SliceSpec> dst_region,
                  std::span<const uint64_t> src_shape, std::span<const SliceSpec> src_region, F&& fn) {
  const size_t r = dst_shape.size();
  if (r == 0) {
    fn(0, 0, 1);
    return;
  }
  std::vector<uint64_t> ext(r), ds(r), ss(r);
  uint64_t dacc = 1, sacc = 1;
  for (size_t d = r; d-- > 0;) {
    ext[d] = dst_region[d].end - dst_region[d].start;
    if (ext[d] == 0) return;
    ds[d] = dacc;
    ss[d] = sacc;
    dacc *= dst_shape[d];
    sacc *= src_shape[d];
  }
  size_t inner = r - 1;
  uint64_t run = ext[inner];
  while (inner > 0 && ext[inner] == dst_shape[inner] && ext[inner] == src_shape[inner] &&
         dst_region[inner].start == 0 && src_region[inner].start == 0) {
    --inner;
    run *= ext[inner];
  }
  std::vector<uint64_t> idx(inner, 0);
  while (true) {
    uint64_t doff = dst_region[inner].start * ds[inner], soff = src_region[inner].start * ss[inner];
    for (size_t d = 0; d < inner; ++d) {
      doff += (dst_region[d].start + idx[d]) * ds[d];
      soff += (src_region[d].start + idx[d]) * ss[d];
    }
    fn(doff, soff, run);
    size_t d = inner;
    while (true) {
      if (d == 0) return;
      --d;
      if (++idx[d] < ext[d]) break;
      idx[d] = 0;
    }
  }
}

}  // namespace detail

// A read-only, non-owning view of a row-major n-dimensional buffer: `data`
// holds the product of `shape` elements (one for a zero-axis view).
template <class T>
struct NdView {
  const T* data = nullptr;
  std::vector<uint64_t> shape;

  size_t ndim() const { return shape.size(); }
  // Product of the extents: 1 without axes, 0 when any extent is 0,
  // saturated at 2^64 - 1.
  uint64_t size() const {
    uint64_t n = 1;
    for (uint64_t e : shape) {
      if (e == 0) return 0;
    }
    for (uint64_t e : shape) n = checked_mul<uint64_t>(n, e).value_or(UINT64_MAX);
    return n;
  }

  // Copies the cells of `region` (one range per axis, inside the view) in
  // row-major order to `out`, which has room for them: one memcpy per
  // contiguous run.
  void gather_region_bytes(std::span<const SliceSpec> region, uint8_t* out) const
    requires std::is_trivially_copyable_v<T>
  {
    std::vector<uint64_t> ext(region.size());
    std::vector<SliceSpec> whole(region.size());
    for (size_t d = 0; d < region.size(); ++d) {
      ext[d] = region[d].end - region[d].start;
      whole[d] = SliceSpec{0, ext[d], 1};
    }
    detail::for_each_run(ext, whole, shape, region, [&](uint64_t doff, uint64_t soff, uint64_t n) {
      std::memcpy(out + doff * sizeof(T), data + soff, n * sizeof(T));
    });
  }

  // Appends copies of the cells of `region` in row-major order to `out`.
  void gather_region(std::span<const SliceSpec> region, std::vector<T>& out) const {
    std::vector<uint64_t> ext(region.size());
    std::vector<SliceSpec> whole(region.size());
    for (size_t d = 0; d < region.size(); ++d) {
      ext[d] = region[d].end - region[d].start;
      whole[d] = SliceSpec{0, ext[d], 1};
    }
    detail::for_each_run(ext, whole, shape, region, [&](uint64_t, uint64_t soff, uint64_t n) {
      out.insert(out.end(), data + soff, data + soff + n);
    });
  }
};

template <class T>
class NdArray {
 public:
  using Storage = CellVector<T>;

  NdArray() = default;

  // Every cell set to `fill`. Fails with a text when the cell count cannot be
  // represented or allocated.
  static std::expected<NdArray, std::string> filled(std::vector<uint64_t> shape, const T& fill) {
    return make(std::move(shape), [&](Storage& s, size_t n) { s.assign(n, fill); });
  }

  // Every cell left unwritten, for the caller to write each one before the
  // array is read or handed on.
  static std::expected<NdArray, std::string> for_overwrite(std::vector<uint64_t> shape)
    requires std::is_trivially_copyable_v<T>
  {
    return make(std::move(shape), [](Storage& s, size_t n) { s.resize(n); });
  }

  // Takes over a flat row-major list whose length must equal the cell count.
  static std::expected<NdArray, std::string> from_vec(std::vector<uint64_t> shape, Storage data) {
    auto n = cell_count(shape);
    if (!n || data.size() < *n) {
      return std::unexpected("ShapeError/OutOfBounds: out of bounds indexing");
    }
    if (data.size() > *n) {
      return std::unexpected("ShapeError/IncompatibleShape: incompatible shapes");
    }
    NdArray a;
    a.shape_ = std::move(shape);
    a.data_ = std::move(data);
    return a;
  }

  // The same from a vector of another allocator: its cells are copied.
  template <class A>
    requires(!std::is_same_v<std::vector<T, A>, Storage>)
  static std::expected<NdArray, std::string> from_vec(std::vector<uint64_t> shape, const std::vector<T, A>& data) {
    return from_vec(std::move(shape), Storage(data.begin(), data.end()));
  }

  const std::vector<uint64_t>& shape() const { return shape_; }
  size_t ndim() const { return shape_.size(); }
  size_t size() const { return data_.size(); }
  const Storage& data() const { return data_; }
  Storage& data() { return data_; }
  Storage into_vec() && { return std::move(data_); }
  // A copy of the cells as a plain vector.
  std::vector<T> to_vec() const { return std::vector<T>(data_.begin(), data_.end()); }

  // Row-major strides in cells.
  std::vector<uint64_t> strides() const {
    std::vector<uint64_t> s(shape_.size());
    uint64_t acc = 1;
    for (size_t d = shape_.size(); d-- > 0;) {
      s[d] = acc;
      acc *= shape_[d];
    }
    return s;
  }

  // Copies the cells of `src` within `src_region` into this array's
  // `dst_region` (moving them when `src` is a non-const array of T). Both
  // regions have one range per axis and equal extents inside their arrays.
  template <class Src>
  void assign_region(std::span<const SliceSpec> dst_region, Src& src, std::span<const SliceSpec> src_region) {
    auto* sbase = src.data().data();
    for_each_run(dst_region, src.shape(), src_region, [&](uint64_t doff, uint64_t soff, uint64_t n) {
      transfer(data_.data() + doff, sbase + soff, n);
    });
  }

  // The same from a view.
  void assign_region(std::span<const SliceSpec> dst_region, const NdView<T>& src,
                     std::span<const SliceSpec> src_region) {
    for_each_run(dst_region, src.shape, src_region, [&](uint64_t doff, uint64_t soff, uint64_t n) {
      transfer(data_.data() + doff, src.data + soff, n);
    });
  }

  // Sets every cell of `region` (one range per axis, inside the array) to `value`.
  void fill_region(std::span<const SliceSpec> region, const T& value) {
    for_each_run(region, shape_, region, [&](uint64_t doff, uint64_t, uint64_t n) {
      std::fill_n(data_.data() + doff, n, value);
    });
  }

  // The same from a row-major buffer of T's little-endian bytes of extents
  // `src_shape`, at any alignment: one memcpy per contiguous run.
  void assign_region_bytes(std::span<const SliceSpec> dst_region, const uint8_t* src,
                           std::span<const uint64_t> src_shape, std::span<const SliceSpec> src_region)
    requires std::is_trivially_copyable_v<T>
  {
    for_each_run(dst_region, src_shape, src_region, [&](uint64_t doff, uint64_t soff, uint64_t n) {
      std::memcpy(data_.data() + doff, src + soff * sizeof(T), n * sizeof(T));
    });
  }

 private:
  // The runs of a copy into this array's `dst_region` (none for an empty array).
  template <class F>
  void for_each_run(std::span<const SliceSpec> dst_region, std::span<const uint64_t> src_shape,
                    std::span<const SliceSpec> src_region, F&& fn) {
    if (shape_.empty() && data_.empty()) return;
    detail::for_each_run(shape_, dst_region, src_shape, src_region, std::forward<F>(fn));
  }

  template <class F>
  static std::expected<NdArray, std::string> make(std::vector<uint64_t> shape, F&& size_to) {
    auto n = cell_count(shape);
    if (!n || *n > Storage().max_size()) return std::unexpected("array too large to allocate");
    NdArray a;
    a.shape_ = std::move(shape);
    try {
      size_to(a.data_, static_cast<size_t>(*n));
    } catch (const std::exception&) {  // bad_alloc, length_error
      return std::unexpected("array too large to allocate: " + std::to_string(*n) + " cells");
    }
    return a;
  }

  template <class S>
  static void transfer(T* dst, S* src, uint64_t n) {
    if constexpr (std::is_trivially_copyable_v<T> && std::is_same_v<std::remove_const_t<S>, T>) {
      std::memcpy(dst, src, n * sizeof(T));
    } else if constexpr (!std::is_const_v<S>) {
      for (uint64_t i = 0; i < n; ++i) dst[i] = std::move(src[i]);
    } else {
      for (uint64_t i = 0; i < n; ++i) dst[i] = src[i];
    }
  }

  std::vector<uint64_t> shape_;
  Storage data_;
};

// A result shared read-only. Producers build the array as a non-const object,
// so that a holder that finds itself the only one may move it out.
template <class T>
using SharedNdArray = std::shared_ptr<const NdArray<T>>;

}  // namespace platform
