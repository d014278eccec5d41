// Exceptions the way Python code raises and handles them: `raise exc`, the body of an
// `except` block (whatever it raises gets the caught exception as __context__), `try` /
// `except` / `with` around a C++ body, and `assert`.
#pragma once

#include <pybind11/pybind11.h>

#include "operators.hpp"

#include <utility>

namespace pyglue {

namespace py = pybind11;

// `raise exc` for an exception instance: an exception the caller is handling at that
// moment becomes its __context__, as with the interpreter's own raise.
[[noreturn]] inline void raise(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// For its lifetime, `caught` is the exception being handled, as in the body of an
// `except` block: whatever is raised meanwhile (by Python code called from here too)
// gets it as __context__. Clean-up that must run before re-raising uses it, so that a
// failing clean-up reports the original failure above its own.
class Handling {
public:
    explicit Handling(const py::error_already_set& caught)
        : outer_(py::reinterpret_steal<py::object>(PyErr_GetHandledException())) {
        if (caught.trace() && !caught.trace().is_none())
            PyException_SetTraceback(caught.value().ptr(), caught.trace().ptr());
        PyErr_SetHandledException(caught.value().ptr());
    }
    ~Handling() { PyErr_SetHandledException(outer_.ptr()); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    py::object outer_;  // what was being handled before, or null
};

namespace detail {
// Runs `body` with pybind11's C++ exceptions (a failed cast, say) turned into the Python
// exceptions they stand for, so that one `catch (py::error_already_set&)` sees them all.
template <class Body>
auto python_errors_only(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::builtin_exception& cpp_error) {
        cpp_error.set_error();
        throw py::error_already_set();
    }
}
}  // namespace detail

// `try: return body() / except BaseException as caught: handler(caught); raise`: the
// handler runs as the body of the except block (what it raises is chained to `caught`),
// and `caught` goes on unless the handler raises.
template <class Body, class Handler>
auto try_except(Body&& body, Handler&& handler) -> decltype(body()) {
    try {
        return detail::python_errors_only(std::forward<Body>(body));
    } catch (py::error_already_set& caught) {
        {
            Handling handling(caught);
            handler(static_cast<const py::error_already_set&>(caught));
        }
        throw;
    }
}

// `try: return body() / except Exception: raise make_error()`. Only Exception
// subclasses are converted: KeyboardInterrupt, SystemExit and GeneratorExit pass.
template <class Body, class MakeError>
auto convert_exceptions(Body&& body, MakeError&& make_error) -> decltype(body()) {
    return try_except(std::forward<Body>(body), [&](const py::error_already_set& caught) {
        if (caught.matches(PyExc_Exception)) raise(make_error());
    });
}

// `with manager: return body()`, as the interpreter runs a with statement: __exit__ sees
// an exception of the body as the exception being handled (what __exit__ raises itself is
// chained to it) and may swallow it, the result then being None.
// __enter__ is looked up before __exit__, and an __exit__ that fails after a clean body is
// not called again, as with the interpreter. Exceptions of every class reach __exit__,
// KeyboardInterrupt too.
template <class Body>
py::object with(const py::object& manager, Body&& body) {
    py::object manager_type = py::type::of(manager);
    py::object enter = manager_type.attr("__enter__");
    py::object exit = manager_type.attr("__exit__");
    enter(manager);
    py::object result;
    try {
        result = detail::python_errors_only(std::forward<Body>(body));
    } catch (py::error_already_set& caught) {
        bool swallowed = false;
        {
            Handling handling(caught);
            py::object trace = caught.trace() ? caught.trace() : py::none();
            swallowed = truthy(exit(manager, caught.type(), caught.value(), trace));
        }
        if (!swallowed) throw;
        return py::none();
    }
    exit(manager, py::none(), py::none(), py::none());
    return result;
}

// Whether `assert` statements run: False when the interpreter was started with -O, as
// a Python module compiled under that flag drops its assertions.
inline bool assertions_enabled() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (flags == nullptr) return true;
    py::object optimize = steal_or_throw(PyObject_GetAttrString(flags, "optimize"));
    return PyLong_Check(optimize.ptr()) && PyLong_AsLong(optimize.ptr()) == 0;
}

// `assert condition` without a message: a bare AssertionError.
[[noreturn]] inline void fail_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// `assert condition()` without a message; the condition is not evaluated under -O.
template <class Condition>
inline void assert_that(Condition&& condition) {
    if (assertions_enabled() && !condition()) fail_assertion();
}

}  // namespace pyglue
