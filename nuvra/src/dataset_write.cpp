// Dataset writes: a block of values written into one declared array of the
// dataset, under the exclusive lock of the array name's file.
#include <chrono>
#include <limits>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "nuvra/src/dataset.hpp"
#include "nuvra/src/record_check.hpp"
#include "platform/src/checked.hpp"
#include "platform/src/text.hpp"
#include "platform/src/tracing.hpp"
#include "tessra/src/file.hpp"
#include "tessra/src/timestamp.hpp"

namespace nuvra::dataset {

using error::Error;
using platform::debug_list;
using error::fail;
using platform::tracing::Level;

namespace {

constexpr const char* kTarget = "nuvra::dataset";

// Bytes one element counts in the "wrote chunk" event: its in-memory width,
// 24 for a string whatever its length.
template <class T>
constexpr uint64_t event_width() {
  if constexpr (std::is_same_v<T, std::string>) {
    return 24;
  } else {
    return sizeof(T);
  }
}

uint64_t elapsed_us(std::chrono::steady_clock::time_point t0) {
  const auto d = std::chrono::steady_clock::now() - t0;
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

template <tessra::array::TypedElement T>
Result<void> DatasetView::write_array(std::string_view name, std::vector<uint64_t> start,
                                      const platform::NdView<T>& data) const {
  auto span = NUVRA_SPAN(Level::Info, kTarget, "write_array", {"array", name}, {"start", debug_list(start)},
                         {"dataset", name_}, {"elems", data.size()});
  auto entered = span.enter();

  std::optional<config::Codec> codec = array_codec(name);
  if (!codec) return fail(Error::array_not_found(std::string(name)));
  auto handle = cache_->get_or_insert(store_, name, *codec);
  Result<array::FileLockPtr> lock = handle->get();
  if (!lock) return fail(std::move(lock).error());

  auto file = (*lock)->write();
  // A record that differs from the declaration is refused as a read refuses
  // it: written into, it would be committed again with the next flush. The
  // check is in memory; only a refusal may ask storage (record_declared).
  std::optional<schema::ArraySchema> differs = meta_->with([&](const meta::StoreMeta& m) {
    const meta::DatasetMeta* ds = m.datasets.find(name_);
    const schema::ArraySchema* s = ds ? ds->arrays.find(name) : nullptr;
    if (!s || record_check::record_matches(*file, name_, *s)) return std::optional<schema::ArraySchema>();
    return std::optional<schema::ArraySchema>(s->clone());
  });
  if (differs) {
    auto declared = record_check::record_declared(*file, name_, name, *differs, *meta_, *store_);
    if (!declared) return fail(Error(std::move(declared).error()));
  }
  const std::vector<uint64_t> shape = data.shape;
  const uint64_t elems = data.size();
  const uint64_t bytes =
      platform::checked_mul<uint64_t>(elems, event_width<T>()).value_or(std::numeric_limits<uint64_t>::max());
  const std::vector<uint64_t> start_copy = start;
  const auto t0 = std::chrono::steady_clock::now();
  tessra::error::Result<void> written = file->template write_array<T>(name_, std::move(start), data);
  if (!written) return fail(Error(std::move(written).error()));
  NUVRA_DEBUG(kTarget, "wrote chunk", {"array", name}, {"start", debug_list(start_copy)}, {"shape", debug_list(shape)},
              {"bytes", bytes}, {"elapsed_us", elapsed_us(t0)});
  return {};
}

#define NUVRA_DATASET_WRITE_INSTANTIATE(T)                                                          \
  template Result<void> DatasetView::write_array<T>(std::string_view, std::vector<uint64_t>, \
                                                    const platform::NdView<T>&) const;

TESSRA_FOR_EACH_TYPED_ELEMENT(NUVRA_DATASET_WRITE_INSTANTIATE)

#undef NUVRA_DATASET_WRITE_INSTANTIATE

}  // namespace nuvra::dataset
