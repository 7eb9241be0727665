// The one way a member runs an engine operation: release the interpreter lock,
// make sure the process-wide thread pool exists, run the operation on the
// calling thread, take the lock back on every road out (errors and C++
// exceptions included) and return the result unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace pynuvra::runtime {

// Builds the process-wide pool on first use (never at import). Throws
// std::runtime_error "building the thread pool failed: ..." when the process
// cannot start threads; the next call tries again.
void ensure_pool();

// Test-only pause: when the module was built with the hook and the
// environment variable NUVRA_TEST_PAUSE held "<Class.member>=<fifo path>" at
// import, a blocking call of that member opens the FIFO for reading (so the
// writer's open returns once the call is inside, holding its borrow) and waits
// for the writer to close it. Does nothing otherwise.
void pause_point();
// Reads NUVRA_TEST_PAUSE; called by the module's exec step.
void load_pause_hook();

class ReleasedInterpreter {
 public:
  ReleasedInterpreter() : state_(PyEval_SaveThread()) {}
  ~ReleasedInterpreter() { PyEval_RestoreThread(state_); }
  ReleasedInterpreter(const ReleasedInterpreter&) = delete;
  ReleasedInterpreter& operator=(const ReleasedInterpreter&) = delete;

 private:
  PyThreadState* state_;
};

// Must be called with the interpreter lock held; returns with it held. `op`
// must not touch any Python object.
template <class Op>
decltype(auto) run_blocking(Op&& op) {
  ReleasedInterpreter released;
  ensure_pool();
  pause_point();
  return std::forward<Op>(op)();
}

}  // namespace pynuvra::runtime
