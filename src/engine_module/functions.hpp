// functions.hpp — the module's function table: the four functions Python calls, in
// registration order, each binding, converting, running one core and converting back.
//
// Every call runs on the calling thread and holds the interpreter lock throughout,
// from reading the arguments to returning the result: calls from several Python
// threads run one after another, Ctrl-C takes effect once the running call returns,
// and the parse cache of parse_cnf (parser/parse_cache.hpp), the one state kept
// between calls, needs no lock of its own. The toolkit's module releases the lock
// while it counts instead (toolkit_module/released_interpreter.hpp).
#pragma once

#include <Python.h>

#include <span>

namespace engine::engine_module {

// Static definitions (vectorcall with keywords, docstrings with signature lines).
std::span<PyMethodDef> module_functions();

}  // namespace engine::engine_module
