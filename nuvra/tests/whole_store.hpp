// A whole store on any object store: the round trip (create, write, flush,
// reopen, read across datasets, delete, compact) and the flush fault
// scenario, shared by the tests of the network stores.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nuvra/src/dataset.hpp"
#include "nuvra/src/store.hpp"
#include "platform/src/object_store.hpp"

namespace nuvra::testing {

namespace os = platform::object_store;
using Shape = std::vector<uint64_t>;
using OpenStore = std::function<std::shared_ptr<os::ObjectStore>()>;

inline os::ObjectPath P(std::string_view s) { return *os::ObjectPath::parse(s); }

inline std::vector<float> row(float base, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = base + static_cast<float>(i);
  return v;
}

// Writes `data` over all of `array` of `ds`, defining both on first use.
inline void put(const store::Nuvra& s, const std::string& ds, const std::string& array,
                const std::vector<float>& data, Shape shape, Shape chunk) {
  auto v = s.dataset_exists(ds) ? s.open_dataset(ds) : s.create_dataset(ds);
  ASSERT_TRUE(v.has_value()) << v.error().fmt();
  auto names = v->list_arrays();
  if (std::find(names.begin(), names.end(), array) == names.end()) {
    auto d = v->define_array<float>(array, {}, shape, chunk, std::nullopt);
    ASSERT_TRUE(d.has_value()) << d.error().fmt();
  }
  auto w = v->write_array<float>(array, Shape(shape.size(), 0), platform::NdView<float>{data.data(), shape});
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
}

inline std::optional<std::vector<float>> read(const store::Nuvra& s, const std::string& ds, const std::string& array) {
  auto v = s.open_dataset(ds);
  if (!v) return std::nullopt;
  auto r = v->read_array<float>(array, {}, {});
  EXPECT_TRUE(r.has_value()) << r.error().fmt();
  if (!r || !*r) return std::nullopt;
  return (**r)->to_vec();
}

// Create, write (one chunk of `big` floats stored raw), flush, reopen through
// `fresh`, read across datasets, delete, compact, reopen again.
inline void round_trip(const std::shared_ptr<os::ObjectStore>& direct, const OpenStore& fresh, size_t big) {
  using config::Codec;
  const std::vector<std::string> names = {"d0", "d1", "d2", "d3", "d4"};
  {
    auto s = store::Nuvra::create(direct, P("stores/one"), Codec::Uncompressed, config::MetaFormat::Json,
                                  Codec::Uncompressed);
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    for (size_t i = 0; i < names.size(); ++i) put(*s, names[i], "temp", row(10.f * i, 24), {6, 4}, {2, 2});
    put(*s, "d0", "big", row(0.f, big), {big}, {big});
    auto f = s->flush();
    ASSERT_TRUE(f.has_value()) << f.error().fmt();
  }
  auto reopened = store::Nuvra::open(fresh(), P("stores/one"));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().fmt();
  EXPECT_EQ(reopened->list_datasets(), names);
  auto across = reopened->read_array_across_stacked<float>("temp", names, {}, {});
  ASSERT_TRUE(across.has_value()) << across.error().fmt();
  EXPECT_EQ(across->shape(), (Shape{5, 6, 4}));
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(std::vector<float>(across->data().begin() + 24 * i, across->data().begin() + 24 * (i + 1)),
              row(10.f * i, 24));
  }
  EXPECT_EQ(read(*reopened, "d0", "big"), row(0.f, big));

  ASSERT_TRUE(reopened->delete_dataset("d1").has_value());
  put(*reopened, "d2", "temp", row(-5.f, 24), {6, 4}, {2, 2});
  ASSERT_TRUE(reopened->flush().has_value());
  auto c = reopened->compact();
  ASSERT_TRUE(c.has_value()) << c.error().fmt();

  auto after = store::Nuvra::open(fresh(), P("stores/one"));
  ASSERT_TRUE(after.has_value());
  EXPECT_THAT(after->list_datasets(), ::testing::ElementsAre("d0", "d2", "d3", "d4"));
  EXPECT_EQ(read(*after, "d2", "temp"), row(-5.f, 24));
  EXPECT_EQ(read(*after, "d4", "temp"), row(40.f, 24));
  EXPECT_EQ(read(*after, "d0", "big"), row(0.f, big));
  auto all = direct->list(os::ObjectPath());
  ASSERT_TRUE(all.has_value());
  for (const auto& o : *all) EXPECT_TRUE(o.location.starts_with(P("stores/one"))) << o.location.as_string();
}

// The store of the flush fault table at `prefix`: acknowledged a.x = 1..,
// b.y = 5..; pending a.x = 100.., dataset c, b deleted.
inline std::optional<store::Nuvra> build_pending(const std::shared_ptr<os::ObjectStore>& proxied,
                                                 const std::string& prefix) {
  using config::Codec;
  auto s = store::Nuvra::create(proxied, P(prefix), Codec::Zstd, config::MetaFormat::Json, Codec::Uncompressed);
  EXPECT_TRUE(s.has_value());
  if (!s) return std::nullopt;
  put(*s, "a", "x", row(1.f, 8), {8}, {4});
  put(*s, "b", "y", row(5.f, 8), {8}, {4});
  EXPECT_TRUE(s->flush().has_value());
  auto v = s->open_dataset("a");
  auto w = v->write_array<float>("x", {0}, platform::NdView<float>{row(100.f, 4).data(), {4}});
  EXPECT_TRUE(w.has_value());
  EXPECT_TRUE(s->delete_dataset("b").has_value());
  put(*s, "c", "x", row(7.f, 8), {8}, {4});
  return std::move(*s);
}

// What a fresh handle sees of build_pending's store: nothing acknowledged
// lost, the pending changes all there or not at all (`done` says which when set).
inline void check_pending(const std::shared_ptr<os::ObjectStore>& fresh, const std::string& prefix,
                          std::optional<bool> done) {
  auto s = store::Nuvra::open(fresh, P(prefix));
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  auto names = s->list_datasets();
  bool new_meta = names == std::vector<std::string>{"a", "c"};
  EXPECT_TRUE(new_meta || names == (std::vector<std::string>{"a", "b"}));
  if (done) {
    EXPECT_EQ(new_meta, *done);
  }
  auto a = read(*s, "a", "x");
  std::vector<float> pending = row(100.f, 4);
  for (float f : {5.f, 6.f, 7.f, 8.f}) pending.push_back(f);
  EXPECT_TRUE(a == row(1.f, 8) || a == pending);
  if (new_meta) {
    EXPECT_EQ(a, pending);
    EXPECT_EQ(read(*s, "c", "x"), row(7.f, 8));
  } else {
    EXPECT_EQ(read(*s, "b", "y"), row(5.f, 8));
  }
}

}  // namespace nuvra::testing
