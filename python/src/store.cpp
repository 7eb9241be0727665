#include "python/src/store.hpp"

namespace pynuvra::store {

binding::Class<nuvra::store::Nuvra>& nuvra_class() {
  static auto* cls = [] {
    auto* c = new binding::Class<nuvra::store::Nuvra>("Nuvra", "nuvra._nuvra.Nuvra");
    return c;
  }();
  return *cls;
}

}  // namespace pynuvra::store
