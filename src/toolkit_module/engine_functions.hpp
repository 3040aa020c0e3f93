// engine_functions.hpp — the toolkit's stoppable forms of the engine's long calls
// (parse_cnf, grammar_bpc, induce_full): the same cores and results, with Ctrl-C.
#pragma once

#include <Python.h>

#include <span>

namespace engine::toolkit_module {

// Method table entries, without a closing null entry.
std::span<const PyMethodDef> engine_functions();

}  // namespace engine::toolkit_module
