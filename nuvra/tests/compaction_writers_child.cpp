// The other processes of the tests of compaction beside writers.
//
// Usage: nuvra_compaction_writers_child steps KIND [KEY=VALUE...]
//   Runs the steps of compaction_writers.hpp's Driver read from standard
//   input, one per line, answering each with one line on standard output.
// Usage: nuvra_compaction_writers_child writer ID SEED SECONDS OPS LOG KIND [KEY=VALUE...]
//   Until OPS flushes were tried or SECONDS passed: defines, writes and
//   deletes arrays of a few shared names in datasets of its own, flushing
//   each batch, and appends to LOG one line per array a flush touched:
//   "A DS ARRAY V,V,..." (acknowledged; "-" for deleted) or "? DS ARRAY"
//   (refused). After each acknowledged flush, and for a few earlier ones,
//   a fresh handle reads the array back: "L DS ARRAY WANTED GOT" when it
//   differs.
// Usage: nuvra_compaction_writers_child compactor SECONDS LOG KIND [KEY=VALUE...]
//   Compacts with a fresh handle in a loop; "C ok", "C conflict" or
//   "C error MESSAGE" per compaction.
// With NUVRA_RACE_JOURNAL=DIR each process appends every store call, and
// its flushes, compactions and losses, to DIR/PID (journal_store.hpp):
// `sort -n DIR/*` gives one timeline of a failed run.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nuvra/tests/compaction_writers.hpp"
#include "nuvra/tests/journal_store.hpp"

namespace {

namespace os = platform::object_store;
using nuvra::several::StoreSpec;
using nuvra::store::Nuvra;
using Clock = std::chrono::steady_clock;

std::shared_ptr<const os::ObjectStore> store_of(const StoreSpec& spec) {
  auto store = nuvra::several::open_store(spec);
  if (!store) {
    std::fprintf(stderr, "open_store: %s\n", store.error().to_string().c_str());
    std::exit(2);
  }
  if (const char* dir = std::getenv("NUVRA_RACE_JOURNAL")) {
    const std::string file = std::string(dir) + "/" + std::to_string(::getpid());
    nuvra::journal::journal_fd() = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    return std::make_shared<nuvra::journal::JournalStore>(*store);
  }
  return *store;
}

void append(const std::string& log, const std::string& text) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(2);
  ::close(fd);
}

int steps(const StoreSpec& spec) {
  nuvra::race::Driver driver(store_of(spec));
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << driver.step(line) << std::endl;
  }
  return 0;
}

// What a fresh handle reads, retried with new handles while it fails (a
// compaction running beside may refuse a read with "reopen the store").
std::string read_fresh(const std::shared_ptr<const os::ObjectStore>& store, const std::string& ds,
                       const std::string& array) {
  std::string got;
  for (int attempt = 0; attempt < 6; ++attempt) {
    auto h = Nuvra::open(store, os::ObjectPath());
    if (!h) {
      got = nuvra::several::failure(h.error());
    } else {
      got = nuvra::race::Driver::read(*h, ds, array);
    }
    if (got == "missing" || got.starts_with("ok ")) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (attempt + 1)));
  }
  return got;
}

std::string wanted_text(const std::string& state) { return state == "-" ? "missing" : "ok " + state; }

int writer(int id, uint32_t seed, int seconds, int ops, const std::string& log, const StoreSpec& spec) {
  const auto store = store_of(spec);
  std::mt19937 rng(seed);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  const std::vector<std::string> names = {"n0", "n1", "n2", "n3"};
  // The acknowledged state of each (dataset, array) of this writer: values
  // or "-"; absent while a refused flush left it uncertain.
  std::map<std::pair<std::string, std::string>, std::string> acked;
  std::optional<Nuvra> h;
  auto check = [&](const std::pair<std::string, std::string>& key, const std::string& state) {
    const std::string got = read_fresh(store, key.first, key.second);
    if (got != wanted_text(state)) {
      nuvra::journal::note("LOST " + key.first + " " + key.second + " " + got);
      append(log, "L " + key.first + " " + key.second + " " + state + " " + got + "\n");
    }
  };
  for (int op = 0; op < ops && Clock::now() < end; ++op) {
    if (!h) {
      auto s = Nuvra::open(store, os::ObjectPath());
      if (!s) {
        append(log, "E open " + s.error().fmt() + "\n");
        continue;
      }
      h.emplace(std::move(*s));
      nuvra::journal::note("OPENED handle");
    }
    std::map<std::pair<std::string, std::string>, std::string> touched;
    const int actions = 1 + static_cast<int>(rng() % 2);
    bool failed = false;
    std::string why;
    // Notes the first failed edit; a conflict (another handle changed the
    // store) only makes the writer start over.
    auto ok = [&](const auto& r) {
      if (r) return true;
      if (why.empty() && !r.error().is_conflict()) why = r.error().fmt();
      return false;
    };
    for (int a = 0; a < actions && !failed; ++a) {
      const std::string ds = "w" + std::to_string(id) + "_" + std::to_string(rng() % 3);
      const std::string array = names[rng() % names.size()];
      const uint32_t roll = rng() % 8;
      nuvra::journal::note("ACT op " + std::to_string(op) + " " + ds + " " + array + " roll " + std::to_string(roll));
      if (roll == 0 && h->dataset_exists(ds)) {
        auto v = h->open_dataset(ds);
        if (v) {
          for (const auto& name : v->list_arrays()) touched[{ds, name}] = "-";
        }
        failed = !ok(h->delete_dataset(ds));
      } else if (roll <= 2 && h->dataset_exists(ds) && h->open_dataset(ds)->array_meta(array)) {
        failed = !ok(h->open_dataset(ds)->delete_array(array));
        touched[{ds, array}] = "-";
      } else {
        auto v = h->dataset_exists(ds) ? h->open_dataset(ds) : h->create_dataset(ds);
        if (!ok(v)) {
          failed = true;
          break;
        }
        std::vector<int32_t> data = {id, op, a, static_cast<int32_t>(rng() % 1000)};
        if (!v->array_meta(array)) {
          failed = !ok(v->define_array<int32_t>(array, {"x"}, {data.size()}, std::nullopt, std::nullopt));
        }
        if (!failed) {
          failed = !ok(v->write_array<int32_t>(array, {0}, platform::NdView<int32_t>{data.data(), {data.size()}}));
        }
        touched[{ds, array}] = nuvra::race::join(data);
      }
    }
    if (failed) {
      // An edit refused before any flush: start over from the stored state.
      if (!why.empty()) append(log, "E edit " + why + "\n");
      for (const auto& [key, _] : touched) {
        append(log, "? " + key.first + " " + key.second + "\n");
        acked.erase(key);
      }
      h.reset();
      continue;
    }
    nuvra::journal::note("FLUSH start op " + std::to_string(op));
    auto f = h->flush();
    nuvra::journal::note(std::string("FLUSH end op ") + std::to_string(op) + (f ? " ok" : " fail " + f.error().fmt()));
    std::string lines;
    if (f) {
      for (const auto& [key, state] : touched) {
        lines += "A " + key.first + " " + key.second + " " + state + "\n";
        acked[key] = state;
      }
    } else {
      if (!f.error().is_conflict()) lines += "E flush " + f.error().fmt() + "\n";
      for (const auto& [key, _] : touched) {
        lines += "? " + key.first + " " + key.second + "\n";
        acked.erase(key);
      }
      h.reset();
    }
    append(log, lines);
    if (f) {
      for (const auto& [key, state] : touched) check(key, state);
    }
    // A few earlier acknowledged states, which a later compaction could have
    // removed.
    if (!acked.empty()) {
      for (int k = 0; k < 2; ++k) {
        auto it = acked.begin();
        std::advance(it, rng() % acked.size());
        check(it->first, it->second);
      }
    }
  }
  return 0;
}

int compactor(int seconds, const std::string& log, const StoreSpec& spec) {
  const auto store = store_of(spec);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::mt19937 rng(static_cast<uint32_t>(::getpid()));
  while (Clock::now() < end) {
    auto h = Nuvra::open(store, os::ObjectPath());
    if (!h) {
      append(log, "C error open " + h.error().fmt() + "\n");
      continue;
    }
    nuvra::journal::note("COMPACT start");
    auto c = h->compact();
    nuvra::journal::note(std::string("COMPACT end ") + (c ? "ok" : c.error().fmt()));
    append(log, c ? "C ok\n" : c.error().is_conflict() ? "C conflict\n" : "C error " + c.error().fmt() + "\n");
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive the test.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto spec_from = [&](size_t at) { return StoreSpec::from_args(std::vector<std::string>(args.begin() + at, args.end())); };
  if (args.size() >= 2 && args[0] == "steps") return steps(spec_from(1));
  if (args.size() >= 7 && args[0] == "writer") {
    return writer(std::atoi(args[1].c_str()), static_cast<uint32_t>(std::stoul(args[2])), std::atoi(args[3].c_str()),
                  std::atoi(args[4].c_str()), args[5], spec_from(6));
  }
  if (args.size() >= 4 && args[0] == "compactor") return compactor(std::atoi(args[1].c_str()), args[2], spec_from(3));
  std::fprintf(stderr,
               "usage: nuvra_compaction_writers_child steps KIND [KEY=VALUE...]\n"
               "       nuvra_compaction_writers_child writer ID SEED SECONDS OPS LOG KIND [KEY=VALUE...]\n"
               "       nuvra_compaction_writers_child compactor SECONDS LOG KIND [KEY=VALUE...]\n");
  return 2;
}
