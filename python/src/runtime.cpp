/*
 * Builds the process-wide thread pool on demand. In builds with NUVRA_PY_TEST_HOOKS, it can also
 * hold one named member's blocking call at a point inside it until a test's FIFO writer closes its
 * end. load_pause_hook fills the two globals once. pause_point only reads them, and run_blocking
 * calls it with the interpreter lock released.
 */
#include "python/src/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/src/concurrency.hpp"
#include "python/src/binding.hpp"

namespace pynuvra::runtime {

void ensure_pool() {
  try {
    (void)platform::ThreadPool::global();
  } catch (const std::system_error& e) {
    // The std::system_error is turned into a runtime_error with a fixed prefix, so callers only
    // see one exception type.
    throw std::runtime_error(std::string("building the thread pool failed: ") + e.what());
  }
}

namespace {
// Set once by the exec step, with the interpreter lock held, before any
// blocking call can read it.
std::string* g_pause_member = nullptr;
std::string* g_pause_fifo = nullptr;
}  // namespace

void load_pause_hook() {
#ifdef NUVRA_PY_TEST_HOOKS
  if (g_pause_member) return;
  const char* v = std::getenv("NUVRA_TEST_PAUSE");
  if (!v) return;
  std::string s(v);
  size_t eq = s.find('=');
  if (eq == std::string::npos) return;
  g_pause_fifo = new std::string(s.substr(eq + 1));
  g_pause_member = new std::string(s.substr(0, eq));
#endif
}

void pause_point() {
#ifdef NUVRA_PY_TEST_HOOKS
  if (!g_pause_member || *g_pause_member != binding::current_member()) return;
  int fd;
  do fd = ::open(g_pause_fifo->c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Reads until the writer closes its end (read returns 0) or a non-EINTR error occurs; the
    // bytes themselves are discarded.
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fd);
#endif
}

}  // namespace pynuvra::runtime
