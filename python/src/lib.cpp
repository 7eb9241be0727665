// Module entry: multi-phase initialisation with one execution step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/src/binding.hpp"
#include "python/src/dataset.hpp"
#include "python/src/logging.hpp"
#include "python/src/runtime.hpp"
#include "python/src/store.hpp"

namespace pynuvra {
namespace {

constexpr const char* kVersion = "0.10.0";

// Each adder returns a negative value with an exception set on failure; the first failure stops
// the remaining steps and the import.
int exec_module(PyObject* module) {
  return binding::guarded(
      [&]() -> int {
        if (!PyModule_Check(module)) {
          PyErr_SetString(PyExc_TypeError, "the execution step needs a module object");
          return -1;
        }
        // The environment subscriber and the pause hook come before any class is added;
        // try_init_from_env never fails.
        logging::try_init_from_env();
        runtime::load_pause_hook();
        if (store::nuvra_class().add_to(module) < 0) return -1;
        if (dataset::dataset_view_class().add_to(module) < 0) return -1;
        if (logging::add_functions(module) < 0) return -1;
        return PyModule_AddStringConstant(module, "__version__", kVersion);
      },
      -1);
}

// The list ends with the {0, nullptr} entry; the exec slot is the only step.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// Size 0: the module keeps no per-module state, and its docstring is empty.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_nuvra",
    "",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace pynuvra

// Returns the definition rather than a module, so Python creates the module and then runs
// exec_module.
PyMODINIT_FUNC PyInit__nuvra() { return PyModuleDef_Init(&pynuvra::module_def); }
