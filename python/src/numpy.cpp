#define PYNUVRA_NUMPY_IMPL
#include "python/src/numpy.hpp"

namespace pynuvra::numpy {

bool ensure() {
  // Written only with the interpreter lock held.
  static bool loaded = false;
  if (loaded) return true;
  if (_import_array() < 0) return false;
  loaded = true;
  return true;
}

}  // namespace pynuvra::numpy
