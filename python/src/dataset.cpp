#include "python/src/dataset.hpp"

namespace pynuvra::dataset {

binding::Class<nuvra::dataset::DatasetView>& dataset_view_class() {
  static auto* cls = [] {
    auto* c = new binding::Class<nuvra::dataset::DatasetView>("DatasetView", "nuvra._nuvra.DatasetView");
    return c;
  }();
  return *cls;
}

}  // namespace pynuvra::dataset
