// The loopback test servers: a server that cannot start gives its reason, and
// a store contract whose server would not start fails each test cleanly.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/testing/loopback_server.hpp"
#include "platform/testing/store_contract.hpp"
#include "platform/testing/temp_dir.hpp"

using platform::testing::LoopbackServer;
using platform::testing::StoreContract;
using platform::testing::StoreKind;
using platform::testing::StoreKindName;
using platform::testing::StoreUnderTest;
using platform::testing::TempDir;

namespace {

// An executable server script in `dir`, named `name`.
std::string script(const TempDir& dir, const std::string& name, const std::string& text) {
  auto path = dir.path() / name;
  std::ofstream(path) << text;
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
  return path.native();
}

constexpr const char* kExitsWithError = "import sys\nsys.exit('cannot listen: no such interface')\n";

struct StartCase {
  std::string name;
  std::string script;  // empty: `command` is run as it is
  std::vector<std::string> command;
  bool running;
  bool missing;
  std::string error;  // the error holds this
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class LoopbackStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(LoopbackStart, TellsWhyTheServerDidNotStart) {
  const StartCase& c = GetParam();
  TempDir dir("loopback");
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> command = c.command;
  if (!c.script.empty()) command.insert(command.begin(), script(dir, "server.py", c.script));
  LoopbackServer srv(command);
  EXPECT_EQ(srv.running(), c.running) << srv.error();
  EXPECT_EQ(srv.missing(), c.missing) << srv.error();
  EXPECT_NE(srv.error().find(c.error), std::string::npos) << srv.error();
  if (c.running) { EXPECT_GT(srv.port(), 0); }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackStart,
    ::testing::Values(
        StartCase{"ExecutableNotInstalled", "", {"nuvra-no-such-server", "{port}"}, false, true,
                  "nuvra-no-such-server is not installed"},
        StartCase{"ModuleNotInstalled", "import nuvra_no_such_module\n", {"{port}"}, false, true,
                  "cannot start: the Python module nuvra_no_such_module is not installed"},
        StartCase{"ExitsWithItsError", kExitsWithError, {"{port}"}, false, false,
                  "did not start: EXITED 1: cannot listen: no such interface"},
        // Much written to stderr before it listens, and while it serves,
        // never blocks it.
        StartCase{"ChattyServerRuns",
                  "import socket, sys\n"
                  "for i in range(20000): print('line', i, 'x' * 80, file=sys.stderr)\n"
                  "s = socket.socket()\n"
                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                  "s.listen()\n"
                  "while True:\n"
                  "    s.accept()[0].close()\n"
                  "    print('x' * 1000, file=sys.stderr)\n",
                  {"{port}"}, true, false, ""}),
    [](const auto& info) { return info.param.name; });

// The store contract over a server that will not start: run only in the
// child process of the test below, which checks how it ends.
constexpr const char* kUnstartableEnv = "NUVRA_TEST_UNSTARTABLE_CONTRACT";

std::unique_ptr<StoreUnderTest> make_unstartable(std::string& skip) {
  static auto* dir = new TempDir("loopback");
  static auto* srv = new LoopbackServer({script(*dir, "server.py", kExitsWithError), "{port}"});
  if (srv->missing()) {
    skip = srv->error();
    return nullptr;
  }
  if (!srv->running()) ADD_FAILURE() << srv->error();
  return nullptr;
}

std::vector<StoreKind> unstartable_kinds() {
  if (!std::getenv(kUnstartableEnv)) return {};
  return {StoreKind{"Unstartable", make_unstartable}};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StoreContract);
INSTANTIATE_TEST_SUITE_P(Child, StoreContract, ::testing::ValuesIn(unstartable_kinds()), StoreKindName{});

TEST(LoopbackContract, ServerThatWillNotStartFailsEachTestWithItsError) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string cmd = std::string(kUnstartableEnv) + "=1 exec '" + self.native() +
                          "' --gtest_filter='Child/StoreContract.*' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                 << ":\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("did not start: EXITED 1: cannot listen: no such interface"), std::string::npos) << out;
  EXPECT_NE(out.find("Unstartable: no store to test"), std::string::npos) << out;
  EXPECT_NE(out.find("[  FAILED  ] Child/StoreContract.PutGetHeadOverwrite/Unstartable"), std::string::npos) << out;
  EXPECT_EQ(out.find("[       OK ]"), std::string::npos) << out;
}

}  // namespace
