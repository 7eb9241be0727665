#include "nuvra/src/dataset.hpp"
#include "nuvra/src/record_check.hpp"

#include <string>

#include "nuvra/src/store.hpp"
#include "platform/src/checked.hpp"
#include "platform/src/text.hpp"
#include "platform/src/tracing.hpp"
#include "tessra/src/timestamp.hpp"

namespace nuvra::dataset {

using error::Error;
using platform::debug_list;
using error::fail;
using platform::tracing::Level;

namespace {

constexpr const char* kTarget = "nuvra::dataset";

// "None" or "Some([1, 2])"
std::string debug_option(const std::optional<std::vector<uint64_t>>& v) {
  return v ? "Some(" + debug_list(*v) + ")" : std::string("None");
}

}  // namespace

std::shared_ptr<array::NuvraArray> ArrayCache::get_or_insert(const ObjectStorePtr& store, std::string_view name,
                                                             config::Codec codec) {
  {
    std::shared_lock lock(mu_);
    if (auto it = arrays_.find(name); it != arrays_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another caller may have inserted it between the two locks.
  if (auto it = arrays_.find(name); it != arrays_.end()) return it->second;
  auto handle = std::make_shared<array::NuvraArray>(store, std::string(name), block_cache_, codec);
  arrays_.emplace(std::string(name), handle);
  order_.push_back(handle);
  return handle;
}

std::shared_ptr<array::NuvraArray> ArrayCache::find(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = arrays_.find(name);
  return it == arrays_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<array::NuvraArray>> ArrayCache::entries() const {
  std::shared_lock lock(mu_);
  return order_;
}

size_t ArrayCache::size() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

Result<DatasetView> open_dataset_view(const store::Nuvra& store, std::string_view name) {
  ObjectStorePtr os = store.store();
  ArrayCachePtr cache = store.cache();
  SharedMetaPtr meta = store.meta();
  const config::Codec codec = store.codec();
  const bool held = meta->with([&](const meta::StoreMeta& m) { return m.datasets.contains(name); });
  if (!held) return error::fail(error::Error::dataset_not_found(std::string(name)));
  return DatasetView(std::string(name), std::move(os), std::move(cache), std::move(meta), codec);
}

// ------------------------------------------------------------ accessors ----

std::optional<schema::ArraySchema> DatasetView::array_meta(std::string_view array) const {
  return meta_->with([&](const meta::StoreMeta& m) -> std::optional<schema::ArraySchema> {
    const meta::DatasetMeta* ds = m.datasets.find(name_);
    if (!ds) return std::nullopt;
    const schema::ArraySchema* a = ds->arrays.find(array);
    if (!a) return std::nullopt;
    return a->clone();
  });
}

std::optional<config::Codec> DatasetView::array_codec(std::string_view array) const {
  return meta_->with([&](const meta::StoreMeta& m) -> std::optional<config::Codec> {
    const meta::DatasetMeta* ds = m.datasets.find(name_);
    if (!ds) return std::nullopt;
    const schema::ArraySchema* a = ds->arrays.find(array);
    if (!a) return std::nullopt;
    return a->codec;
  });
}

std::vector<std::string> DatasetView::list_arrays() const {
  return meta_->with([&](const meta::StoreMeta& m) {
    std::vector<std::string> out;
    const meta::DatasetMeta* ds = m.datasets.find(name_);
    if (!ds) return out;
    out.reserve(ds->arrays.size());
    for (const auto& [name, _] : ds->arrays) out.push_back(name);
    return out;
  });
}

std::optional<schema::Attr> DatasetView::get_attribute(std::string_view key) const {
  return meta_->with([&](const meta::StoreMeta& m) -> std::optional<schema::Attr> {
    const meta::DatasetMeta* ds = m.datasets.find(name_);
    if (!ds) return std::nullopt;
    const schema::Attr* a = ds->attributes.find(key);
    if (!a) return std::nullopt;
    return *a;
  });
}

void DatasetView::set_attribute(std::string_view key, schema::Attr value) const {
  meta_->with([&](meta::StoreMeta& m) {
    meta::DatasetMeta* ds = m.datasets.find(name_);
    if (!ds) {
      m.datasets.insert_or_assign(name_, meta::DatasetMeta{});
      ds = m.datasets.find(name_);
    }
    ds->attributes.insert_or_assign(std::string(key), std::move(value));
  });
}

meta::DatasetMeta DatasetView::meta() const {
  return meta_->with([&](const meta::StoreMeta& m) {
    const meta::DatasetMeta* ds = m.datasets.find(name_);
    return ds ? ds->clone() : meta::DatasetMeta{};
  });
}

// ----------------------------------------------------------- definition ----

template <tessra::array::TypedElement T>
Result<void> DatasetView::define_array(std::string_view array, std::vector<std::string> dims,
                                       std::vector<uint64_t> shape, std::optional<std::vector<uint64_t>> chunk_shape,
                                       std::optional<tessra::layout::FillValue> fill_value) const {
  const tessra::dtype::DType dtype = tessra::array::ArrayElement<T>::dtype();
  auto span = NUVRA_SPAN(Level::Info, kTarget, "define_array", {"array", array}, {"dims", debug_list(dims)},
                         {"shape", debug_list(shape)}, {"chunk_shape", debug_option(chunk_shape)},
                         {"dataset", name_}, {"dtype", dtype.fmt()});
  auto entered = span.enter();

  if (auto v = validate_name(array); !v) return fail(std::move(v).error());
  const bool declared = meta_->with([&](const meta::StoreMeta& m) {
    const meta::DatasetMeta* ds = m.datasets.find(name_);
    return ds && ds->arrays.contains(array);
  });
  if (declared) return fail(Error::array_exists(std::string(array)));

  auto handle = cache_->get_or_insert(store_, array, codec_);
  Result<array::FileLockPtr> lock = handle->get();
  if (!lock) return fail(std::move(lock).error());
  tessra::error::Result<void> defined = [&] {
    auto file = (*lock)->write();
    return file->template define_array<T>(name_, dims, shape, chunk_shape, std::move(fill_value));
  }();
  if (!defined) return fail(Error(std::move(defined).error()));

  std::vector<uint64_t> effective_chunk = chunk_shape ? std::move(*chunk_shape) : shape;
  NUVRA_DEBUG(kTarget, "defined array", {"shape", debug_list(shape)}, {"chunk_shape", debug_list(effective_chunk)});
  schema::ArraySchema schema{dtype, std::move(shape), std::move(effective_chunk), std::move(dims), codec_};
  meta_->with([&](meta::StoreMeta& m) {
    meta::DatasetMeta* ds = m.datasets.find(name_);
    if (!ds) {
      m.datasets.insert_or_assign(name_, meta::DatasetMeta{});
      ds = m.datasets.find(name_);
    }
    ds->arrays.insert_or_assign(std::string(array), std::move(schema));
  });
  return {};
}

// ---------------------------------------------------------------- reads ----

template <tessra::array::TypedElement T>
Result<std::optional<platform::SharedNdArray<T>>> DatasetView::read_array(std::string_view array,
                                                                          std::vector<uint64_t> start,
                                                                          std::vector<uint64_t> shape) const {
  auto span = NUVRA_SPAN(Level::Info, kTarget, "read_array", {"array", array}, {"start", debug_list(start)},
                         {"shape", debug_list(shape)}, {"dataset", name_});
  auto entered = span.enter();

  std::optional<schema::ArraySchema> schema = array_meta(array);
  if (!schema) {
    NUVRA_DEBUG(kTarget, "array not present in dataset");
    return std::optional<platform::SharedNdArray<T>>();
  }
  NUVRA_TRACE(kTarget, "reading array", {"start", debug_list(start)}, {"shape", debug_list(shape)});

  auto handle = cache_->get_or_insert(store_, array, schema->codec);
  Result<array::FileLockPtr> lock = handle->get();
  if (!lock) return fail(std::move(lock).error());
  tessra::error::Result<platform::SharedNdArray<T>> out = [&]() -> tessra::error::Result<platform::SharedNdArray<T>> {
    auto file = (*lock)->read();
    TESSRA_TRY_VOID(record_check::record_matches(*file, name_, *schema));
    return file->template read_array<T>(name_, std::move(start), std::move(shape));
  }();
  if (!out) return fail(Error(std::move(out).error()));
  return std::optional<platform::SharedNdArray<T>>(std::move(*out));
}

// ------------------------------------------------------------- deletion ----

Result<void> DatasetView::delete_array(std::string_view array) const {
  auto span = NUVRA_SPAN(Level::Info, kTarget, "delete_array", {"array", array}, {"dataset", name_});
  auto entered = span.enter();

  std::optional<config::Codec> codec = array_codec(array);
  if (!codec) return fail(Error::array_not_found(std::string(array)));
  auto handle = cache_->get_or_insert(store_, array, *codec);
  Result<array::FileLockPtr> lock = handle->get();
  if (!lock) return fail(std::move(lock).error());
  tessra::error::Result<void> deleted = [&] {
    auto file = (*lock)->write();
    return file->delete_array(name_);
  }();
  if (!deleted) return fail(Error(std::move(deleted).error()));
  meta_->with([&](meta::StoreMeta& m) {
    if (meta::DatasetMeta* ds = m.datasets.find(name_)) ds->arrays.erase(array);
    NUVRA_DEBUG(kTarget, "deleted array");
  });
  return {};
}

// ---------------------------------------------- statistics, fill values ----

std::optional<tessra::stats::ArrayStats> DatasetView::array_stats(std::string_view array) const {
  std::optional<config::Codec> codec = array_codec(array);
  if (!codec) return std::nullopt;
  auto handle = cache_->get_or_insert(store_, array, *codec);
  Result<array::FileLockPtr> lock = handle->get();
  if (!lock) return std::nullopt;
  auto file = (*lock)->read();
  const tessra::stats::ArrayStats* found = file->array_stats(name_);
  if (!found) return std::nullopt;
  return *found;
}

Result<std::optional<tessra::layout::FillValue>> DatasetView::array_fill_value(std::string_view array) const {
  std::optional<config::Codec> codec = array_codec(array);
  if (!codec) return std::optional<tessra::layout::FillValue>();
  auto handle = cache_->get_or_insert(store_, array, *codec);
  Result<array::FileLockPtr> lock = handle->get();
  if (!lock) return fail(std::move(lock).error());
  tessra::error::Result<std::optional<tessra::layout::FillValue>> fill =
      [&]() -> tessra::error::Result<std::optional<tessra::layout::FillValue>> {
    auto file = (*lock)->read();
    TESSRA_TRY(const tessra::layout::ArrayMeta* rec, file->get_array(name_));
    return rec->fill_value;
  }();
  if (!fill) return fail(Error(std::move(fill).error()));
  return std::move(*fill);
}

#define NUVRA_DATASET_INSTANTIATE(T)                                                                         \
  template Result<void> DatasetView::define_array<T>(std::string_view, std::vector<std::string>,             \
                                                     std::vector<uint64_t>, std::optional<std::vector<uint64_t>>, \
                                                     std::optional<tessra::layout::FillValue>) const;        \
  template Result<std::optional<platform::SharedNdArray<T>>> DatasetView::read_array<T>(                     \
      std::string_view, std::vector<uint64_t>, std::vector<uint64_t>) const;

TESSRA_FOR_EACH_TYPED_ELEMENT(NUVRA_DATASET_INSTANTIATE)

#undef NUVRA_DATASET_INSTANTIATE

}  // namespace nuvra::dataset
