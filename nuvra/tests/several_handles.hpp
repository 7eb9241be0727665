// What the tests of several handles on one store share with their child
// process: the stores (named by a kind and its settings, so that a child can
// open the same one), a store that lets a test step in before a write, and a
// handle driven by one-line steps, so that one scenario runs with two
// handles in one process or in two processes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nuvra/src/store.hpp"
#include "platform/src/object_store.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/src/tracing.hpp"
#include "platform/testing/hooked_store.hpp"
#include "platform/testing/write_guard_store.hpp"

namespace nuvra::several {

namespace os = platform::object_store;

using platform::testing::HookedStore;

// A store by kind and settings, in the text form a child gets as arguments:
// "Local" {"dir"}, "Memory", or a network kind ("S3", "Gcs",
// "GcsConditional", "Azure", "WebDav") with the settings of its store.
struct StoreSpec {
  std::string kind;
  os::StoreConfig settings;

  std::vector<std::string> args() const {
    std::vector<std::string> out = {kind};
    for (const auto& [k, v] : settings) out.push_back(k + "=" + v);
    return out;
  }
  static StoreSpec from_args(const std::vector<std::string>& args) {
    StoreSpec s;
    if (args.empty()) return s;
    s.kind = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
      const size_t eq = args[i].find('=');
      if (eq != std::string::npos) s.settings[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    }
    return s;
  }
};

// The make_store kind of a network kind.
inline std::string network_kind(const std::string& kind) {
  static const std::map<std::string, std::string> kinds = {
      {"S3", "s3"}, {"Gcs", "gcs"}, {"GcsConditional", "gcs"}, {"Azure", "azure"}, {"WebDav", "http"}};
  auto it = kinds.find(kind);
  return it == kinds.end() ? std::string() : it->second;
}

// A new handle on the store of `spec` ("Memory": a new empty store).
inline os::Result<std::shared_ptr<const os::ObjectStore>> open_store(const StoreSpec& spec) {
  if (spec.kind == "Memory") return std::shared_ptr<const os::ObjectStore>(os::InMemory::create());
  if (spec.kind == "Local") {
    auto local = os::LocalFileSystem::open(spec.settings.at("dir"));
    if (!local) return std::unexpected(local.error());
    return std::shared_ptr<const os::ObjectStore>(*local);
  }
  auto made = os::make_store(network_kind(spec.kind), spec.settings);
  if (!made) return std::unexpected(made.error());
  return std::shared_ptr<const os::ObjectStore>(*made);
}

inline std::string join(const std::vector<int32_t>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out;
}

inline std::vector<int32_t> values(const std::string& text) {
  std::vector<int32_t> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(static_cast<int32_t>(std::stol(item)));
  return out;
}

// The outcome of a failed operation: "conflict ..." when another writer got
// there first, else "error ...".
inline std::string failure(const error::Error& e) {
  return (e.is_conflict() ? "conflict " : "error ") + e.fmt();
}

// One handle on a store, driven by steps (words separated by spaces):
//   open                      opens the store (a new handle in place of the old)
//   close                     drops the handle
//   create DS ARRAY V,V,...   creates dataset DS with an int32 array ARRAY of
//                             the values' length and writes them
//   write DS ARRAY V,V,...    writes the values over ARRAY of DS
//   fill DS ARRAY N           creates dataset DS with an int32 array ARRAY of
//                             N values that do not compress, and writes them
//   define DS ARRAY N         creates DS when absent and defines an int32
//                             ARRAY of N elements, writing nothing
//   delete DS                 deletes dataset DS
//   read DS ARRAY             "ok V,V,..." or "missing"
//   stats DS ARRAY            "ok ROWS,NULLS" of the stored statistics, or
//                             "missing"
//   datasets                  "ok DS,DS,..."
//   list PREFIX               "ok PATH,PATH,..." of the objects below PREFIX
//   flush | compact           "ok", "ok warned" when a WARN event of
//                             "nuvra::store" came with it
//   setattr DS KEY N          sets the integer attribute KEY of DS
//   attr DS KEY               "ok N" or "missing"
//   stats DS ARRAY            "ok rows=R nulls=N min=A max=B" or "missing"
//   across ARRAY DS,DS,...    "ok V,V;V,V;..." (a dataset without the array:
//                             "missing" in its place)
//   guard                     later opens go through a store that notes
//                             every call that could change the store
//   writes                    "ok CALL,CALL,..." of those noted so far
// Every failure gives "conflict MESSAGE" or "error MESSAGE".
class Driver {
 public:
  explicit Driver(std::shared_ptr<const os::ObjectStore> store) : store_(std::move(store)) {}

  std::string step(const std::string& line) {
    std::stringstream in(line);
    std::string op, ds, array, vals;
    in >> op >> ds >> array >> vals;
    if (op == "open") {
      handle_.reset();
      auto s = store::Nuvra::open(guard_ ? guard_ : store_, os::ObjectPath());
      if (!s) return failure(s.error());
      handle_.emplace(std::move(*s));
      return "ok";
    }
    if (op == "guard") {
      guard_ = std::make_shared<platform::testing::WriteGuardStore>(store_, false);
      return "ok";
    }
    if (op == "writes") {
      if (!guard_) return "error no guard";
      std::string out;
      for (const auto& w : guard_->writes()) out += (out.empty() ? "" : ",") + w;
      return "ok " + out;
    }
    if (op == "list") {
      auto all = store_->list(*os::ObjectPath::parse(ds));
      if (!all) return "error " + all.error().to_string();
      std::string out;
      for (const auto& o : *all) out += (out.empty() ? "" : ",") + o.location.as_string();
      return "ok " + out;
    }
    if (!handle_) return "error no handle";
    if (op == "close") {
      handle_.reset();
      return "ok";
    }
    if (op == "datasets") {
      std::string out;
      for (const auto& d : handle_->list_datasets()) out += (out.empty() ? "" : ",") + d;
      return "ok " + out;
    }
    if (op == "define") {
      auto v = handle_->dataset_exists(ds) ? handle_->open_dataset(ds) : handle_->create_dataset(ds);
      if (!v) return failure(v.error());
      const uint64_t n = std::strtoull(vals.c_str(), nullptr, 10);
      auto d = v->define_array<int32_t>(array, {"x"}, {n}, std::nullopt, std::nullopt);
      if (!d) return failure(d.error());
      return "ok";
    }
    if (op == "delete") {
      auto d = handle_->delete_dataset(ds);
      if (!d) return failure(d.error());
      return "ok";
    }
    if (op == "fill") {
      auto v = handle_->create_dataset(ds);
      if (!v) return failure(v.error());
      std::vector<int32_t> data(std::strtoull(vals.c_str(), nullptr, 10));
      uint64_t x = 0x9E3779B97F4A7C15ull;
      for (int32_t& e : data) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        e = static_cast<int32_t>(x >> 32);
      }
      auto d = v->define_array<int32_t>(array, {"x"}, {data.size()}, std::nullopt, std::nullopt);
      if (!d) return failure(d.error());
      auto w = v->write_array<int32_t>(array, {0}, platform::NdView<int32_t>{data.data(), {data.size()}});
      if (!w) return failure(w.error());
      return "ok";
    }
    if (op == "stats") {
      if (!handle_->dataset_exists(ds)) return "missing";
      auto v = handle_->open_dataset(ds);
      if (!v) return failure(v.error());
      auto st = v->array_stats(array);
      if (!st) return failure(st.error());
      if (!*st) return "missing";
      auto bound = [](const std::optional<tessra::stats::StatValue>& b) {
        return b && b->kind() == tessra::stats::StatValue::Kind::Int ? std::to_string(std::get<0>(b->value))
                                                                     : std::string("?");
      };
      return "ok rows=" + std::to_string((*st)->row_count) + " nulls=" + std::to_string((*st)->null_count) +
             " min=" + bound((*st)->min) + " max=" + bound((*st)->max);
    }
    if (op == "create" || op == "write") {
      auto v = op == "create" ? handle_->create_dataset(ds) : handle_->open_dataset(ds);
      if (!v) return failure(v.error());
      std::vector<int32_t> data = values(vals);
      if (op == "create") {
        auto d = v->define_array<int32_t>(array, {"x"}, {data.size()}, std::nullopt, std::nullopt);
        if (!d) return failure(d.error());
      }
      auto w = v->write_array<int32_t>(array, {0}, platform::NdView<int32_t>{data.data(), {data.size()}});
      if (!w) return failure(w.error());
      return "ok";
    }
    if (op == "read") {
      if (!handle_->dataset_exists(ds)) return "missing";
      auto v = handle_->open_dataset(ds);
      if (!v) return failure(v.error());
      auto r = v->read_array<int32_t>(array, {}, {});
      if (!r) return failure(r.error());
      if (!*r) return "missing";
      return "ok " + join((**r)->to_vec());
    }
    if (op == "setattr" || op == "attr") {
      if (!handle_->dataset_exists(ds)) return "missing";
      auto v = handle_->open_dataset(ds);
      if (!v) return failure(v.error());
      if (op == "setattr") {
        auto r = v->set_attribute(array, schema::Attr::integer(std::strtoll(vals.c_str(), nullptr, 10)));
        if (!r) return failure(r.error());
        return "ok";
      }
      auto a = v->get_attribute(array);
      if (!a) return "missing";
      if (a->kind() != schema::Attr::Kind::Int) return "error not an integer";
      return "ok " + std::to_string(a->as_int());
    }
    if (op == "across") {
      std::vector<std::string> names;
      std::stringstream list(array);
      for (std::string n; std::getline(list, n, ',');) names.push_back(n);
      auto r = handle_->read_array_across<int32_t>(ds, names, {}, {});
      if (!r) return failure(r.error());
      std::string out;
      for (size_t i = 0; i < r->size(); ++i) {
        out += i ? ";" : "";
        out += (*r)[i] ? join((*(*r)[i])->to_vec()) : std::string("missing");
      }
      return "ok " + out;
    }
    if (op == "flush" || op == "compact") {
      auto capture = std::make_shared<platform::tracing::CaptureSubscriber>(platform::tracing::Level::Warn,
                                                                            "nuvra::store");
      platform::tracing::ScopedDefault guard(capture);
      auto r = op == "flush" ? handle_->flush() : handle_->compact();
      if (!r) return failure(r.error());
      return capture->events().empty() ? "ok" : "ok warned";
    }
    return "error unknown step: " + line;
  }

 private:
  std::shared_ptr<const os::ObjectStore> store_;
  std::shared_ptr<platform::testing::WriteGuardStore> guard_;
  std::optional<store::Nuvra> handle_;
};

}  // namespace nuvra::several
