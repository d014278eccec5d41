// The check that opens every PyTorch entry taking a model: a data-parallel wrapper is
// refused first (it is a torch.nn.Module too, so the order matters), then anything that is
// not a torch.nn.Module. Each module reports with the codes of its own catalogue entries.
#pragma once

#include <pyglue.hpp>

namespace quenfold {

struct ModelCheckCodes {
    const char* parallel;    // is_parallel(model) is true
    const char* not_module;  // model is not an instance of torch.nn.Module
};

// `_validate_model(model)`: `is_parallel` and `torch` are the module's own names, looked up
// at each call; is_parallel is asked first, with whatever came in.
inline void check_model(const pyglue::Namespace& ns, pybind11::handle model,
                        const ModelCheckCodes& codes) {
    if (pyglue::truthy(ns["is_parallel"](model)))
        pyglue::raise(pyglue::catalogue_error(ns, codes.parallel));
    if (!pyglue::isinstance(model, ns["torch"].attr("nn").attr("Module")))
        pyglue::raise(pyglue::catalogue_error(ns, codes.not_module));
}

// Defines the module-private `_validate_model(model)` in `m`, returning None.
inline void def_validate_model(pybind11::module_& m, const pyglue::Namespace& ns,
                               const ModelCheckCodes& codes) {
    pyglue::def(
        m, "_validate_model",
        [ns, codes](pybind11::object model) {
            check_model(ns, model, codes);
            return pybind11::none();
        },
        pybind11::arg("model"));
}

}  // namespace quenfold
