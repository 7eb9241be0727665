// Starts a server (moto_server, an emulator, a proxy script) on a free
// loopback port for a test, through platform/testing/launch_server.py, and
// stops it when the object goes away (or the test process dies: the launcher
// watches its stdin). For tests and benchmarks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace platform::testing {

#ifdef NUVRA_SOURCE_DIR
inline std::filesystem::path source_dir() { return NUVRA_SOURCE_DIR; }
#else
inline std::filesystem::path source_dir() { return std::filesystem::current_path(); }
#endif

// The Python that runs the servers: $NUVRA_PYTHON, else the project's .venv,
// else the active virtual environment, else python3 on PATH.
inline std::string python() {
  if (const char* p = std::getenv("NUVRA_PYTHON"); p && *p) return p;
  std::error_code ec;
  auto venv = source_dir() / ".venv" / "bin" / "python";
  if (std::filesystem::exists(venv, ec)) return venv.native();
  if (const char* v = std::getenv("VIRTUAL_ENV"); v && *v) {
    auto p = std::filesystem::path(v) / "bin" / "python";
    if (std::filesystem::exists(p, ec)) return p.native();
  }
  return "python3";
}

class LoopbackServer {
 public:
  // `command`: the executable (looked up beside the Python, then on PATH, or
  // a path to a .py script) and its arguments, "{port}" standing for the port.
  explicit LoopbackServer(std::vector<std::string> command) {
    std::vector<std::string> argv = {python(), (source_dir() / "platform/testing/launch_server.py").native()};
    argv.insert(argv.end(), command.begin(), command.end());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      fail("pipe failed");
      return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      fail("pipe failed");
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      fail("cannot start " + argv[0]);
      return;
    }
    FILE* f = ::fdopen(out[0], "r");
    char line[1024] = {0};
    bool got = f && std::fgets(line, sizeof line, f) != nullptr;
    if (f) std::fclose(f);
    std::string s = got ? std::string(line) : std::string("no answer from the launcher");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.starts_with("PORT ")) {
      port_ = std::atoi(s.c_str() + 5);
    } else if (s.starts_with("MISSING ")) {
      missing_ = true;
      error_ = s.substr(8) + " is not installed (run scripts/setup.sh)";
    } else if (s.starts_with("NOMODULE ")) {
      missing_ = true;
      error_ = "server " + command.front() + " cannot start: the Python module " + s.substr(9) +
               " is not installed (run scripts/setup.sh)";
    } else {
      error_ = "server " + command.front() + " did not start: " + s;
    }
  }
  ~LoopbackServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool running() const { return port_ > 0; }
  // The executable, or a Python module it imports, is not installed: tests
  // skip. A server that is neither running nor missing failed to start:
  // error() holds why, with the last line it wrote to stderr.
  bool missing() const { return missing_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void fail(std::string e) { error_ = std::move(e); }
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  bool missing_ = false;
  std::string error_;
};

}  // namespace platform::testing
