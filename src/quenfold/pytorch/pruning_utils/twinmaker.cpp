// quenfold.pytorch.pruning_utils.twinmaker: deep copy of a dense or pruned PyTorch model.
//
// A pruned model is copied with its masks taken off, so that the copy is made of plain
// parameters; both the input and the copy then get the masks and the input's state
// dictionary back. The input is always restored first, also when the copy fails.
#include <pyglue.hpp>

namespace py = pybind11;

namespace {

const char* const kModuleDoc = "Deep copy of dense and pruned PyTorch models.";

const char* const kTwinmakerDoc =
    "Deep copy the model\n"
    "\n"
    "    Args:\n"
    "        model: A PyTorch model.\n"
    "\n"
    "    Returns:\n"
    "        copied_model: The deep-copied model.\n"
    "    ";

void validate_model(const pyglue::Namespace& ns, py::object model) {
    if (pyglue::truthy(ns["is_parallel"](model))) pyglue::raise(pyglue::catalogue_error(ns, "PT_DCM_001"));
    if (!pyglue::isinstance(model, ns["torch"].attr("nn").attr("Module")))
        pyglue::raise(pyglue::catalogue_error(ns, "PT_DCM_002"));
}

py::object copy_pruned(const pyglue::Namespace& ns, py::object model) {
    py::object pruned_state_dict = model.attr("state_dict")();
    py::object pruned_module_name = ns["collect_pruned_module_name"](pruned_state_dict);
    ns["remove_pruning_masks"](model);

    // The input model goes back to its pruned state before anything else happens,
    // whether the copy worked or not.
    auto restore_input = [&] {
        ns["attach_pruning_masks"](model, pruned_module_name);
        model.attr("load_state_dict")(pruned_state_dict);
    };

    py::object copied_model;
    try {
        try {
            copied_model = ns["copy"].attr("deepcopy")(model);
        } catch (py::builtin_exception& cpp_error) {
            cpp_error.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set& caught) {
        // A failing restore reaches the caller with the copy's failure as its context.
        pyglue::Handling handling(caught);
        restore_input();
        if (!caught.matches(PyExc_Exception)) throw;
        pyglue::raise_in_handler(caught, pyglue::catalogue_error(ns, "PT_DCM_004"));
    }

    restore_input();
    ns["attach_pruning_masks"](copied_model, pruned_module_name);
    copied_model.attr("load_state_dict")(pruned_state_dict);
    return copied_model;
}

}  // namespace

PYGLUE_MODULE(twinmaker, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    pyglue::Namespace ns(m);

    ns.bind("copy", py::module_::import("copy"));
    ns.bind("torch", py::module_::import("torch"));
    pyglue::from_import(ns, "common", {"is_parallel", "is_pruned_model", "remove_pruning_masks",
                        "collect_pruned_module_name", "attach_pruning_masks"}, 1);
    pyglue::from_import(ns, "quenfold.faultbook", {"QuenfoldError", "error_codes"});

    pyglue::def(m,
        "_validate_model",
        [ns](py::object model) {
            validate_model(ns, model);
            return py::none();
        },
        py::arg("model"));

    pyglue::def(m,
        "twinmaker",
        [ns](py::object model) -> py::object {
            ns["_validate_model"](model);
            if (!pyglue::truthy(ns["is_pruned_model"](model))) {
                return pyglue::convert_exceptions(
                    [&] { return ns["copy"].attr("deepcopy")(model); },
                    [&] { return pyglue::catalogue_error(ns, "PT_DCM_003"); });
            }
            return copy_pruned(ns, model);
        },
        py::arg("model"), py::pos_only(), kTwinmakerDoc);
}
