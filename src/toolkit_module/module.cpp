// module.cpp — the entry point of the toolkit's own module: a single-phase module
// holding the count-level functions, which keep no state between calls.
#include <Python.h>

#include "functions.hpp"

// The module's import name and its entry point's name come from its build
// (engine_python_module in CMakeLists.txt).
#if !defined(ENGINE_MODULE_NAME) || !defined(ENGINE_MODULE_INIT)
#error "ENGINE_MODULE_NAME and ENGINE_MODULE_INIT name the module: build it through engine_python_module"
#endif

namespace engine::toolkit_module {
namespace {

constexpr int kModuleApiVersion = 1013;

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    ENGINE_MODULE_NAME,         // m_name
    "Count-level steps of scoring and induction, for corpora processed in chunks.",
    0,                          // m_size: no per-module state
    nullptr,                    // m_methods: set from the function table on first import
    nullptr,                    // m_slots: single-phase initialisation
    nullptr,                    // m_traverse
    nullptr,                    // m_clear
    nullptr,                    // m_free
};

PyObject* create_module() {
    module_definition.m_methods = module_functions().data();
    return PyModule_Create2(&module_definition, kModuleApiVersion);
}

}  // namespace
}  // namespace engine::toolkit_module

PyMODINIT_FUNC ENGINE_MODULE_INIT(void) { return engine::toolkit_module::create_module(); }
