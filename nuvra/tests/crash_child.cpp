// The writer that the crash test kills: it writes a known pattern into every
// target array, deletes and defines again the arrays of "f" and "g" beside
// those writes, records the flush number as an attribute and flushes, in a
// loop, printing each acknowledged flush number on standard output.
//
// Usage: nuvra_crash_child STORE_DIR FIRST_FLUSH PARENT_PID
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nuvra/tests/crash_pattern.hpp"
#include "nuvra/src/store.hpp"

namespace {

int fail(const std::string& what, const nuvra::error::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.fmt().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: nuvra_crash_child STORE_DIR FIRST_FLUSH PARENT_PID\n");
    return 2;
  }
  // Never outlive the test.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(std::atoll(argv[3]))) return 3;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);

  auto store = nuvra::store::Nuvra::open_path(argv[1]);
  if (!store) return fail("open", store.error());
  std::vector<nuvra::dataset::DatasetView> views;
  for (const auto& t : crash::kTargets) {
    auto v = store->open_dataset(t.dataset);
    if (!v) return fail("open_dataset", v.error());
    views.push_back(std::move(*v));
  }
  auto toggled = store->open_dataset(crash::kToggled.dataset);
  if (!toggled) return fail("open_dataset", toggled.error());
  auto redefined = store->open_dataset(crash::kRedefined.dataset);
  if (!redefined) return fail("open_dataset", redefined.error());
  auto put = [](const nuvra::dataset::DatasetView& v, const char* array, const std::vector<uint64_t>& shape,
                const std::vector<int64_t>& cells) {
    return v.write_array<int64_t>(array, {0, 0}, platform::NdView<int64_t>{cells.data(), shape});
  };
  for (int64_t k = std::atoll(argv[2]); std::chrono::steady_clock::now() < give_up; ++k) {
    // Whatever an earlier writer left, flush k leaves f's and g's a0 as
    // crash::toggled_present and crash::redefined_shape say.
    const char* array = crash::kToggled.array;
    const bool declared = toggled->array_meta(array).has_value();
    if (!crash::toggled_present(k)) {
      if (declared) {
        if (auto d = toggled->delete_array(array); !d) return fail("delete_array", d.error());
      }
    } else {
      if (!declared) {
        auto d = toggled->define_array<int64_t>(array, {"y", "x"}, crash::kShape, crash::kChunk, std::nullopt);
        if (!d) return fail("define_array", d.error());
      }
      if (auto w = put(*toggled, array, crash::kShape, crash::pattern(k, crash::kToggledAt)); !w) {
        return fail("write_array", w.error());
      }
    }
    array = crash::kRedefined.array;
    if (redefined->array_meta(array)) {
      if (auto d = redefined->delete_array(array); !d) return fail("delete_array", d.error());
    }
    const std::vector<uint64_t> shape = crash::redefined_shape(k);
    auto d = redefined->define_array<int64_t>(array, {"y", "x"}, shape, crash::kChunk, std::nullopt);
    if (!d) return fail("define_array", d.error());
    if (auto w = put(*redefined, array, shape, crash::pattern(k, crash::kRedefinedAt, shape[0] * shape[1])); !w) {
      return fail("write_array", w.error());
    }
    for (size_t t = 0; t < crash::kTargets.size(); ++t) {
      auto w = put(views[t], crash::kTargets[t].array, crash::kShape, crash::pattern(k, t));
      if (!w) return fail("write_array", w.error());
    }
    if (auto a = views[0].set_attribute(crash::kFlushAttr, nuvra::schema::Attr::integer(k)); !a) {
      return fail("set_attribute", a.error());
    }
    if (auto f = store->flush(); !f) return fail("flush", f.error());
    const std::string ack = std::to_string(k) + "\n";
    if (::write(STDOUT_FILENO, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 2;
  }
  return 0;
}
