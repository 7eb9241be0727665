// Logging set-up seen from the module: the subscriber installed at import when
// the environment asks for one, and the module functions init_tracing and
// log_chunk_event.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pynuvra::logging {

// Installs the log subscriber when the environment holds a valid filter.
// Never fails.
void try_init_from_env();

// Adds init_tracing and log_chunk_event to the module; -1 with an exception set.
int add_functions(PyObject* module);

}  // namespace pynuvra::logging
