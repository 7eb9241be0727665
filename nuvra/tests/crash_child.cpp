// The writer that the crash test kills: it writes a known pattern into every
// target array, records the flush number as an attribute and flushes, in a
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
  for (int64_t k = std::atoll(argv[2]); std::chrono::steady_clock::now() < give_up; ++k) {
    for (size_t t = 0; t < crash::kTargets.size(); ++t) {
      const std::vector<int64_t> cells = crash::pattern(k, t);
      auto w = views[t].write_array<int64_t>(crash::kTargets[t].array, {0, 0},
                                             platform::NdView<int64_t>{cells.data(), crash::kShape});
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
