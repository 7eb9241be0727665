// Placeholder until the log subscriber lands: nothing is installed and the
// two functions are not added yet.
#include "python/src/logging.hpp"

namespace pynuvra::logging {

void try_init_from_env() {}

int add_functions(PyObject*) { return 0; }

}  // namespace pynuvra::logging
