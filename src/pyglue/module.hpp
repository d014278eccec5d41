// Module definition: the entry point of an extension module and its module body.
#pragma once

#include <pybind11/pybind11.h>

// PYBIND11_MODULE (multi-phase initialisation) whose module body's exception reaches the
// importer unchanged, as a Python module's import error does: pybind11's own macro replaces
// it by ImportError("initialization failed"), so a missing dependency would no longer be
// the ModuleNotFoundError, or a missing name the ImportError, that the body raised.
// Follows pybind11 3.1.0's internals: a copy of its PYBIND11_MODULE_EXEC
// (pybind11/detail/common.h) with the exception handling replaced; compare it again when
// the pinned pybind11 moves.
#define PYGLUE_MODULE(name, variable)                                                        \
    PYBIND11_MODULE_PYINIT(name)                                                             \
    static void PYBIND11_CONCAT(pyglue_init_, name)(::pybind11::module_&);                   \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                               \
        try {                                                                                \
            ::pybind11::detail::ensure_internals();                                          \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);                \
            if (!::pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {   \
                PYBIND11_CONCAT(pyglue_init_, name)(m);                                      \
                ::pybind11::detail::cache_completed_module(m);                               \
            }                                                                                \
            return 0;                                                                        \
        } catch (::pybind11::error_already_set & e) {                                        \
            e.restore();                                                                     \
        } catch (const std::exception& e) {                                                  \
            ::pybind11::set_error(PyExc_ImportError, e.what());                              \
        }                                                                                    \
        return -1;                                                                           \
    }                                                                                        \
    void PYBIND11_CONCAT(pyglue_init_, name)(::pybind11::module_ & variable)
