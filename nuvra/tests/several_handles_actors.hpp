// The test side of the tests of several handles on one store: the two
// handles as actors (in this process, or the second in a child process
// driven by one-line steps), a store of each kind, and the run of a list of
// steps with the answers they expect.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nuvra/tests/network_stores.hpp"
#include "nuvra/tests/several_handles.hpp"
#include "platform/testing/temp_dir.hpp"

#ifndef NUVRA_SEVERAL_CHILD
#error "NUVRA_SEVERAL_CHILD names the child process of the tests of several handles"
#endif

extern char** environ;

namespace nuvra::several {

class Actor {
 public:
  virtual ~Actor() = default;
  virtual std::string step(const std::string& line) = 0;
};

class InProcess final : public Actor {
 public:
  explicit InProcess(std::shared_ptr<const os::ObjectStore> store) : driver_(std::move(store)) {}
  std::string step(const std::string& line) override { return driver_.step(line); }

 private:
  Driver driver_;
};

// The child process in "steps" mode: one line out, one line back. A child
// that does not answer within `answer_timeout` fails the step; the child
// is killed when the actor goes.
class ChildProcess final : public Actor {
 public:
  explicit ChildProcess(const StoreSpec& spec, std::chrono::milliseconds answer_timeout = std::chrono::seconds(60))
      : answer_timeout_(answer_timeout) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {NUVRA_SEVERAL_CHILD, "steps"};
    for (auto& a : spec.args()) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, from[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() override {
    if (in_ >= 0) ::close(in_);  // the child ends at the end of its input
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  std::string step(const std::string& line) override {
    if (pid_ <= 0) return "error child not started";
    if (hung_) return "error child did not answer an earlier step";
    const std::string sent = line + "\n";
    if (::write(in_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return "error child gone";
    std::string reply;
    for (;;) {
      const size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        reply = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return reply;
      }
      pollfd p{out_, POLLIN, 0};
      // A hung child fails the step (and every later one), not the whole run.
      if (::poll(&p, 1, static_cast<int>(answer_timeout_.count())) <= 0) {
        hung_ = true;
        ::kill(pid_, SIGKILL);
        return "error child did not answer";
      }
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "error child gone";
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::chrono::milliseconds answer_timeout_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool hung_ = false;
  std::string buffered_;
};

// A step of actor 0 or 1 (the two handles) or 2 (a checker, in this
// process), with the answer it expects.
struct Step {
  int actor;
  std::string line;
  // The whole answer; "*" stands for any text, and " | " separates answers
  // that are each accepted.
  std::string expect;
};

inline bool glob(std::string_view text, std::string_view pattern) {
  // Greedy with backtracking to the last "*".
  size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

inline bool matches(const std::string& answer, std::string_view expect) {
  constexpr std::string_view kOr = " | ";
  for (;;) {
    const size_t bar = expect.find(kOr);
    if (glob(answer, expect.substr(0, bar))) return true;
    if (bar == std::string_view::npos) return false;
    expect.remove_prefix(bar + kOr.size());
  }
}

// Runs the steps in order; each answer that is not what its step expects
// is a failure of the test, naming the step.
inline void run_steps(Actor* const (&actors)[3], const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    const std::string answer = actors[st.actor]->step(st.line);
    EXPECT_TRUE(matches(answer, st.expect)) << "step " << i << " of actor " << st.actor << ": " << st.line
                                            << "\n  answer: " << answer << "\n  wanted: " << st.expect;
  }
}

// A store of each kind for one test, and how a child opens it.
class StoreOfKind {
 public:
  // Empty `skip` and a store, or the reason the kind cannot run here.
  void make(const std::string& kind) {
    if (!network_kind(kind).empty()) ignores_conditions = nuvra::testing::backends().at(kind).ignores_conditions;
    spec_.kind = kind;
    if (kind == "Local") {
      spec_.settings["dir"] = (dir_.path() / "store").native();
      std::filesystem::create_directories(dir_.path() / "store");
    } else if (kind != "Memory") {
      auto& srv = nuvra::testing::server(kind);
      if (srv.missing()) {
        skip = srv.error();
        return;
      }
      if (!srv.running()) {
        skip = "server not running: " + srv.error();
        return;
      }
      const std::string space = nuvra::testing::backends().at(kind).make_space(srv.url());
      if (space.empty()) {
        skip = "no bucket, container or collection could be made";
        return;
      }
      spec_.settings = nuvra::testing::store_config(kind, srv.url(), space);
    }
    auto s = open_store(spec_);
    if (!s) {
      skip = "store: " + s.error().to_string();
      return;
    }
    store = *s;
  }

  bool in_memory() const { return spec_.kind == "Memory"; }
  // A handle on this store driven by steps: in this process, or, for
  // "TwoProcesses", in a child (network steps time out after seconds, so a
  // child silent for longer hangs).
  std::unique_ptr<Actor> actor(std::string_view processes) const {
    if (processes == "TwoProcesses") return std::make_unique<ChildProcess>(spec_, std::chrono::seconds(30));
    return std::make_unique<InProcess>(store);
  }
  const StoreSpec& spec() const { return spec_; }
  // The directory of a local store.
  std::filesystem::path dir() const { return dir_.path() / "store"; }

  std::string skip;
  std::string ignores_conditions;
  std::shared_ptr<const os::ObjectStore> store;

 private:
  platform::testing::TempDir dir_{"several"};
  StoreSpec spec_;
};

}  // namespace nuvra::several
