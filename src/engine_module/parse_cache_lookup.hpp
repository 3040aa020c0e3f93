// parse_cache_lookup.hpp — the Python half of the parse cache (parser/parse_cache.hpp):
// a caller's rule list is compared with the kept one in place, or converted and kept.
#pragma once

#include <Python.h>

#include "parser/parse_cache.hpp"

namespace engine::engine_module {

// Makes the cache hold the rules of `object`, converted as convert_tagged_rules
// converts them. A list whose every part is of an exact built-in type (tuples, str,
// int, and lists or tuples of str) is compared with the kept rules in place, which
// runs none of the caller's code and allocates nothing, and an equal one leaves the
// cache as it is; any other list is converted and kept as a new one. False with a
// Python exception set when the conversion fails, the cache then unchanged.
[[nodiscard]] bool look_up_rules(ParseCache& cache, PyObject* object);

}  // namespace engine::engine_module
