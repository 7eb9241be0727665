// The log subscriber seen from Python: installed at import when NUVRA_LOG
// holds a valid filter, or on request by init_tracing; log_chunk_event lets
// nuvra.xarray report its own timings into the same log.
#include "python/src/logging.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/src/log_filter.hpp"
#include "python/src/binding.hpp"

namespace pynuvra::logging {
namespace {

namespace tr = platform::tracing;

// An explicit filter must parse, or ValueError carries the parser's message. None re-reads the
// environment and falls back to "info".
PyObject* init_tracing(std::optional<std::string> filter) {
  std::optional<tr::LogFilter> chosen;
  if (filter) {
    auto parsed = tr::LogFilter::parse(*filter);
    if (!parsed) return binding::raise(PyExc_ValueError, "invalid filter: " + parsed.error());
    chosen = std::move(*parsed);
  } else {
    chosen = tr::filter_from_env();
    if (!chosen) chosen = *tr::LogFilter::parse("info");
  }
  // A subscriber installed earlier stays; the failure is not the caller's.
  tr::install_format_subscriber(std::move(*chosen));
  return binding::none();
}

// Emits one debug event at target "nuvra_python::xarray" carrying every argument as a field; empty
// optionals are passed through as they are.
PyObject* log_chunk_event(std::string event, std::string var, uint64_t elapsed_us,
                          std::optional<uint64_t> chunks, std::optional<uint64_t> bytes) {
  NUVRA_DEBUG("nuvra_python::xarray", "chunk event", {"event", event}, {"var", var},
              {"elapsed_us", elapsed_us}, {"chunks", chunks}, {"bytes", bytes});
  return binding::none();
}

}  // namespace

// When the environment holds no valid filter this installs nothing, leaving init_tracing free to
// install one later.
void try_init_from_env() {
  if (auto filter = tr::filter_from_env()) tr::install_format_subscriber(std::move(*filter));
}

// Each docstring starts with "signature\n--\n\n", the CPython convention that provides the
// function's text signature. The result of the first failing add is returned at once.
int add_functions(PyObject* module) {
  if (binding::add_function(
          module,
          binding::function<
              "init_tracing(filter=None)\n--\n\n"
              "Installs the log subscriber that writes nuvra's events to standard error.\n\n"
              "An explicit filter directive (for example \"info\" or \"warn,nuvra::store=debug\")\n"
              "takes effect whatever the environment variables hold; None reads the\n"
              "environment variable NUVRA_LOG again and falls back to \"info\". Only the first\n"
              "installation in a process takes effect: later calls change nothing.",
              &init_tracing>()) < 0)
    return -1;
  return binding::add_function(
      module,
      binding::function<
          "log_chunk_event(event, var, elapsed_us, chunks=None, bytes=None)\n--\n\n"
          "Debug-event emitter through which the labelled-array write loop of\n"
          "`nuvra.xarray` sends per-chunk timings to the same subscriber as the engine.\n"
          "Does nothing unless the target \"nuvra_python::xarray\" is enabled at debug\n"
          "level, for example with NUVRA_LOG=nuvra_python=debug.",
          &log_chunk_event>());
}

}  // namespace pynuvra::logging
