// pyglue: the Python-semantics chores every quenfold extension module shares, one topic
// per header (as pybind11 splits its own):
//   operators.hpp  truth tests, identity and instance tests, operators on Python values
//   names.hpp      a module's globals read at call time; interned names; import and
//                  from-import
//   errors.hpp     raise, except blocks with exception chaining, try/except, with, assert
//   functions.hpp  C++ functions dressed as Python functions (signatures, help), def,
//                  ordinary Python classes with C++ methods (ClassBuilder)
//   module.hpp     PYGLUE_MODULE, the module entry point and module body
// A module gets all of them from this one include. The layer knows nothing of the
// package that uses it: quenfold's own helpers (its error catalogue, tensor shapes) are in
// quenfold/quenfold.hpp, which a module includes itself where it needs them.
//
// Rules the modules follow with it: parameters are py::object (values used as passed,
// no C++ conversion at the boundary); never keep a py::object in a static (it would be
// released after the interpreter is gone; pyglue::StaticName keeps an interned name);
// never call `bool(obj)` on a py::object (that tests the pointer, not the value): use
// pyglue::truthy; look names up in a module's dict through pyglue::Namespace. Raw
// reference counting stays inside these headers.
#pragma once

#include "operators.hpp"
#include "names.hpp"
#include "errors.hpp"
#include "functions.hpp"
#include "module.hpp"
