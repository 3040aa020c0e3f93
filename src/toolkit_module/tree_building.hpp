// tree_building.hpp — derivation trees over the author's productions, built from a
// parse's tags in native code: `tree_plan` compiles a grammar's rebuilding recipes
// once, `build_tree` reads one parse's tags with them into `Tree` objects.
#pragma once

#include <Python.h>

namespace engine::toolkit_module {

// tree_plan(rules, names, start, tree_type) -> an opaque plan (a capsule).
PyObject* tree_plan_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// build_tree(plan, tags, text) -> the tree, or a str saying why the tags do not fit.
PyObject* build_tree_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace engine::toolkit_module
