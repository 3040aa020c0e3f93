// functions.hpp — the function table of the toolkit's own module: the count-level
// steps of scoring and induction on plain Python values, for corpora in chunks.
#pragma once

#include <Python.h>

#include <span>

namespace engine::toolkit_module {

// Static definitions (vectorcall with keywords, docstrings with signature lines),
// ending with the null entry the module definition expects.
std::span<PyMethodDef> module_functions();

}  // namespace engine::toolkit_module
