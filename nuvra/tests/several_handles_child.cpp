// The other process of the tests of several handles on one store.
//
// Usage: nuvra_several_handles_child steps KIND [KEY=VALUE...]
//   Runs the steps of several_handles.hpp's Driver read from standard input,
//   one per line, answering each with one line on standard output.
// Usage: nuvra_several_handles_child stress ID COUNT LOG KIND [KEY=VALUE...]
//   Until COUNT flushes succeeded (or a minute passed): creates a dataset of
//   its own with an array shared by every writer ("v") and one of its own,
//   flushes after small random pauses, and appends the dataset's name to LOG
//   once the flush returned success. A conflict is answered by reopening the
//   store and making the change again under a new name.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nuvra/tests/several_handles.hpp"

namespace {

using nuvra::several::StoreSpec;

int steps(const StoreSpec& spec) {
  auto store = nuvra::several::open_store(spec);
  if (!store) {
    std::fprintf(stderr, "open_store: %s\n", store.error().to_string().c_str());
    return 2;
  }
  nuvra::several::Driver driver(*store);
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << driver.step(line) << std::endl;
  }
  return 0;
}

int stress(int id, int count, const std::string& log, const StoreSpec& spec) {
  auto store = nuvra::several::open_store(spec);
  if (!store) {
    std::fprintf(stderr, "open_store: %s\n", store.error().to_string().c_str());
    return 2;
  }
  std::mt19937 rng(static_cast<uint32_t>(id * 7919 + ::getpid()));
  auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000)); };
  // Ends before the test's watchdog (45 s) would kill it, so that a slow run reports what it did.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  std::optional<nuvra::store::Nuvra> handle;
  int acked = 0;
  for (int k = 0, attempt = 0; acked < count && std::chrono::steady_clock::now() < give_up;) {
    if (!handle) {
      auto s = nuvra::store::Nuvra::open(*store, platform::object_store::ObjectPath());
      if (!s) {
        std::fprintf(stderr, "open: %s\n", s.error().fmt().c_str());
        return 2;
      }
      handle.emplace(std::move(*s));
    }
    const std::string name = "c" + std::to_string(id) + "_" + std::to_string(k) + "_" + std::to_string(attempt);
    auto v = handle->create_dataset(name);
    if (!v) {
      std::fprintf(stderr, "create_dataset %s: %s\n", name.c_str(), v.error().fmt().c_str());
      return 2;
    }
    const std::vector<int32_t> shared = {id, k, attempt, 7};
    const std::vector<int32_t> own = {k, id};
    const std::string own_name = "own" + std::to_string(id);
    for (const auto& [array, data] : {std::pair{std::string("v"), shared}, std::pair{own_name, own}}) {
      auto d = v->define_array<int32_t>(array, {"x"}, {data.size()}, std::nullopt, std::nullopt);
      auto w = d ? v->write_array<int32_t>(array, {0}, platform::NdView<int32_t>{data.data(), {data.size()}})
                 : nuvra::error::Result<void>(std::unexpected(d.error()));
      if (!w) {
        std::fprintf(stderr, "define or write %s/%s: %s\n", name.c_str(), array.c_str(), w.error().fmt().c_str());
        return 2;
      }
    }
    pause();
    auto f = handle->flush();
    if (f) {
      const std::string line = name + "\n";
      const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
      ::close(fd);
      ++acked;
      ++k;
      attempt = 0;
    } else if (f.error().is_conflict()) {
      handle.reset();
      ++attempt;
    } else {
      std::fprintf(stderr, "flush %s: %s\n", name.c_str(), f.error().fmt().c_str());
      return 2;
    }
    pause();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive the test.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "steps") {
    return steps(StoreSpec::from_args(std::vector<std::string>(args.begin() + 1, args.end())));
  }
  if (args.size() >= 5 && args[0] == "stress") {
    return stress(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), args[3],
                  StoreSpec::from_args(std::vector<std::string>(args.begin() + 4, args.end())));
  }
  std::fprintf(stderr,
               "usage: nuvra_several_handles_child steps KIND [KEY=VALUE...]\n"
               "       nuvra_several_handles_child stress ID COUNT LOG KIND [KEY=VALUE...]\n");
  return 2;
}
