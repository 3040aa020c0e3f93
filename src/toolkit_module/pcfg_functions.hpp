// pcfg_functions.hpp — the weighted-grammar functions of the toolkit's module
// (parsing with probabilities, counting, sampling, the corpus code).
#pragma once

#include <Python.h>

#include <span>

namespace engine::toolkit_module {

// Method table entries, without a closing null entry.
std::span<const PyMethodDef> pcfg_functions();

}  // namespace engine::toolkit_module
