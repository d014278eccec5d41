// What quenfold's extension modules share beyond the general Python chores of pyglue:
// the package's coded errors and the shapes of framework tensors.
#pragma once

#include <pyglue.hpp>

#include <utility>

namespace quenfold {

namespace py = pybind11;

// `QuenfoldError(code, error_codes[code])` of the package's catalogue, both names looked
// up in the module's namespace as the call runs.
inline py::object catalogue_error(const pyglue::Namespace& ns, const char* code) {
    return ns["QuenfoldError"](code, ns["error_codes"][code]);
}

// `raise QuenfoldError(code, error_codes[code])`.
[[noreturn]] inline void raise_coded(const pyglue::Namespace& ns, const char* code) {
    pyglue::raise(catalogue_error(ns, code));
}

// `try: return body() / except Exception: raise QuenfoldError(code, error_codes[code])`:
// the failure is reported above the coded error (its __context__), as the catalogue texts
// ending "See above stack traces" promise. KeyboardInterrupt and SystemExit pass
// unchanged.
template <class Body>
auto run_or_raise(const pyglue::Namespace& ns, const char* code, Body&& body) -> decltype(body()) {
    return pyglue::convert_exceptions(std::forward<Body>(body),
                                      [&] { return catalogue_error(ns, code); });
}

// The same with `undo` run first on any failure, KeyboardInterrupt included, as the first
// statement of the except block: what `undo` raises is reported with the failure above it.
template <class Body, class Undo>
auto run_or_raise(const pyglue::Namespace& ns, const char* code, Body&& body, Undo&& undo)
    -> decltype(body()) {
    return pyglue::try_except(std::forward<Body>(body), [&](const py::error_already_set& caught) {
        undo();
        if (caught.matches(PyExc_Exception)) raise_coded(ns, code);
    });
}

// The model check of the modules that take a model: a DataParallel or
// DistributedDataParallel wrapper (the module's `is_parallel`) raises `parallel_code`,
// anything that is not a torch.nn.Module `not_module_code`.
inline void validate_model(const pyglue::Namespace& ns, py::handle model,
                           const char* parallel_code, const char* not_module_code) {
    if (pyglue::truthy(ns["is_parallel"](model))) raise_coded(ns, parallel_code);
    if (!pyglue::isinstance(model, ns["torch"].attr("nn").attr("Module")))
        raise_coded(ns, not_module_code);
}

// `x.shape[i]` of a tensor of either framework, as the object the shape holds.
inline py::object dim(const py::object& x, int i) { return x.attr("shape")[py::int_(i)]; }

}  // namespace quenfold

